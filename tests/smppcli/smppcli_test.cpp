// smppcli as a script sees it: exit codes and output, run as a process
// against the simulator run as a process.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <csignal>
#include <memory>
#include <set>

#include "test_pki.h"

namespace {

// `code` stays -1 when the process could not start or finish in time, and is -2 when it ended
// abnormally; otherwise it is the exit code.
struct Result {
  int code = -1;
  QString out;
  QString err;
  // The JSON objects of stdout, one a line.
  std::vector<QJsonObject> Json() const {
    std::vector<QJsonObject> objects;
    // Blank lines are skipped; every other stdout line must be one JSON object.
    for (const QString& line : out.split('\n', Qt::SkipEmptyParts)) {
      QJsonParseError error;
      const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
      // A line that does not parse is reported with its text but still adds an object, the empty
      // one a failed document yields, so the indices of later objects still match their lines.
      EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
      objects.push_back(doc.object());
    }
    return objects;
  }
  // Reparses all of stdout on each call and keeps the objects whose "event" field equals `name`,
  // in output order.
  std::vector<QJsonObject> Events(const QString& name) const {
    std::vector<QJsonObject> found;
    for (const QJsonObject& o : Json())
      if (o["event"].toString() == name) found.push_back(o);
    return found;
  }
};

// The simulator on a free loopback port; killed with the object. Not quiet,
// it logs one line a PDU, which Log() returns.
class Sim {
 public:
  explicit Sim(QStringList args, bool quiet = true) {
    proc_.setProcessChannelMode(QProcess::SeparateChannels);
    // --quiet goes before the caller's arguments.
    if (quiet) args.prepend("--quiet");
    proc_.start(SMSCSIM_EXE, QStringList{"--port", "0"} + args);
    if (!proc_.waitForStarted(5000)) return;
    for (int i = 0; i < 100 && !proc_.canReadLine(); ++i)
      proc_.waitForReadyRead(100);
    const QString first = QString::fromLatin1(proc_.readLine()).trimmed();
    if (first.startsWith("listening on 127.0.0.1:"))
      port_ = first.section(':', -1).section(' ', 0, 0).toInt();
  }
  ~Sim() {
    // Killed, not asked to stop, and then reaped so that no simulator outlives its test.
    proc_.kill();
    proc_.waitForFinished(5000);
  }
  int port() const { return port_; }
  // The log lines so far that hold `word`, waiting up to 2 s for `want`.
  QStringList Log(const QString& word, int want) {
    // log_ accumulates stdout across calls, so lines from earlier runs are counted again. That is
    // why callers pass a running total as `want`. The result may hold fewer lines than `want` once
    // 2 s have passed.
    QElapsedTimer t;
    t.start();
    for (;;) {
      log_ += QString::fromUtf8(proc_.readAllStandardOutput());
      const QStringList lines =
          log_.split('\n', Qt::SkipEmptyParts).filter(word);
      if (lines.size() >= want || t.elapsed() > 2000) return lines;
      proc_.waitForReadyRead(100);
    }
  }

