// smppgw: a headless gateway that takes requests from a Redis stream shared
// with other gateways, sends them through its SMSC accounts and writes back
// results, receipts and incoming messages. See docs/SCALING.md.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "gateway.h"

namespace {

volatile std::sig_atomic_t g_signal = 0;
void OnSignal(int sig) { g_signal = sig; }

int Usage(const QString& message) {
  std::fprintf(stderr, "smppgw: %s\nTry 'smppgw --help'.\n",
               message.toUtf8().constData());
  return 2;
}

bool SplitHostPort(const QString& text, std::string& host, int& port) {
  const qsizetype colon = text.lastIndexOf(':');
  if (colon <= 0) return false;
  bool ok = false;
  const int p = text.mid(colon + 1).toInt(&ok);
  if (!ok || p < 1 || p > 65535) return false;
  host = text.left(colon).toStdString();
  port = p;
  return true;
}

// The password of an account: the first line of a file, or an environment
// variable; never from the command line or the config file itself.
bool ReadPassword(const QString& file, const QString& env, std::string& out,
                  QString& error) {
  if (!file.isEmpty()) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
      error = "cannot read the password file " + file;
      return false;
    }
    QByteArray line = f.readLine(4096);
    while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
    out = line.toStdString();
    return true;
  }
  if (const char* v = std::getenv(env.toLocal8Bit().constData())) out = v;
  return true;
}

bool ReadAccount(const QJsonObject& o, smppgw::TAccountConfig& a,
                 QString& error) {
  a.host = o.value("host").toString("127.0.0.1").toStdString();
  a.port = o.value("port").toInt(2775);
  a.system_id = o.value("system_id").toString().toStdString();
  a.bind_mode = o.value("bind_mode").toString("pair").toStdString();
  a.window = o.value("window").toInt(10);
  a.max_rate = o.value("max_rate").toDouble(0);
  a.name = o.value("name")
               .toString(QString::fromStdString(a.system_id + "@" + a.host +
                                                ":" + std::to_string(a.port)))
               .toStdString();
  if (o.contains("password")) {
    error = "account " + QString::fromStdString(a.name) +
            ": give password_file or password_env, not the password";
    return false;
  }
  if (a.bind_mode != "pair" && a.bind_mode != "transceiver") {
    error = "account " + QString::fromStdString(a.name) +
            ": bind_mode is \"pair\" or \"transceiver\"";
    return false;
  }
  if (a.window < 1 || a.window > 10000 || a.port < 1 || a.port > 65535) {
    error = "account " + QString::fromStdString(a.name) +
            ": window 1..10000 and port 1..65535";
    return false;
  }
  return ReadPassword(o.value("password_file").toString(),
                      o.value("password_env").toString("SMPP_PASSWORD"),
                      a.password, error);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("smppgw");

  QCommandLineParser p;
  p.setApplicationDescription(
      "A gateway between Redis Streams and SMSC accounts. Requests come from\n"
      "<prefix>:submit (one consumer group for every gateway), results go to\n"
      "<prefix>:result, receipts to <prefix>:receipt, incoming messages to\n"
      "<prefix>:mo. Accounts come from --config (JSON) or, for one account,\n"
      "from --smsc and --system-id; passwords from a file or SMPP_PASSWORD.\n"
      "SIGTERM or SIGINT: stop reading, finish or hand back, unbind, exit 0.");
  p.addHelpOption();
  p.addOptions({
      {"config", "JSON file: redis, name, prefix, accounts[...].", "FILE"},
      {"redis", "Redis address (default 127.0.0.1:6379).", "HOST:PORT"},
      {"name", "This gateway's consumer name, unique in the group.", "NAME"},
      {"prefix", "Common prefix of the stream keys (default smppgw).", "P"},
      {"group", "Consumer group (default gateways).", "G"},
      {"claim-idle-ms",
       "Claim other gateways' requests idle this long (default 30000).", "MS"},
      {"smsc", "One account: the SMSC address.", "HOST:PORT"},
      {"system-id", "One account: system_id.", "ID"},
      {"account-name", "One account: its name shared by all gateways.", "N"},
      {"password-file", "One account: password file (else SMPP_PASSWORD).",
       "F"},
      {"window", "One account: submits in flight (default 10).", "N"},
      {"max-rate", "One account: submits a second, 0 for no cap.", "R"},
  });
  p.process(app);

  smppgw::TGatewayConfig config;
  QString error;
  if (p.isSet("config")) {
    QFile f(p.value("config"));
    if (!f.open(QIODevice::ReadOnly)) return Usage("cannot read --config");
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &perr);
    if (!doc.isObject()) return Usage("--config: " + perr.errorString());
    const QJsonObject o = doc.object();
    if (o.contains("redis") &&
        !SplitHostPort(o.value("redis").toString(), config.redis_host,
                       config.redis_port))
      return Usage("config: redis wants HOST:PORT");
    config.name = o.value("name").toString().toStdString();
    config.prefix = o.value("prefix").toString("smppgw").toStdString();
    config.group = o.value("group").toString("gateways").toStdString();
    config.claim_idle_ms = o.value("claim_idle_ms").toInt(30000);
    for (const auto& v : o.value("accounts").toArray()) {
      smppgw::TAccountConfig a;
      if (!ReadAccount(v.toObject(), a, error)) return Usage(error);
      config.accounts.push_back(a);
    }
  }
  if (p.isSet("redis") &&
      !SplitHostPort(p.value("redis"), config.redis_host, config.redis_port))
    return Usage("--redis wants HOST:PORT");
  if (p.isSet("name")) config.name = p.value("name").toStdString();
  if (p.isSet("prefix")) config.prefix = p.value("prefix").toStdString();
  if (p.isSet("group")) config.group = p.value("group").toStdString();
  if (p.isSet("claim-idle-ms")) {
    bool ok = false;
    config.claim_idle_ms = p.value("claim-idle-ms").toInt(&ok);
    if (!ok || config.claim_idle_ms < 100)
      return Usage("--claim-idle-ms wants 100 or more");
  }
  if (p.isSet("smsc")) {
    QJsonObject o;
    std::string host;
    int port = 0;
    if (!SplitHostPort(p.value("smsc"), host, port))
      return Usage("--smsc wants HOST:PORT");
    o["host"] = QString::fromStdString(host);
    o["port"] = port;
    o["system_id"] = p.value("system-id");
    if (p.isSet("account-name")) o["name"] = p.value("account-name");
    if (p.isSet("password-file")) o["password_file"] = p.value("password-file");
    if (p.isSet("window")) o["window"] = p.value("window").toInt();
    if (p.isSet("max-rate")) o["max_rate"] = p.value("max-rate").toDouble();
    smppgw::TAccountConfig a;
    if (!ReadAccount(o, a, error)) return Usage(error);
    config.accounts.push_back(a);
  }
  if (config.name.empty())
    return Usage("--name (or name in the config) is required");
  if (config.accounts.empty()) return Usage("no account: --config or --smsc");

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);

  smppgw::TGateway gateway(config);
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (g_signal == 0) return;
    watch.stop();
    gateway.Shutdown([] { QCoreApplication::exit(0); });
  });
  watch.start(50);
  gateway.Start();
  return QCoreApplication::exec();
}
