// The transport over loopback: TLS with certificates made for this run,
// the one-link transceiver bind, IPv6 and host names, against the bundled
// simulator; and every certificate or peer the component must not trust,
// against the fake SMSC, each with its line, its back-off and not one
// octet of SMPP in the clear.
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QImage>
#include <QProcess>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fake_smsc.h"
#include "smppclient/platform/clientsocket.h"
#include "smppclient/platform/platform.h"
#include "smppclient/smppclient.h"
#include "smscsim.h"
#include "test_pki.h"
#include "wait.h"

namespace smpp {
namespace {

using test::FakeSmsc;
using test::WaitUntil;

constexpr int kWaitMs = 10000;
const char* const kUser = "secret-esme";  // must never show in the clear

const test::TestPki& Pki() {
  static const test::TestPki pki;
  return pki;
}

// A component with its lines and typed events recorded.
struct Client {
  Client() {
    // The SMSCs in this process cannot answer while Disconnect blocks.
    c.Session().UnbindTimeoutMs = 100;
    c.ClientInfo().UserID = kUser;
    c.ClientInfo().Password = "pw";
    c.RcxOnData = [this](TSmppClient*) {
      lines.push_back("R:" + c.Rcx().rcxData);
    };
    c.TcxOnData = [this](TSmppClient*) {
      lines.push_back("T:" + c.Tcx().tcxData);
    };
    c.OnLinkState = [this](TSmppClient*, const TLinkStateEvent& e) {
      states.push_back(e);
    };
    c.OnMessage = [this](TSmppClient*, const TDeliveredMessage& m) {
      messages.push_back(m);
    };
    c.OnReceipt = [this](TSmppClient*, const TDeliveryReceipt& r) {
      receipts.push_back(r);
    };
  }
  // The first line of `link` ("R:" or "T:") that starts with `prefix`.
  std::string Line(const std::string& prefix) {
    std::string found;
    WaitUntil(
        [&] {
          for (const auto& l : lines)
            if (l.starts_with(prefix)) found = l;
          return !found.empty();
        },
        kWaitMs);
    return found;
  }
  bool Saw(const std::string& line) {
    return WaitUntil(
        [&] {
          return std::find(lines.begin(), lines.end(), line) != lines.end();
        },
        kWaitMs);
  }
  bool Any(char link) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l[0] == link; });
  }
  TSmppClient c;
  std::vector<std::string> lines;
  std::vector<TLinkStateEvent> states;
  std::vector<TDeliveredMessage> messages;
  std::vector<TDeliveryReceipt> receipts;
};

struct Route {
  const char* name;
  const char* listen;  // the simulator's loopback address
  const char* host;    // what the component is given
  bool tls;
  TBindMode mode;
};

class TransportTest : public testing::TestWithParam<Route> {};

