// Throw-away certificates for TLS tests, made with the openssl command in a
// temporary directory for this run only: a CA, a server certificate it
// signed for localhost, 127.0.0.1 and ::1, one for another name, an expired
// one, a second CA nobody trusts, and a client certificate.
#pragma once

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <string>

namespace smpp::test {

class TestPki {
 public:
  TestPki() {
    ok_ = dir_.isValid() &&
          Ext("loopback.cnf",
              "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n") &&
          Ext("other.cnf", "subjectAltName=DNS:smsc.other.test\n") &&
          Ca("ca") && Ca("stranger-ca") &&
          Leaf("server", "ca", "localhost", "loopback.cnf", "2") &&
          Leaf("wrong-name", "ca", "smsc.other.test", "other.cnf", "2") &&
          Leaf("expired", "ca", "localhost", "loopback.cnf", "-1") &&
          Leaf("stranger", "stranger-ca", "localhost", "loopback.cnf", "2") &&
          Leaf("client", "ca", "esme", "loopback.cnf", "2");
  }
  bool ok() const { return ok_; }
  // <name>.pem and <name>.key for every certificate above.
  QString Path(const QString& file) const { return dir_.filePath(file); }
  std::string Pem(const char* name) const {
    return Path(QString(name) + ".pem").toStdString();
  }
  std::string Key(const char* name) const {
    return Path(QString(name) + ".key").toStdString();
  }

 private:
  bool Ext(const QString& name, const QByteArray& text) {
    QFile f(Path(name));
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
  }
  bool Ca(const QString& name) {
    return Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", kCurve,
                    "-nodes", "-keyout", Path(name + ".key"), "-out",
                    Path(name + ".pem"), "-days", "2", "-subj",
                    "/CN=" + name + " for this test run"});
  }
  // `days` -1 gives a certificate whose validity has already ended.
  bool Leaf(const QString& name, const QString& ca, const QString& cn,
            const QString& ext, const QString& days) {
    return Openssl({"req", "-newkey", "ec", "-pkeyopt", kCurve, "-nodes",
                    "-keyout", Path(name + ".key"), "-out", Path(name + ".csr"),
                    "-subj", "/CN=" + cn}) &&
           Openssl({"x509", "-req", "-in", Path(name + ".csr"), "-CA",
                    Path(ca + ".pem"), "-CAkey", Path(ca + ".key"),
                    "-CAcreateserial", "-days", days, "-extfile", Path(ext),
                    "-out", Path(name + ".pem")});
  }
  bool Openssl(const QStringList& args) {
    QProcess p;
    p.start("openssl", args);
    const bool done = p.waitForFinished(30000);
    if (!done || p.exitCode() != 0)
      ADD_FAILURE() << "openssl " << args.join(' ').toStdString() << ": "
                    << p.readAllStandardError().toStdString();
    return done && p.exitCode() == 0;
  }
  static constexpr const char* kCurve = "ec_paramgen_curve:prime256v1";
  QTemporaryDir dir_;
  bool ok_ = false;
};

}  // namespace smpp::test