 private:
  QProcess proc_;
  int port_ = 0;
  QString log_;
};

// smppcli with SMPP_PASSWORD set to `password`, or unset when null.
Result Cli(const QStringList& args, const QString& password = "pw") {
  QProcess proc;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Any inherited SMPP_PASSWORD is removed first, so only the test decides. A null QString leaves
  // it unset, while an empty one would set it empty.
  env.remove("SMPP_PASSWORD");
  if (!password.isNull()) env.insert("SMPP_PASSWORD", password);
  proc.setProcessEnvironment(env);
  proc.start(SMPPCLI_EXE, args);
  Result r;
  // 5 s to start and 60 s to finish; past either limit the process is killed and `code` stays -1.
  if (!proc.waitForStarted(5000) || !proc.waitForFinished(60000)) {
    proc.kill();
    proc.waitForFinished(5000);
    return r;
  }
  // A crash maps to -2 so it cannot pass for a real exit code.
  r.code = proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -2;
  r.out = QString::fromUtf8(proc.readAllStandardOutput());
  r.err = QString::fromUtf8(proc.readAllStandardError());
  return r;
}

// The base "send" command with host, port, system id and source. RefusedBeforeBinding keeps only
// its first 7 entries, from "send" to the system-id value, which drops "--from 1234".
QStringList Send(int port, QStringList extra) {
  return QStringList{"send",
                     "--host",
                     "127.0.0.1",
                     "--port",
                     QString::number(port),
                     "--system-id",
                     "me",
                     "--from",
                     "1234"} +
         extra;
}

// A loopback port nobody listens on.
int ClosedPort() {
  QTcpServer server;
  // Binds an ephemeral loopback port and closes it at once, so nothing listens there when the
  // client connects; 0 if the bind fails.
  if (!server.listen(QHostAddress::LocalHost, 0)) return 0;
  const int port = server.serverPort();
  server.close();
  return port;
}

// Each row gives simulator arguments, client arguments, the expected exit code and a fragment that
// stderr must contain. The empty fragment "" matches any stderr.
TEST(SmppCliTest, ExitCodes) {
  struct Row {
    const char* name;
    QStringList sim;  // empty: no simulator, a closed port
    QStringList args;
    int code;
    const char* err;  // in stderr
  };
  const QStringList one{"--to", "620000001111", "--text", "Hello"};
  const Row rows[] = {
      {"accepted", {"--receipt-delay", "0"}, one, 0, ""},
      {"accepted and delivered",
       {"--receipt-delay", "0"},
       one + QStringList{"--wait-receipt"},
       0,
       ""},
      {"unknown option", {}, one + QStringList{"--bogus"}, 2, "bogus"},
      {"a password in the clear",
       {},
       one + QStringList{"--password", "x"},
       2,
       "SMPP_PASSWORD"},
      {"no text", {}, {"--to", "1"}, 2, "--text"},
      {"bad encoding",
       {},
       one + QStringList{"--encoding", "ebcdic"},
       2,
       "--encoding"},
      {"bad count", {}, one + QStringList{"--count", "0"}, 2, "--count"},
      {"unreachable", {}, one, 3, "cannot connect"},
      {"wrong password",
       {"--password", "other"},
       one,
       4,
       "receiver bind refused: ESME_RINVPASWD (0x0000000E)"},
      {"bind refused",
       {"--refuse-bind", "0x0D"},
       one,
       4,
       "ESME_RBINDFAIL (0x0000000D)"},
      {"submit refused, the status named",
       {"--refuse-submit-status", "0x45", "--refuse-submit-every", "1"},
       one,
       5,
       "1 submit refused: 1 x ESME_RSUBMITFAIL (0x00000045)"},
      {"a text that cannot be carried",
       {"--receipt-delay", "0"},
       one + QStringList{"--encoding", "latin1", "--text", "€"},
       5,
       "refused"},
      {"no receipt in time",
       {"--receipt-delay", "600000"},
       one + QStringList{"--wait-receipt", "--timeout", "2"},
       6,
       "if another program is bound with this account, it may be getting "
       "them"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<Sim> sim;
    // The port defaults to a closed one, so any row without a simulator that gets past option
    // checks fails with code 3, as the "unreachable" row expects.
    int port = ClosedPort();
    // Rows that fail on options never connect; a closed port proves it.
    if (!row.sim.isEmpty()) {
      sim = std::make_unique<Sim>(row.sim);
      ASSERT_NE(sim->port(), 0);
      port = sim->port();
    }
    // Cli's default password "pw" is used in every row; the "wrong password" row makes the
    // simulator expect another.
    const Result r = Cli(Send(port, row.args));
    EXPECT_EQ(r.code, row.code) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(row.err)) << r.err.toStdString();
  }
}

// Checks only that each word appears somewhere in --help output. The exit-code lines are matched
// with their two spaces, as in "4  bind refused".
TEST(SmppCliTest, HelpListsEveryOptionAndExitCode) {
  const Result r = Cli({"--help"});
  EXPECT_EQ(r.code, 0);
  for (const char* word :
       {"--host",          "--port",        "--system-id",
        "--password-file", "--from",        "--to",
        "--text",          "--encoding",    "--split",
        "--count",         "--rate",        "--csv",
        "--wait-receipt",  "--timeout",     "--json",
        "--window",        "--src-ton",     "--dst-npi",
        "--flash",         "--data-coding", "--validity",
        "--no-receipt",    "--client-cert", "--csv-header",
        "--bind-ton",      "--bind-npi",    "--address-range",
        "--service-type",  "--trace",       "0xF5",
        "query ID",        "SMPP_PASSWORD", "Examples",
        "4  bind refused", "6  time-out",   "a leading + means international"})
    EXPECT_TRUE(r.out.contains(word)) << word;
  const Result v = Cli({"--version"});
  EXPECT_EQ(v.code, 0);
  // Only the "smppcli 0." prefix is fixed, so any minor version passes.
  EXPECT_TRUE(v.out.startsWith("smppcli 0.")) << v.out.toStdString();
}

TEST(SmppCliTest, PasswordFromFile) {
  // The simulator expects "s3cret"; the environment password is "no" unless said otherwise.
  Sim sim({"--password", "s3cret"});
  ASSERT_NE(sim.port(), 0);
  QTemporaryDir dir;
  QFile file(dir.filePath("pw"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // The file ends in a newline, and the run that reads it still binds, so the trailing newline is
  // not taken as part of the password.
  file.write("s3cret\n");
  file.close();
  const QStringList args = Send(sim.port(), {"--to", "1", "--text", "x"});
  // The file wins over a wrong SMPP_PASSWORD (exit 0). Without it the same wrong value is refused
  // at bind (4), and the right value in the environment binds (0).
  EXPECT_EQ(
      Cli(args + QStringList{"--password-file", file.fileName()}, "no").code,
      0);
  EXPECT_EQ(Cli(args, "no").code, 4);
  EXPECT_EQ(Cli(args, "s3cret").code, 0);
}

TEST(SmppCliTest, JsonCountAndRate) {
  Sim sim({"--receipt-delay", "0"});
  ASSERT_NE(sim.port(), 0);
  const Result r = Cli(
      Send(sim.port(), {"--to", "111,222", "--text", "Prix : 5 €", "--encoding",
                        "ucs2", "--count", "3", "--rate", "50", "--json"}));
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(r.Events("bound").size(), 1u);
  const auto submits = r.Events("submit");
  ASSERT_EQ(submits.size(), 6u);  // 3 messages to 2 destinations
  for (const QJsonObject& s : submits) {
    EXPECT_EQ(s["outcome"].toString(), "accepted");
    // Every accepted submit carries the simulator's message id.
    EXPECT_FALSE(s["message_id"].toString().isEmpty());
  }
  const auto summary = r.Events("summary");
  ASSERT_EQ(summary.size(), 1u);
  // "messages" counts the messages (3), while "accepted" counts PDUs to each destination (6).
  EXPECT_EQ(summary[0]["messages"].toInt(), 3);
  EXPECT_EQ(summary[0]["accepted"].toInt(), 6);
  // Each answered submit_sm timed on the wire.
  EXPECT_EQ(summary[0]["round_trips"].toInt(), 6);
  const QJsonObject rtt = summary[0]["round_trip_ms"].toObject();
  // The round-trip statistics must be positive and ordered median ≤ p99 ≤ max.
  EXPECT_GT(rtt["median"].toDouble(), 0);
  EXPECT_LE(rtt["median"].toDouble(), rtt["p99"].toDouble());
  EXPECT_LE(rtt["p99"].toDouble(), rtt["max"].toDouble());
  // Piped: no progress line.
  EXPECT_FALSE(r.out.contains('\r'));
}

TEST(SmppCliTest, JsonRefusalCarriesTheStatus) {
  // The simulator refuses every 2nd submit with 0x45, so of 2 messages the first is accepted and
  // the second refused.
  Sim sim({"--refuse-submit-status", "0x45", "--refuse-submit-every", "2"});
  ASSERT_NE(sim.port(), 0);
  const Result r = Cli(
      Send(sim.port(), {"--to", "1", "--text", "x", "--count", "2", "--json"}));
  EXPECT_EQ(r.code, 5);
  const auto submits = r.Events("submit");
  ASSERT_EQ(submits.size(), 2u);
  EXPECT_EQ(submits[0]["outcome"].toString(), "accepted");
  EXPECT_EQ(submits[1]["outcome"].toString(), "refused");
  // The refusal carries the raw status as a number and, in "error", its name followed by the hex
  // code.
  EXPECT_EQ(submits[1]["status"].toInt(), 0x45);
  EXPECT_TRUE(submits[1]["error"].toString().startsWith(
      "ESME_RSUBMITFAIL (0x00000045)"));
  ASSERT_EQ(r.Events("error").size(), 1u);
  // One "error" event sums up the run and names the same exit code 5.
  EXPECT_EQ(r.Events("error")[0]["exit"].toInt(), 5);
}

// Three CSV lines (a comma inside a text, a long one in parts) with their
// receipts, in both receipt layouts.
TEST(SmppCliTest, CsvWithReceiptsInBothLayouts) {
  QTemporaryDir dir;
  QFile csv(dir.filePath("batch.csv"));
  ASSERT_TRUE(csv.open(QIODevice::WriteOnly));
  // The comma after "Hello" is part of the text, since only the first comma ends the destination.
  csv.write("620000001111,Hello, world\n");
  // A line starting with '#' is skipped, so the file holds 3 messages.
  csv.write("# a comment\n");
  csv.write("620000002222,Grüße\n");
  // 200 'x' do not fit one part, so this message goes in 2 submit_sm PDUs: 4 in all.
  csv.write("620000003333," + QByteArray(200, 'x') + "\n");
  csv.close();
  for (const char* layout : {"short", "payload"}) {
    SCOPED_TRACE(layout);
    // A fresh simulator per layout, sending receipts after a short delay in that layout.
    Sim sim({"--receipt-delay", "20", "--receipt-layout", layout});
    ASSERT_NE(sim.port(), 0);
    const Result r =
        Cli(Send(sim.port(), {"--csv", csv.fileName(), "--wait-receipt",
                              "--json", "--timeout", "10"}));
    ASSERT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
    const auto submits = r.Events("submit");
    ASSERT_EQ(submits.size(), 4u);  // the 200 x go in 2 parts
    EXPECT_EQ(submits[0]["to"].toString(), "620000001111");
    // The last submit is the second part of the third message, and its index is 3, so "index"
    // numbers messages from 1.
    EXPECT_EQ(submits[3]["index"].toInt(), 3);
    const auto receipts = r.Events("receipt");
    ASSERT_EQ(receipts.size(), 4u);
    for (const QJsonObject& d : receipts)
      EXPECT_EQ(d["stat"].toString(), "DELIVRD");
    const auto summary = r.Events("summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["messages"].toInt(), 3);
    // 4 receipts are counted as "delivered" for 3 messages: one for each part.
    EXPECT_EQ(summary[0]["delivered"].toInt(), 4);
  }
}

TEST(SmppCliTest, ListenPrintsMessagesUntilCount) {
  // The simulator sends mobile-originated messages on its own, with data_coding 8; listen stops
  // after --count of them.
  Sim sim({"--mo-every", "100", "--mo-coding", "8"});
  ASSERT_NE(sim.port(), 0);
  const Result r = Cli({"listen", "--host", "127.0.0.1", "--port",
                        QString::number(sim.port()), "--system-id", "me",
                        "--count", "2", "--json"});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  const auto messages = r.Events("message");
  ASSERT_EQ(messages.size(), 2u);
  for (const QJsonObject& m : messages) {
    EXPECT_EQ(m["data_coding"].toInt(), 8);
    EXPECT_FALSE(m["text"].toString().isEmpty());
  }
  ASSERT_EQ(r.Events("summary").size(), 1u);
  EXPECT_EQ(r.Events("summary")[0]["messages"].toInt(), 2);
  // Options of the other command are refused.
  EXPECT_EQ(Cli({"listen", "--host", "127.0.0.1", "--port", "1", "--system-id",
                 "me", "--wait-receipt"})
                .code,
            2);
}

TEST(SmppCliTest, ListenStopsOnSigterm) {
  Sim sim(QStringList{});
  // The default simulator arguments include --quiet; the client's first output line is awaited.
  ASSERT_NE(sim.port(), 0);
  QProcess proc;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("SMPP_PASSWORD", "pw");
  proc.setProcessEnvironment(env);
  proc.start(SMPPCLI_EXE, {"listen", "--host", "127.0.0.1", "--port",
                           QString::number(sim.port()), "--system-id", "me"});
  ASSERT_TRUE(proc.waitForStarted(5000));
  // Waits up to about 10 s for "bound to ...", so the signal arrives only after both binds.
  for (int i = 0; i < 100 && !proc.canReadLine(); ++i)
    proc.waitForReadyRead(100);
  EXPECT_TRUE(proc.readLine().startsWith("bound to 127.0.0.1:"));
  // terminate() sends SIGTERM on POSIX; listen must treat it as a normal end, exit 0, and print
  // its summary line.
  proc.terminate();
  ASSERT_TRUE(proc.waitForFinished(10000));
  EXPECT_EQ(proc.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(proc.exitCode(), 0);
  EXPECT_EQ(proc.readAll().trimmed(),
            "summary: 0 messages, 0 receipts, 0 links lost");
}

// Ctrl-C in the middle of a send: the summary so far, then exit 1.
TEST(SmppCliTest, InterruptedSendSaysHowFarItGot) {
  // Receipts are delayed far beyond the run, so the client is still sending when interrupted.
  Sim sim({"--receipt-delay", "600000"});
  ASSERT_NE(sim.port(), 0);
  QProcess proc;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("SMPP_PASSWORD", "pw");
  proc.setProcessEnvironment(env);
  // 1000 messages at 5 a second would take minutes, so the interrupt always lands mid-run.
  proc.start(SMPPCLI_EXE,
             Send(sim.port(), {"--to", "111", "--text", "hi", "--count", "1000",
                               "--rate", "5", "--json"}));
  ASSERT_TRUE(proc.waitForStarted(5000));
  QByteArray out;
  // Reads stdout in 100 ms steps, up to about 20 s, until the first submit event shows that
  // sending has begun.
  for (int i = 0; i < 200 && !out.contains("\"event\":\"submit\""); ++i) {
    proc.waitForReadyRead(100);
    out += proc.readAllStandardOutput();
  }
  ASSERT_TRUE(out.contains("\"event\":\"submit\"")) << out.constData();
  ::kill(static_cast<pid_t>(proc.processId()), SIGINT);
  ASSERT_TRUE(proc.waitForFinished(10000));
  // Exit 1 marks an interrupted run.
  EXPECT_EQ(proc.exitCode(), 1);
  Result r;
  // The output read before the signal is joined to the rest, so Events sees the whole stream.
  r.out = QString::fromUtf8(out + proc.readAllStandardOutput());
  const auto summary = r.Events("summary");
  ASSERT_EQ(summary.size(), 1u) << r.out.toStdString();
  // At least the submit already seen was accepted, and far fewer than all 1000.
  EXPECT_GE(summary[0]["accepted"].toInt(), 1);
  EXPECT_LT(summary[0]["accepted"].toInt(), 1000);
  EXPECT_EQ(r.Events("error").at(0)["message"].toString(), "interrupted");
}

// Every send goes through the windowed sender: a throttled submit goes
// again by itself, one at a time as with a window; a plain refusal stays a
// refusal.
TEST(SmppCliTest, WindowedSend) {
  struct Row {
    const char* name;
    QStringList sim;
    QStringList args;
    int code;
    int accepted;
    int refused;
    int receipts;
  };
  const QString two_parts(200, 'x');
  // In these rows the simulator answers every third submit with status 0x58, which the row names
  // call throttled.
  const QStringList throttle{"--receipt-delay",        "0",
                             "--refuse-submit-status", "0x58",
                             "--refuse-submit-every",  "3"};
  // Each row lists the expected exit code and the counts of accepted, refused and receipt events.
  // For example, 2 destinations × 3 messages × 2 parts = 12 submits, each accepted and with a
  // receipt. With 8 messages and every fourth refused with 0x45, 2 are refused and 6 accepted, so
  // the exit is 5.
  const Row rows[] = {
      {"throttled, one at a time",
       throttle,
       {"--to", "111", "--text", "hi", "--count", "6"},
       0,
       6,
       0,
       0},
      {"throttled, window 5",
       throttle,
       {"--to", "111", "--text", "hi", "--count", "20", "--window", "5"},
       0,
       20,
       0,
       0},
      {"two parts to two destinations with receipts",
       throttle,
       {"--to", "111,222", "--text", two_parts, "--count", "3", "--window", "4",
        "--wait-receipt", "--timeout", "10"},
       0,
       12,
       0,
       12},
      {"every fourth refused",
       {"--refuse-submit-status", "0x45", "--refuse-submit-every", "4"},
       {"--to", "111", "--text", "hi", "--count", "8", "--window", "3"},
       5,
       6,
       2,
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Sim sim(row.sim);
    ASSERT_NE(sim.port(), 0);
    const Result r = Cli(Send(sim.port(), row.args + QStringList{"--json"}));
    EXPECT_EQ(r.code, row.code) << r.out.toStdString() << r.err.toStdString();
    int accepted = 0, refused = 0;
    std::set<QString> ids;
    for (const QJsonObject& s : r.Events("submit")) {
      const QString outcome = s["outcome"].toString();
      // A throttled PDU that is resent counts once, as its final outcome, so throttled rows show
      // no refusals.
      accepted += outcome == "accepted";
      refused += outcome == "refused";
      if (outcome == "accepted") ids.insert(s["message_id"].toString());
    }
    EXPECT_EQ(accepted, row.accepted);
    EXPECT_EQ(refused, row.refused);
    // The number of distinct message ids equals the accepted count, so no accepted submit is
    // reported twice.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(row.accepted));
    EXPECT_EQ(r.Events("receipt").size(),
              static_cast<std::size_t>(row.receipts));
    ASSERT_EQ(r.Events("summary").size(), 1u);
    EXPECT_EQ(r.Events("summary")[0]["accepted"].toInt(), row.accepted);
  }
  // A window is for send only, and bounded.
  EXPECT_EQ(Cli({"listen", "--host", "127.0.0.1", "--port", "1", "--system-id",
                 "me", "--window", "2"})
                .code,
            2);
  // --window 0 is rejected with 2 before any connect, at a closed port.
  EXPECT_EQ(
      Cli(Send(ClosedPort(), {"--to", "1", "--text", "x", "--window", "0"}))
          .code,
      2);
}

// Over TLS, and on one transceiver link: a submit and its receipt; a
// certificate the CLI cannot check is no connection, with the reason.
TEST(SmppCliTest, TlsAndTransceiver) {
  // The test PKI provides a CA, plus a server certificate and key for the simulator's TLS port.
  const smpp::test::TestPki pki;
  ASSERT_TRUE(pki.ok());
  Sim sim({"--receipt-delay", "0", "--tls-cert", pki.Path("server.pem"),
           "--tls-key", pki.Path("server.key")});
  ASSERT_NE(sim.port(), 0);
  const QStringList one{"--to", "620000001111", "--text", "Hello"};
  const QString ca = pki.Path("ca.pem");
  struct Row {
    const char* name;
    QStringList args;
    int code;
    const char* err;
  };
  // The first two rows trust the run's CA through --ca-file and need a receipt. The third has only
  // the system store, so the certificate check fails (exit 3). Plain TCP to the TLS port binds
  // nowhere within 3 s. The last two rows are option errors (exit 2).
  const Row rows[] = {
      {"two links", {"--tls", "--ca-file", ca, "--wait-receipt"}, 0, ""},
      {"one transceiver link",
       {"--tls", "--ca-file", ca, "--bind-mode", "transceiver",
        "--wait-receipt"},
       0,
       ""},
      {"the system's CA store does not know the run's CA",
       {"--tls", "--bind-mode", "transceiver"},
       3,
       "TLS: The issuer certificate"},
      {"plain TCP to a TLS port", {"--timeout", "3"}, 3, "no bind with"},
      {"a CA file without TLS",
       {"--ca-file", ca},
       2,
       "--ca-file goes with --tls"},
      {"an unknown bind mode",
       {"--bind-mode", "three"},
       2,
       "--bind-mode is two or transceiver"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Result r = Cli(Send(sim.port(), one + row.args));
    EXPECT_EQ(r.code, row.code) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(row.err)) << r.err.toStdString();
  }
}

// What reaches the SMSC: TON and NPI from how an address is written, or as
// set; the binds' address fields; service_type and data_coding.
TEST(SmppCliTest, AddressTypesAndFields) {
  struct Row {
    const char* name;
    QStringList args;
    // Each fragment must appear in the simulator's log line for the submit_sm, or for the
    // bind_transmitter.
    const char* submit;          // in the simulator's submit_sm line
    const char* bind = nullptr;  // in its bind_transmitter line
  };
  const QStringList digits{"--from", "1234", "--to", "5678"};
  const Row rows[] = {
      {"international numbers lose their +",
       {"--from", "+447700900000", "--to", "+447700900123"},
       "src=447700900000 ton=1 npi=1 dst=447700900123 ton=1 npi=1"},
      {"a source with letters is alphanumeric",
       {"--from", "MyShop", "--to", "620000001111"},
       "src=MyShop ton=5 npi=0 dst=620000001111 ton=0 npi=0"},
      {"digits alone stay 0/0, and the defaults", digits,
       "src=1234 ton=0 npi=0 dst=5678 ton=0 npi=0 rd=0x01 dc=0 "
       "service_type= sm_length=2 hi",
       "addr_ton=0 addr_npi=0 address_range="},
      {"as set",
       digits + QStringList{"--src-ton", "3", "--src-npi", "8", "--dst-ton",
                            "2", "--dst-npi", "9"},
       "src=1234 ton=3 npi=8 dst=5678 ton=2 npi=9"},
      {"bind address",
       digits + QStringList{"--bind-ton", "1", "--bind-npi", "1",
                            "--address-range", "^1234"},
       "dc=0", "addr_ton=1 addr_npi=1 address_range=^1234"},
      {"service_type", digits + QStringList{"--service-type", "CMT"},
       "service_type=CMT "},
      {"8-bit data of class 1", digits + QStringList{"--data-coding", "0xF5"},
       "dc=245 service_type= sm_length=2 hi"},
      {"octets keep 4", digits + QStringList{"--encoding", "octets"}, "dc=4 "},
      {"octets with a data_coding",
       digits + QStringList{"--encoding", "octets", "--data-coding", "0"},
       "dc=0 service_type= sm_length=2 hi"},
      {"ucs2 by its data_coding", digits + QStringList{"--data-coding", "8"},
       "dc=8 service_type= sm_length=4"},
  };
  // One simulator, not quiet, logs every PDU of all rows. The long receipt delay keeps receipts
  // out of these runs.
  Sim sim({"--receipt-delay", "600000"}, false);
  ASSERT_NE(sim.port(), 0);
  // n counts the runs so far. Log keeps all earlier lines, so after run n it must find n lines,
  // and the last one belongs to this row.
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Built without Send so that each row supplies its own --from and --to.
    const QStringList args{"send",
                           "--host",
                           "127.0.0.1",
                           "--port",
                           QString::number(sim.port()),
                           "--system-id",
                           "me",
                           "--text",
                           "hi"};
    const Result r = Cli(args + row.args);
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    ++n;
    const QStringList binds = sim.Log("in  bind_transmitter", n);
    const QStringList submits = sim.Log("in  submit_sm", n);
    ASSERT_EQ(binds.size(), n);
    ASSERT_EQ(submits.size(), n);
    // contains() matches a fragment, so a row checks only the fields it names.
    EXPECT_TRUE(submits.last().contains(row.submit))
        << submits.last().toStdString();
    if (row.bind) {
      EXPECT_TRUE(binds.last().contains(row.bind))
          << binds.last().toStdString();
    }
  }
}

// --trace: every PDU both ways on both links, in hex and field by field,
// the password shown in neither.
TEST(SmppCliTest, Trace) {
  // The long receipt delay means no receipt PDUs appear in the trace.
  Sim sim({"--receipt-delay", "600000"});
  ASSERT_NE(sim.port(), 0);
  const QStringList one{"--to", "5678", "--text", "hi", "--trace"};
  // The password is given through the environment so the test can look for it in the output.
  const Result json =
      Cli(Send(sim.port(), one + QStringList{"--json"}), "s3cret");
  ASSERT_EQ(json.code, 0) << json.err.toStdString();
  QStringList seen;
  for (const QJsonObject& p : json.Events("pdu")) {
    const QJsonArray fields = p["fields"].toArray();
    // The loop reads fields[1] as the command_id line, so each PDU needs at least 4 fields.
    ASSERT_GE(fields.size(), 4);
    // From a field such as "command_id: 0x00000004 submit_sm", section(' ', 2) keeps the command
    // name.
    const QString command = fields[1].toString().section(' ', 2);
    seen << p["link"].toString() + " " + p["direction"].toString() + " " +
                command;
    // The hex is the PDU: its length in the first four octets.
    const QString hex = p["hex"].toString();
    // The hex is octets joined by single spaces, so n octets take 3n − 1 characters. The first 11
    // characters are the four length octets; "00 00 00 25" gives 37 once the spaces are removed.
    EXPECT_EQ(hex.size(), p["octets"].toInt() * 3 - 1);
    EXPECT_EQ(hex.left(11).remove(' ').toInt(nullptr, 16), p["octets"].toInt());
  }
  for (const char* want :
       {"receiver out bind_receiver", "receiver in bind_receiver_resp",
        "transmitter out bind_transmitter",
        "transmitter in bind_transmitter_resp", "transmitter out submit_sm",
        "transmitter in submit_sm_resp", "transmitter in unbind_resp"})
    EXPECT_TRUE(seen.contains(want)) << want << "\n"
                                     << seen.join('\n').toStdString();
  // The password field names its length (6 characters) instead of its value.
  EXPECT_TRUE(json.out.contains("password: (6 characters, not shown)"));
  // In the hex, the six password octets are masked and the terminator is kept.
  EXPECT_TRUE(json.out.contains("** ** ** ** ** ** 00"));
  EXPECT_TRUE(json.out.contains("short_message: \\\"hi\\\""));
  // "s3cret" in hex, and as text.
  EXPECT_FALSE(json.out.contains("73 33 63 72 65 74"));
  EXPECT_FALSE(json.out.contains("s3cret"));

  // Without --json, each PDU is printed as a header line and indented hex rows, then its fields.
  const Result plain = Cli(Send(sim.port(), one), "s3cret");
  ASSERT_EQ(plain.code, 0) << plain.err.toStdString();
  EXPECT_TRUE(plain.out.contains(QRegularExpression(
      "sent on transmitter: submit_sm, \\d+ octets\n    00 00 00 ")))
      << plain.out.toStdString();
  EXPECT_TRUE(plain.out.contains("\n  command_id: 0x00000004 submit_sm\n"));
  EXPECT_FALSE(plain.out.contains("s3cret"));
}

// What cannot be sent is refused before any bind, exit 2, with its place.
TEST(SmppCliTest, RefusedBeforeBinding) {
  // Every row points at a closed port, so a row that got as far as connecting would report "cannot
  // connect"; this is checked absent below.
  QTemporaryDir dir;
  // Writes the bytes and returns the file name; the QFile closes when it leaves the lambda, before
  // the client reads it.
  auto csv = [&](const char* name, const QByteArray& bytes) {
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return f.fileName();
  };
  struct Row {
    const char* name;
    QStringList args;
    QString password;
    QString err;
  };
  const QStringList one{"--from", "1", "--to", "2", "--text", "x"};
  // Each row gives the arguments, the password (null for unset) and the message with its place,
  // such as file:line.
  const Row rows[] = {
      {"no password source", one, QString(), "no password: set SMPP_PASSWORD"},
      {"an empty destination in the list",
       {"--from", "1", "--to", "2,,3", "--text", "x"},
       "pw",
       "--to wants destinations"},
      {"a destination with letters",
       {"--from", "1", "--to", "abc", "--text", "x"},
       "pw",
       "destination 'abc' is not a number"},
      {"an empty CSV destination",
       {"--from", "1", "--csv", csv("a.csv", "111,hi\n,there\n")},
       "pw",
       "a.csv:2: empty destination"},
      {"a CSV line that is not UTF-8",
       {"--from", "1", "--csv", csv("b.csv", "111,hi\n# note\n222,caf\xe9\n")},
       "pw",
       "b.csv:3: not UTF-8 at byte 8"},
      {"an unclosed quote",
       {"--from", "1", "--csv", csv("c.csv", "111,hi\n222,\"open\n\n333,x\n")},
       "pw",
       "c.csv:2: a quote is never closed"},
      {"an unknown header column",
       {"--from", "1", "--csv-header", "--csv",
        csv("d.csv", "to,body\n111,hi\n")},
       "pw",
       "d.csv:1: unknown column 'body'"},
      {"a record short of the header",
       {"--csv", csv("e.csv", "to,text,from\n111,hi,Shop\n222,hi\n")},
       "pw",
       "e.csv:3: 2 fields, the header has 3"},
      {"a CSV line without a source",
       {"--csv", csv("f.csv", "to,text,from\n111,hi,\n")},
       "pw",
       "f.csv:2: no source"},
      {"no receipt asked but waited for",
       one + QStringList{"--no-receipt", "--wait-receipt"}, "pw",
       "--wait-receipt wants a receipt"},
      {"a service_type too long", one + QStringList{"--service-type", "ABCDEF"},
       "pw", "--service-type is at most 5 characters"},
      {"a data_coding beyond an octet",
       one + QStringList{"--data-coding", "256"}, "pw",
       "--data-coding wants a number from 0 to 255"},
      {"a data_coding with a text encoding",
       one + QStringList{"--data-coding", "8", "--encoding", "gsm7"}, "pw",
       "--data-coding goes with --encoding octets"},
      {"an address_range too long",
       one + QStringList{"--address-range", QString(41, '1')}, "pw",
       "--address-range is at most 40 characters"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Result r =
        Cli(Send(ClosedPort(), {}).mid(0, 7) + row.args, row.password);
    EXPECT_EQ(r.code, 2) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(row.err)) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains("cannot connect")) << r.err.toStdString();
  }
  // Raw bytes in an argument: through a shell, as a script passes them.
  QProcess sh;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("SMPP_PASSWORD", "pw");
  sh.setProcessEnvironment(env);
  // The text goes through a shell, so the raw bytes reach smppcli as one argument. exec makes the
  // exit code smppcli's own.
  sh.start("sh", {"-c", QString("exec \"%1\" send --host 127.0.0.1 --port %2 "
                                "--system-id me --from 1 --to 2 --text "
                                "\"$(printf 'caf\\351')\"")
                            .arg(SMPPCLI_EXE)
                            .arg(ClosedPort())});
  ASSERT_TRUE(sh.waitForFinished(20000));
  EXPECT_EQ(sh.exitCode(), 2);
  EXPECT_TRUE(
      sh.readAllStandardError().contains("--text: not UTF-8 at byte 4"));
}

// CSV as CSV: quotes, commas and line breaks in a text, a header with a
// source a line, CRLF endings.
TEST(SmppCliTest, CsvWithHeaderAndQuotes) {
  QTemporaryDir dir;
  QFile f(dir.filePath("h.csv"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // The header puts text first and source last. The first record has doubled quotes and a comma
  // inside quotes. The second has a line break inside quotes and an empty source. Every record
  // ends in CRLF.
  f.write(
      "text,to,from\r\n\"Hello, \"\"you\"\"\",+447700900123,MyShop\r\n"
      "\"two\nlines\",5678,\r\n");
  f.close();
  // Not quiet, so the submit_sm lines can be read back.
  Sim sim({"--receipt-delay", "600000"}, false);
  ASSERT_NE(sim.port(), 0);
  const Result r = Cli({"send", "--host", "127.0.0.1", "--port",
                        QString::number(sim.port()), "--system-id", "me",
                        "--from", "1234", "--csv", f.fileName(), "--json"});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  const QStringList lines = sim.Log("in  submit_sm", 2);
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(
      lines[0].contains("src=MyShop ton=5 npi=0 dst=447700900123 "
                        "ton=1 npi=1"));
  EXPECT_TRUE(lines[0].contains("Hello, \"you\""));
  // An empty source column falls back to --from 1234.
  EXPECT_TRUE(lines[1].contains("src=1234 ton=0 npi=0 dst=5678"));
  EXPECT_EQ(r.Events("summary")[0]["messages"].toInt(), 2);
}

// Throttling at the default window 1 pauses and resends; --rate counts
// submit_sm PDUs, parts of long messages included.
TEST(SmppCliTest, ThrottlingAndRate) {
  {
    // The simulator throttles above 50 a second, so 120 messages sent as fast as the window allows
    // are throttled at least once.
    Sim sim({"--max-rate", "50"});
    ASSERT_NE(sim.port(), 0);
    const Result r = Cli(Send(sim.port(), {"--to", "111", "--text", "hi",
                                           "--count", "120", "--json"}));
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const QJsonObject summary = r.Events("summary").at(0);
    EXPECT_EQ(summary["accepted"].toInt(), 120);
    EXPECT_GT(summary["throttled"].toInt(), 0);
    // Every throttled answer is counted in the summary and reported as its own event.
    EXPECT_EQ(r.Events("throttled").size(),
              static_cast<size_t>(summary["throttled"].toInt()));
  }
  Sim sim(QStringList{});
  ASSERT_NE(sim.port(), 0);
  // 4 messages of 2 parts at 10 a second: 8 PDUs take 0.7 s at least; 4
  // messages a second would be done in 0.3 s.
  QElapsedTimer t;
  t.start();
  // 8 PDUs at 10 a second need 7 gaps of 100 ms, so at least 0.7 s.
  const Result r =
      Cli(Send(sim.port(), {"--to", "111", "--text", QString(200, 'x'),
                            "--count", "4", "--rate", "10", "--json"}));
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_GE(t.elapsed(), 700);
  const auto submits = r.Events("submit");
  ASSERT_EQ(submits.size(), 8u);
  // The second submit event is part 2 of 2 of the first message.
  EXPECT_EQ(submits[1]["part"].toInt(), 2);
  EXPECT_EQ(submits[1]["parts"].toInt(), 2);
}

// listen says when a link is lost and when it is back, and goes on.
TEST(SmppCliTest, ListenThroughALostLink) {
  // Messages arrive every 150 ms, and the simulator drops a link while sending one; listen must
  // count 3 messages across the loss.
  Sim sim({"--mo-every", "150", "--drop-mid-pdu", "3"});
  ASSERT_NE(sim.port(), 0);
  const Result r = Cli({"listen", "--host", "127.0.0.1", "--port",
                        QString::number(sim.port()), "--system-id", "me",
                        "--count", "3", "--json"});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  QStringList events;
  for (const QJsonObject& o : r.Json()) events << o["event"].toString();
  const QString order = events.join(' ');
  // Positions in the joined event names give the order: a message, then link-lost, then
  // link-restored, then the last message.
  const qsizetype lost = order.indexOf("link-lost");
  const qsizetype restored = order.indexOf("link-restored");
  EXPECT_TRUE(lost > order.indexOf("message") && restored > lost &&
              order.lastIndexOf("message") > restored)
      << order.toStdString();
  EXPECT_EQ(events.count("message"), 3);
  // link-lost carries a reason, and the summary counts the loss.
  EXPECT_FALSE(r.Events("link-lost").at(0)["reason"].toString().isEmpty());
  EXPECT_GE(r.Events("summary").at(0)["links_lost"].toInt(), 1);
}

// A query for a message the simulator accepted, and for one it never gave.
TEST(SmppCliTest, Query) {
  // The long receipt delay keeps the message undelivered, so the query sees it as ENROUTE.
  Sim sim({"--receipt-delay", "600000"});
  ASSERT_NE(sim.port(), 0);
  const Result sent =
      Cli(Send(sim.port(), {"--to", "111", "--text", "hi", "--json"}));
  ASSERT_EQ(sent.code, 0);
  const QString id = sent.Events("submit").at(0)["message_id"].toString();
  const QStringList query{
      "--host",      "127.0.0.1", "--port", QString::number(sim.port()),
      "--system-id", "me",        "--from", "1234",
      "--json"};
  // query takes the id as its first argument and the connection options after it.
  const Result ok = Cli(QStringList{"query", id} + query);
  ASSERT_EQ(ok.code, 0) << ok.err.toStdString();
  EXPECT_EQ(ok.Events("query").at(0)["state"].toString(), "ENROUTE");
  const Result unknown = Cli(QStringList{"query", "nosuchid"} + query);
  // An id the simulator never issued is refused with its status named, exit 5.
  EXPECT_EQ(unknown.code, 5);
  EXPECT_TRUE(unknown.err.contains("ESME_RQUERYFAIL (0x00000067)"))
      << unknown.err.toStdString();
}

}  // namespace