// Bind, a submit and its receipt, an MO message and a logo: on the two
// links, or all on the transceiver link with the receiver link never opened.
TEST_P(TransportTest, SubmitReceiptAndMoThroughTheSimulator) {
  const Route& r = GetParam();
  ASSERT_TRUE(QSslSocket::supportsSsl()) << "Qt's OpenSSL backend is missing";
  ASSERT_TRUE(Pki().ok());
  smscsim::TSmscOptions options;
  options.listenAddress = r.listen;
  options.receiptDelayMs = 10;
  options.quiet = true;
  if (r.tls) {
    options.tlsCertFile = Pki().Path("server.pem");
    options.tlsKeyFile = Pki().Path("server.key");
  }
  smscsim::TSmscSimulator sim(options);
  ASSERT_TRUE(sim.listen(0)) << sim.errorString().toStdString();

  Client t;
  t.c.ClientInfo().Host = r.host;
  t.c.ClientInfo().Port = sim.serverPort();
  t.c.Transport().Tls = r.tls;
  t.c.Transport().CaFile = Pki().Pem("ca");
  t.c.Transport().BindMode = r.mode;
  const bool trx = r.mode == TBindMode::Transceiver;
  const char in = trx ? 'T' : 'R';  // the link that carries what comes in
  t.c.Connect();
  EXPECT_EQ(t.c.BindMode(), r.mode);
  ASSERT_TRUE(t.Saw("T:bind Tcx OK"));
  if (!trx) {
    ASSERT_TRUE(t.Saw("R:bind Rcx OK"));
  }

  ASSERT_TRUE(t.c.Send("555", "1234", "", "Hello"));
  const std::string ok = t.Line("T:+SUBMIT OK ID : ");
  ASSERT_FALSE(ok.empty());
  const std::string id = ok.substr(std::string("T:+SUBMIT OK ID : ").size());
  EXPECT_EQ(t.Line(std::string(1, in) + ":+QUERY_RES " + id + ":"),
            std::string(1, in) + ":+QUERY_RES " + id + ":2:000\n");
  ASSERT_TRUE(WaitUntil([&] { return t.receipts.size() == 1; }, kWaitMs));

  ASSERT_EQ(sim.sendMoNow("ping"), 1);
  ASSERT_TRUE(WaitUntil([&] { return t.messages.size() == 1; }, kWaitMs));
  EXPECT_EQ(t.messages[0].text, "ping");
  const std::string mo = t.Line(std::string(1, in) + ":+DELIVER ");
  EXPECT_TRUE(mo.ends_with(":ping\n")) << mo;
  ASSERT_TRUE(WaitUntil(
      [&] { return sim.counters().deliverSmRespReceived == 2; }, kWaitMs));

  // An operator logo, 96 x 24: three data_sm parts, each after the answer
  // to the one before.
  QTemporaryDir dir;
  QImage image(96, 24, QImage::Format_RGB32);
  image.fill(Qt::white);
  const QString logo = dir.filePath("logo.png");
  ASSERT_TRUE(image.save(logo));
  ASSERT_TRUE(t.c.SendNokiaLogo("1234", "555", logo.toStdString()));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return sim.counters().dataSmReceived == 3 &&
               t.c.OutQueue().Waiting() == 0 &&
               t.c.Outstanding(TLinkId::Tcx) == 0;
      },
      kWaitMs));

  EXPECT_EQ(sim.counters().binds, trx ? 1u : 2u);
  if (trx) {
    EXPECT_FALSE(t.Any('R'));
    EXPECT_EQ(t.c.RcxState(), TLinkState::Closed);
    for (const auto& e : t.states) EXPECT_EQ(e.link, TLinkId::Tcx);
  }
  t.c.Disconnect();
  EXPECT_EQ(t.c.TcxState(), TLinkState::Closed);
  ASSERT_TRUE(WaitUntil(
      [&] { return sim.counters().unbindReceived == (trx ? 1u : 2u); },
      kWaitMs));
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, TransportTest,
    testing::Values(Route{"TlsTwoLinks", "127.0.0.1", "127.0.0.1", true,
                          TBindMode::TwoLinks},
                    Route{"TlsTransceiverByHostName", "127.0.0.1", "localhost",
                          true, TBindMode::Transceiver},
                    Route{"PlainTransceiver", "127.0.0.1", "127.0.0.1", false,
                          TBindMode::Transceiver},
                    Route{"Ipv6TwoLinks", "::1", "::1", false,
                          TBindMode::TwoLinks},
                    Route{"Ipv6TlsTransceiver", "::1", "::1", true,
                          TBindMode::Transceiver}),
    [](const auto& info) { return std::string(info.param.name); });

// What the component must refuse: each row a peer and the reason its line
// gives. The attempt is retried with the back-off of a refused bind.
TEST(TlsTest, RefusesPeersItCannotTrust) {
  ASSERT_TRUE(Pki().ok());
  enum class Peer { Tls, Silent, Answers, Closes };
  struct Row {
    const char* name;
    Peer peer;
    const char* cert;  // the server's, for Peer::Tls
    std::function<void(TTransportSettings&)> settings;
    const char* reason;  // a part of the line's reason
  };
  const auto none = [](TTransportSettings&) {};
  const Row rows[] = {
      {"another host name", Peer::Tls, "wrong-name", none, "host name"},
      {"a CA nobody trusts", Peer::Tls, "stranger", none, "issuer"},
      {"an expired certificate", Peer::Tls, "expired", none, "expired"},
      {"the system's CA store alone", Peer::Tls, "server",
       [](TTransportSettings& s) { s.CaFile.clear(); }, "issuer"},
      {"the name asked for is another", Peer::Tls, "server",
       [](TTransportSettings& s) { s.PeerVerifyName = "smsc.other.test"; },
       "host name"},
      {"a plain SMSC that waits", Peer::Silent, nullptr,
       [](TTransportSettings& s) { s.TlsHandshakeTimeoutMs = 300; },
       "no TLS handshake within 300 ms"},
      {"a plain SMSC that answers in SMPP", Peer::Answers, nullptr, none,
       "wrong version number"},
      {"a plain SMSC that hangs up", Peer::Closes, nullptr, none,
       "the peer closed the connection during the handshake"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::SetTimeScale(0.01);  // a 5 s back-off takes 50 ms
    FakeSmsc smsc;
    int pdus = 0;
    smsc.OnPdu = [&](FakeSmsc::Connection&, const QByteArray&) { ++pdus; };
    if (row.peer == Peer::Tls) {
      ASSERT_TRUE(smsc.UseTls(Pki().Path(QString(row.cert) + ".pem"),
                              Pki().Path(QString(row.cert) + ".key")));
    }
    ASSERT_TRUE(smsc.Listen());
    auto t = std::make_unique<Client>();
    t->c.ClientInfo().Host = "127.0.0.1";
    t->c.ClientInfo().Port = smsc.Port();
    t->c.Transport().Tls = true;
    t->c.Transport().CaFile = Pki().Pem("ca");
    t->c.Transport().BindMode = TBindMode::Transceiver;
    row.settings(t->c.Transport());
    t->c.Connect();
    // The plain SMSCs see the ClientHello and react to it.
    if (row.peer == Peer::Answers || row.peer == Peer::Closes) {
      ASSERT_TRUE(WaitUntil(
          [&] { return smsc.Count() == 1 && !smsc.At(0).received.isEmpty(); },
          kWaitMs));
      if (row.peer == Peer::Answers)
        smsc.Send(smsc.At(0), test::Pdu(GENERIC_NACK, ESME_RINVCMDLEN, 1));
      else
        smsc.Close(smsc.At(0));
    }
    const std::string line = t->Line("T:Tcx TLS failed : ");
    ASSERT_FALSE(line.empty());
    EXPECT_NE(line.find(row.reason), std::string::npos) << line;
    EXPECT_GT(line.size(), std::string("T:Tcx TLS failed : ").size());
    ASSERT_TRUE(t->Saw("T:Tcx try Connect in 5 sec"));
    if (row.peer == Peer::Tls) {
      // Tried again, and refused again, with the back-off doubled.
      ASSERT_TRUE(t->Saw("T:Tcx try Connect in 10 sec"));
    }
    const bool closed_with_reason =
        std::any_of(t->states.begin(), t->states.end(), [](const auto& e) {
          return e.state == TLinkState::Closed && e.reason.starts_with("TLS: ");
        });
    EXPECT_TRUE(closed_with_reason);
    EXPECT_NE(t->c.TcxState(), TLinkState::Bound);
    t->c.Disconnect();
    // Not one PDU reached the SMSC, and the account never left in clear.
    EXPECT_EQ(pdus, 0);
    for (int i = 0; i < smsc.Count(); ++i) {
      const QByteArray& got = smsc.At(i).received;
      EXPECT_FALSE(got.contains(kUser));
      if (!got.isEmpty()) {
        EXPECT_EQ(got[0], '\x16');  // a TLS handshake record
      }
    }
    t.reset();
    platform::SetTimeScale(1.0);
  }
}

// A handshake under way ends quietly when the host disconnects, or
// destroys the component, and its deadline then fires at nothing.
TEST(TlsTest, HandshakeCutShortByTheHost) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "Disconnect");
    FakeSmsc smsc;  // plain and silent: the handshake never ends
    ASSERT_TRUE(smsc.Listen());
    auto t = std::make_unique<Client>();
    t->c.ClientInfo().Host = "127.0.0.1";
    t->c.ClientInfo().Port = smsc.Port();
    t->c.Transport().Tls = true;
    t->c.Transport().TlsHandshakeTimeoutMs = 100;
    t->c.Connect();
    ASSERT_TRUE(WaitUntil(
        [&] { return smsc.Count() == 2 && !smsc.At(1).received.isEmpty(); },
        kWaitMs));
    EXPECT_EQ(t->c.TcxState(), TLinkState::Connecting);
    if (destroy) {
      t.reset();
    } else {
      t->c.Disconnect();
      EXPECT_EQ(t->c.TcxState(), TLinkState::Closed);
      EXPECT_EQ(t->c.RcxState(), TLinkState::Closed);
    }
    test::Pump(300);
    if (!destroy) {
      EXPECT_TRUE(t->lines.empty()) << t->lines.front();
    }
    EXPECT_EQ(smsc.Count(), 2);
  }
}

// Files that cannot be used fail each attempt before any connection.
TEST(TlsTest, UnusableFilesAreSaidAndNothingConnects) {
  ASSERT_TRUE(Pki().ok());
  struct Row {
    const char* name;
    std::function<void(TTransportSettings&)> settings;
    std::string reason;
  };
  const Row rows[] = {
      {"a CA file that is not there",
       [](TTransportSettings& s) { s.CaFile = Pki().Pem("missing"); },
       "no PEM certificate in CA file " + Pki().Pem("missing")},
      {"a client certificate without its key",
       [](TTransportSettings& s) { s.ClientCertFile = Pki().Pem("client"); },
       "a client certificate needs both its file and its key file"},
      {"a key file that holds no key",
       [](TTransportSettings& s) {
         s.ClientCertFile = Pki().Pem("client");
         s.ClientKeyFile = Pki().Pem("client");
       },
       "no unencrypted PEM key in " + Pki().Pem("client")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeSmsc smsc;
    ASSERT_TRUE(smsc.Listen());
    Client t;
    t.c.ClientInfo().Host = "127.0.0.1";
    t.c.ClientInfo().Port = smsc.Port();
    t.c.Transport().Tls = true;
    t.c.Transport().CaFile = Pki().Pem("ca");
    row.settings(t.c.Transport());
    t.c.Connect();
    EXPECT_TRUE(t.Saw("T:Tcx TLS failed : " + row.reason));
    EXPECT_TRUE(t.Saw("R:Rcx TLS failed : " + row.reason));
    EXPECT_TRUE(t.Saw("T:Tcx try Connect in 5 sec"));
    t.c.Disconnect();
    EXPECT_EQ(smsc.Count(), 0);
  }
}

// A client certificate goes with the handshake; turning verification off
// takes the setting that says so, and then any certificate binds.
TEST(TlsTest, ClientCertificateAndInsecureSkip) {
  ASSERT_TRUE(Pki().ok());
  for (const bool insecure : {false, true}) {
    SCOPED_TRACE(insecure ? "insecure" : "client certificate");
    FakeSmsc smsc;
    smsc.answer_binds = true;
    ASSERT_TRUE(
        smsc.UseTls(Pki().Path(insecure ? "stranger.pem" : "server.pem"),
                    Pki().Path(insecure ? "stranger.key" : "server.key")));
    ASSERT_TRUE(smsc.Listen());
    Client t;
    t.c.ClientInfo().Host = "127.0.0.1";
    t.c.ClientInfo().Port = smsc.Port();
    auto& s = t.c.Transport();
    s.Tls = true;
    s.CaFile = Pki().Pem("ca");
    s.ClientCertFile = Pki().Pem("client");
    s.ClientKeyFile = Pki().Key("client");
    s.InsecureSkipVerification = insecure;
    t.c.Connect();
    EXPECT_TRUE(t.Saw("T:bind Tcx OK"));
    EXPECT_TRUE(t.Saw("R:bind Rcx OK"));
    ASSERT_EQ(smsc.Count(), 2);
    auto* tls = qobject_cast<QSslSocket*>(smsc.At(0).socket);
    ASSERT_NE(tls, nullptr);
    EXPECT_EQ(tls->peerCertificate().subjectInfo(QSslCertificate::CommonName),
              QStringList{"esme"});
    t.c.Disconnect();
  }
}

// An SMSC that wants a client certificate and gets none (openssl s_server
// -Verify) refuses in the handshake under TLS 1.2, and with an alert after
// it under TLS 1.3: either way the alert is the reason, never "peer
// closed".
TEST(TlsTest, ClientCertificateRefusedGivesTheAlertAsReason) {
  ASSERT_TRUE(Pki().ok());
  struct Row {
    const char* name;
    const char* protocol;
    const char* reason;
  };
  const Row rows[] = {
      {"TLS 1.3", "-tls1_3", "certificate required"},
      {"TLS 1.2", "-tls1_2", "alert"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    quint16 port = 0;
    {
      QTcpServer probe;
      ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
      port = probe.serverPort();
    }
    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start(
        "openssl",
        {"s_server", "-accept", QString("127.0.0.1:%1").arg(port), "-cert",
         Pki().Path("server.pem"), "-key", Pki().Path("server.key"), "-CAfile",
         Pki().Path("ca.pem"), "-Verify", "1", row.protocol, "-naccept", "1"});
    ASSERT_TRUE(server.waitForStarted(kWaitMs));
    QByteArray said;
    ASSERT_TRUE(WaitUntil(
        [&] {
          server.waitForReadyRead(10);
          said += server.readAll();
          return said.contains("ACCEPT");
        },
        kWaitMs))
        << said.toStdString();
    auto t = std::make_unique<Client>();
    t->c.ClientInfo().Host = "127.0.0.1";
    t->c.ClientInfo().Port = port;
    t->c.Transport().Tls = true;
    t->c.Transport().CaFile = Pki().Pem("ca");
    t->c.Transport().BindMode = TBindMode::Transceiver;
    t->c.Connect();
    const std::string line = t->Line("T:Tcx TLS failed : ");
    std::string all;
    for (const auto& l : t->lines) all += l + "\n";
    ASSERT_FALSE(line.empty()) << all;
    EXPECT_NE(line.find(row.reason), std::string::npos) << line;
    EXPECT_EQ(all.find("link lost"), std::string::npos) << all;
    const bool closed_with_reason =
        std::any_of(t->states.begin(), t->states.end(), [&](const auto& e) {
          return e.state == TLinkState::Closed &&
                 e.reason.starts_with("TLS: ") &&
                 e.reason.find(row.reason) != std::string::npos;
        });
    EXPECT_TRUE(closed_with_reason);
    EXPECT_NE(t->c.TcxState(), TLinkState::Bound);
    t->c.Disconnect();
    t.reset();
    server.kill();
    server.waitForFinished(kWaitMs);
  }
}

// The transport is fixed while a link is open; Connect says so rather than
// mix a plain and a TLS link, or two modes.
TEST(TlsTest, SettingsDoNotChangeUnderAnOpenLink) {
  FakeSmsc smsc;
  smsc.answer_binds = true;
  ASSERT_TRUE(smsc.Listen());
  Client t;
  t.c.ClientInfo().Host = "127.0.0.1";
  t.c.ClientInfo().Port = smsc.Port();
  t.c.Connect();
  ASSERT_TRUE(t.Saw("T:bind Tcx OK"));
  t.c.Transport().BindMode = TBindMode::Transceiver;
  EXPECT_THROW(t.c.Connect(), ESocketError);
  t.c.Transport().BindMode = TBindMode::TwoLinks;
  t.c.Transport().Tls = true;
  EXPECT_THROW(t.c.Connect(), ESocketError);
  t.c.Transport().Tls = false;
  EXPECT_NO_THROW(t.c.Connect());
  t.c.Disconnect();
  // Closed: the next Connect takes the new mode, and only Tcx binds.
  const int before = smsc.Count();
  t.c.Transport().BindMode = TBindMode::Transceiver;
  t.c.Connect();
  ASSERT_TRUE(WaitUntil(
      [&] {
        return smsc.Count() == before + 1 &&
               smsc.At(before).FirstCommand() != 0;
      },
      kWaitMs));
  EXPECT_EQ(smsc.At(before).FirstCommand(), BIND_TRANSCEIVER);
  test::Pump(200);
  EXPECT_EQ(smsc.Count(), before + 1);
  EXPECT_EQ(t.c.RcxState(), TLinkState::Closed);
  t.c.Disconnect();
}

// SetActive(false) runs OnDisconnect before it returns; over TLS that comes
// from inside the Qt socket's close, and a handler may destroy the socket.
TEST(TlsTest, SocketDestroyedByItsOwnCloseNotification) {
  ASSERT_TRUE(Pki().ok());
  FakeSmsc smsc;
  ASSERT_TRUE(smsc.UseTls(Pki().Path("server.pem"), Pki().Path("server.key")));
  ASSERT_TRUE(smsc.Listen());
  auto sock = std::make_unique<TClientSocket>();
  TTlsOptions tls;
  tls.Enabled = true;
  tls.CaFile = Pki().Pem("ca");
  sock->SetTls(tls);
  sock->SetHost("127.0.0.1");
  sock->SetPort(smsc.Port());
  int disconnects = 0;
  sock->OnDisconnect = [&](TClientSocket&) {
    ++disconnects;
    sock.reset();
  };
  sock->SetActive(true);
  ASSERT_TRUE(
      WaitUntil([&] { return sock->Active() && smsc.Count() == 1; }, kWaitMs))
      << sock->TlsError();
  sock->SetActive(false);
  EXPECT_FALSE(sock);
  EXPECT_EQ(disconnects, 1);
  EXPECT_TRUE(WaitUntil([&] { return smsc.At(0).closed; }, kWaitMs));
}

}  // namespace
}  // namespace smpp
