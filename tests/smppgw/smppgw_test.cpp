// smppgw across processes: a private redis-server, the simulator and
// gateway processes, on loopback. What counts is what a producer sees in the
// streams and what the SMSC saw.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fake_smsc.h"
#include "wait.h"

namespace {

using TFields = std::map<std::string, std::string>;

// Binds an ephemeral loopback port, reads the number the system chose, and releases it when `s`
// goes out of scope, so the number can be handed to a child process. 0 means the listen failed.
int FreePort() {
  QTcpServer s;
  if (!s.listen(QHostAddress::LocalHost, 0)) return 0;
  return s.serverPort();
}

// The environment variable can only lower the count. With otherwise 10000,
// SMPPGW_TEST_REQUESTS=500 gives 500, while 20000, 0, a negative value or text that atoi reads as
// 0 all give 10000.
int Requests(int otherwise) {
  const char* v = std::getenv("SMPPGW_TEST_REQUESTS");
  return v != nullptr && std::atoi(v) > 0 ? std::min(std::atoi(v), otherwise)
                                          : otherwise;
}

// A child process with its output in a file; SIGKILLed with the object.
class TChild {
 public:
  // The environment is replaced only when overrides are given, and it starts from the test's own
  // environment so the child still inherits the rest. stdout goes to `log` and stderr to
  // `log`.err, which Log and TearDown read back.
  TChild(const QString& exe, const QStringList& args, const QString& log,
         const std::map<QString, QString>& env = {}) {
    if (!env.empty()) {
      QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
      for (const auto& [k, v] : env) e.insert(k, v);
      proc_.setProcessEnvironment(e);
    }
    proc_.setStandardOutputFile(log);
    proc_.setStandardErrorFile(log + ".err");
    proc_.start(exe, args);
    proc_.waitForStarted(5000);
  }
  // Only a child that is still running is killed, so one already stopped through Kill or Term is
  // not signalled again. The wait reaps it before the object is gone.
  ~TChild() {
    if (proc_.state() != QProcess::NotRunning) {
      proc_.kill();
      proc_.waitForFinished(5000);
    }
  }
  // SIGKILL gives the child no chance to finish or hand back what it holds, which is how the tests
  // stage a crash.
  void Kill() {
    proc_.kill();
    proc_.waitForFinished(5000);
  }
  // The exit code after SIGTERM, or -1 when it did not exit normally in time.
  int Term(int ms) {
    // A graceful stop is expected to give 0. A crash by signal gives -2, and no exit within `ms`
    // gives -1.
    proc_.terminate();
    if (!proc_.waitForFinished(ms)) return -1;
    return proc_.exitStatus() == QProcess::NormalExit ? proc_.exitCode() : -2;
  }
  QProcess& proc() { return proc_; }

 private:
  QProcess proc_;
};

// The test's own view of Redis, through the blocking API.
class TRedis {
 public:
  // Connects lazily on the first Run, so the object can exist before its server is up. An empty
  // password means no AUTH is sent.
  explicit TRedis(int port, std::string password = {})
      : port_(port), password_(std::move(password)) {}
  ~TRedis() { Close(); }
  // Tests call this before stopping a server, so that the next Run opens a fresh connection
  // instead of reusing one to a dead process.
  void Close() {
    if (c_ != nullptr) redisFree(c_);
    c_ = nullptr;
  }
  // The returned reply is owned here and is valid only until the next Run, because last_ frees the
  // previous one. nullptr means there is no connection or the transport failed. A Redis error
  // reply is returned as a reply of type REDIS_REPLY_ERROR.
  redisReply* Run(const std::vector<std::string>& args) {
    if (c_ == nullptr) {
      c_ = redisConnect("127.0.0.1", port_);
      if (c_ == nullptr || c_->err != 0) {
        Close();
        return nullptr;
      }
      // The AUTH reply is discarded; a wrong password shows up only as error replies to the
      // commands that follow.
      if (!password_.empty())
        freeReplyObject(redisCommand(c_, "AUTH %s", password_.c_str()));
    }
    // Arguments go with explicit lengths, so values with spaces or NUL bytes reach Redis as given,
    // which the format-string form would not allow.
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(
        c_, static_cast<int>(argv.size()), argv.data(), lens.data()));
    // Dropping the context after a transport failure makes the next Run reconnect. This is what
    // lets the WaitFor loops ride over a Redis that is restarting.
    if (r == nullptr) Close();
    last_.reset(r);
    return r;
  }
  // -1 stands for every failure, error replies included. Callers compare with `>= n` or `== 0`, so
  // -1 reads as "not yet".
  long long Integer(const std::vector<std::string>& args) {
    const redisReply* r = Run(args);
    return r != nullptr && r->type == REDIS_REPLY_INTEGER ? r->integer : -1;
  }
  // A field of XINFO STREAM, e.g. entries-added.
  long long StreamInfo(const std::string& key, const std::string& field) {
    const redisReply* r = Run({"XINFO", "STREAM", key});
    for (size_t i = 0;
         r != nullptr && r->type == REDIS_REPLY_ARRAY && i + 1 < r->elements;
         i += 2)
      if (r->element[i]->type == REDIS_REPLY_STRING &&
          field == r->element[i]->str &&
          r->element[i + 1]->type == REDIS_REPLY_INTEGER)
        return r->element[i + 1]->integer;
    return -1;
  }
  // Entries held by the consumers whose names start with `prefix`.
  long long PendingOf(const std::string& prefix) {
    const redisReply* r = Run({"XPENDING", "{smppgw}:submit", "gateways"});
    if (r == nullptr || r->type != REDIS_REPLY_ARRAY || r->elements < 4 ||
        r->element[3]->type != REDIS_REPLY_ARRAY)
      return 0;
    long long held = 0;
    for (size_t i = 0; i < r->element[3]->elements; ++i) {
      const redisReply* c = r->element[3]->element[i];
      if (c->type == REDIS_REPLY_ARRAY && c->elements == 2 &&
          std::string(c->element[0]->str).rfind(prefix, 0) == 0)
        held += std::atoll(c->element[1]->str);
    }
    return held;
  }
  // Gives the number of entries of group "gateways" read by a consumer but not yet acknowledged.
  // The tests wait for this to reach 0 as proof that all work was finished or handed on.
  long long Pending() {
    const redisReply* r = Run({"XPENDING", "{smppgw}:submit", "gateways"});
    return r != nullptr && r->type == REDIS_REPLY_ARRAY && r->elements > 0
               ? r->element[0]->integer
               : -1;
  }
  // Every entry of a stream, in order.
  std::vector<TFields> Range(const std::string& key) {
    std::vector<TFields> all;
    std::string from = "-";
    for (int page = 0; page < 1000; ++page) {
      const redisReply* r = Run({"XRANGE", key, from, "+", "COUNT", "5000"});
      if (r == nullptr || r->type != REDIS_REPLY_ARRAY || r->elements == 0)
        break;
      for (size_t i = 0; i < r->elements; ++i) {
        const redisReply* e = r->element[i];
        TFields f;
        const redisReply* kv = e->element[1];
        for (size_t k = 0; k + 1 < kv->elements; k += 2)
          f[kv->element[k]->str] =
              std::string(kv->element[k + 1]->str, kv->element[k + 1]->len);
        all.push_back(f);
        // The "(" prefix makes the next page start after this id, so the page boundary entry is
        // not read twice.
        from = "(" + std::string(e->element[0]->str);
      }
    }
    return all;
  }
  // n requests t-1..t-n, each with its own text, in pipelined batches.
  bool Produce(int n, const std::string& tag = "t") {
    for (int i = 1; i <= n; ++i) {
      const std::string k = std::to_string(i);
      if (Run({"XADD", "{smppgw}:submit", "*", "id", tag + "-" + k, "from",
               "1234", "to", "4600" + k, "text", tag + "m" + k,
               "registered_delivery", "1"}) == nullptr)
        return false;
    }
    return true;
  }

 private:
  struct TFree {
    void operator()(redisReply* r) const { freeReplyObject(r); }
  };
  int port_;
  std::string password_;
  redisContext* c_ = nullptr;
  // Holds the latest reply so callers never free one themselves; it is replaced on every Run.
  std::unique_ptr<redisReply, TFree> last_;
};

// Waits, bounded, for `done`; false on time-out.
template <class F>
bool WaitFor(int ms, F done) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    if (done()) return true;
    QThread::msleep(50);
  }
  return done();
}

// Each test gets its own temporary directory, a Redis on a port picked at construction, a
// simulator on a port it picks itself, and db_ as its client of that Redis.
class SmppGw : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    StartRedis(false);
    sim_ = StartSim("sim", sim_port_);
    ASSERT_GT(sim_port_, 0);
  }
  // A simulator logging its submits to <name>.submits; sets `port`.
  std::unique_ptr<TChild> StartSim(const QString& name, int& port) {
    auto sim = std::make_unique<TChild>(
        SMSCSIM_EXE,
        QStringList{"--port", "0", "--quiet", "--receipt-delay", "20",
                    "--submit-log",
                    Path(name == "sim" ? "submits.log" : name + ".submits")},
        Path(name + ".out"));
    port = 0;
    WaitFor(5000, [&] {
      QFile f(Path(name + ".out"));
      if (!f.open(QIODevice::ReadOnly)) return false;
      const QString line = QString::fromLatin1(f.readLine()).trimmed();
      // section(':', -1) takes the text after the last colon. A line that is not yet the listening
      // line still sets `port`, but the wait goes on until the prefix matches.
      port = line.section(':', -1).toInt();
      return line.startsWith("listening on 127.0.0.1:");
    });
    return sim;
  }
  QString Path(const QString& name) const { return dir_.filePath(name); }
  // The port is chosen once and reused, so a restarted server comes back where db_ and the
  // gateways already point. `--save ""` turns off snapshots: durable mode then rests on the
  // append-only file fsynced on every write, and non-durable mode keeps data only in memory.
  void StartRedis(bool durable, const QStringList& extra = {}) {
    if (redis_port_ == 0) redis_port_ = FreePort();
    QStringList args{"--port", QString::number(redis_port_),
                     "--bind", "127.0.0.1",
                     "--dir",  dir_.path(),
                     "--save", ""};
    args << extra;
    if (durable)
      args << "--appendonly"
           << "yes"
           << "--appendfsync"
           << "always";
    else
      args << "--appendonly"
           << "no";
    // The new child starts before the old TChild is released, so callers stop or reset the old
    // server first; otherwise the port is still taken.
    redis_ =
        std::make_unique<TChild>(REDIS_SERVER_EXE, args, Path("redis.out"));
    // The PING goes through db_, which reconnects by itself. A STATUS reply shows the server is
    // actually answering commands, not just accepting connections.
    ASSERT_TRUE(WaitFor(5000, [&] {
      const redisReply* r = db_.Run({"PING"});
      return r != nullptr && r->type == REDIS_REPLY_STATUS;
    }));
  }
  // stdout goes to a file named after the gateway and stderr to <name>.err, which Log, Bound and
  // TearDown read. Every gateway is recorded in gateways_, so a failing test prints its stderr.
  // The remaining arguments follow the options shown and can add to them.
  std::unique_ptr<TChild> Gateway(const std::string& name, int window, int rate,
                                  int claim_ms = 1500,
                                  const QStringList& extra = {},
                                  const std::map<QString, QString>& env = {}) {
    QStringList args{
        "--redis",         QString("127.0.0.1:%1").arg(redis_port_),
        "--name",          QString::fromStdString(name),
        "--smsc",          QString("127.0.0.1:%1").arg(sim_port_),
        "--system-id",     "gw",
        "--account-name",  "sim",
        "--window",        QString::number(window),
        "--max-rate",      QString::number(rate),
        "--claim-idle-ms", QString::number(claim_ms)};
    args << extra;
    gateways_.push_back(name);
    return std::make_unique<TChild>(SMPPGW_EXE, args,
                                    Path(QString::fromStdString(name)), env);
  }
  // What a gateway has written to stderr so far.
  QByteArray Log(const std::string& name) {
    QFile f(Path(QString::fromStdString(name) + ".err"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  // Looks for "<link> bound" in the log, for example "receiver bound" when link is "receiver".
  bool Bound(const std::string& name, const char* link = "transmitter") {
    return Log(name).contains(QByteArray(link) + " bound");
  }
  // How many times the SMSC accepted each text.
  std::map<std::string, int> Submitted(const QString& log = "submits.log") {
    std::map<std::string, int> seen;
    QFile f(Path(log));
    if (!f.open(QIODevice::ReadOnly)) return seen;
    while (!f.atEnd()) {
      const QList<QByteArray> cols = f.readLine().trimmed().split('\t');
      if (cols.size() == 3) ++seen[cols[2].toStdString()];
    }
    return seen;
  }
  // Every request t-1..t-n has exactly one result; returns them by id.
  std::map<std::string, TFields> OneResultEach(int n) {
    std::map<std::string, TFields> by_id;
    for (const TFields& r : db_.Range("{smppgw}:result")) {
      const std::string id = r.at("id");
      EXPECT_FALSE(by_id.contains(id)) << "two results for " << id;
      by_id[id] = r;
    }
    for (int i = 1; i <= n; ++i)
      EXPECT_TRUE(by_id.contains("t-" + std::to_string(i)))
          << "no result for t-" << i;
    EXPECT_EQ(by_id.size(), static_cast<size_t>(n));
    return by_id;
  }
  // Only a request reported as unknown may have reached the SMSC twice;
  // an accepted one reached it.
  void NoBlindResubmit(const std::map<std::string, TFields>& results, int n) {
    const auto seen = Submitted();
    for (int i = 1; i <= n; ++i) {
      const std::string id = "t-" + std::to_string(i);
      const auto it = seen.find("tm" + std::to_string(i));
      const int times = it == seen.end() ? 0 : it->second;
      const auto r = results.find(id);
      if (r == results.end()) continue;
      const std::string& outcome = r->second.at("outcome");
      if (outcome != "unknown") {
        EXPECT_LE(times, 1) << id << " sent twice";
      }
      if (outcome == "accepted") {
        EXPECT_EQ(times, 1) << id;
      }
    }
  }

  QTemporaryDir dir_;
  int redis_port_ = 0;
  int sim_port_ = 0;
  // Connects to redis_port_; it is built in the constructor below, after the port has been chosen.
  TRedis db_{0};
  std::unique_ptr<TChild> redis_;
  std::unique_ptr<TChild> sim_;
  // Names of the gateways whose stderr TearDown prints when a test fails.
  std::vector<std::string> gateways_;

  // The gateways' own words, for a failure's report.
  void TearDown() override {
    // Only failing tests print, and only the last 3000 bytes of each gateway's stderr.
    if (!HasFailure()) return;
    for (const auto& g : gateways_) {
      QFile f(Path(QString::fromStdString(g) + ".err"));
      if (f.open(QIODevice::ReadOnly))
        std::printf("--- %s\n%s\n", g.c_str(),
                    f.readAll().right(3000).constData());
    }
  }

 public:
  // redis_port_ is declared before db_, so its default 0 is set first and this assignment then
  // overwrites it. db_ and StartRedis therefore agree on the port. With the declarations in the
  // other order, the default would reset it to 0 afterwards.
  SmppGw() : db_(redis_port_ = FreePort()) {}
};

TEST_F(SmppGw, ThreeGatewaysOneKilledEveryRequestEndsOnceAndReceiptsMatch) {
  const int n = Requests(10000);
  ASSERT_TRUE(db_.Produce(n));
  // The simulator sends every receipt to the oldest receiver session of the
  // account: g0's, bound before the others connect. The one killed is
  // another, so no receipt dies with it.
  auto g0 = Gateway("g0", 20, 1500);
  ASSERT_TRUE(
      WaitFor(5000, [&] { return Bound("g0") && Bound("g0", "receiver"); }));
  // g1 and g2 start only after g0's receiver is bound, so g0's is the oldest receiver session.
  auto g1 = Gateway("g1", 20, 1500);
  auto g2 = Gateway("g2", 20, 1500);
  // Waiting for a third of the results places the kill in the middle of the run rather than before
  // or after it.
  ASSERT_TRUE(WaitFor(30000, [&] {
    return db_.Integer({"XLEN", "{smppgw}:result"}) >= n / 3;
  }));
  // Killed while it holds work, so that some of it is in doubt.
  WaitFor(10000, [&] { return db_.PendingOf("g2:") > 0; });
  g2->Kill();
  // Pending reaching 0 means g0 or g1 claimed what g2 held once it had been idle longer than the
  // 1500 ms claim time.
  ASSERT_TRUE(WaitFor(40000,
                      [&] {
                        return db_.Integer({"XLEN", "{smppgw}:result"}) >= n &&
                               db_.Pending() == 0;
                      }))
      << db_.Integer({"XLEN", "{smppgw}:result"}) << " results, "
      << db_.Pending() << " pending";

  const auto results = OneResultEach(n);
  std::map<std::string, std::string> accepted;  // message id -> request id
  int unknown = 0;
  for (const auto& [id, r] : results) {
    const std::string& outcome = r.at("outcome");
    EXPECT_TRUE(outcome == "accepted" || outcome == "unknown" ||
                outcome == "timed-out")
        << id << " " << outcome;
    // The key is the whole message_ids string; receipts name a single message id, so the lookup
    // below matches when that string is one id.
    if (outcome == "accepted") accepted[r.at("message_ids")] = id;
    // Every outcome other than accepted is counted here, timed-out included.
    if (outcome != "accepted") ++unknown;
  }
  std::printf("%d of %d requests ended in doubt after the kill\n", unknown, n);
  // What the kill catches in flight depends on the moment: on a busy
  // machine it may be nothing, and then there is nothing in doubt.
  EXPECT_LT(unknown, 100);  // the killed gateway's window, at most
  NoBlindResubmit(results, n);

  // At least one receipt per accepted request must arrive before they are checked.
  ASSERT_TRUE(WaitFor(15000, [&] {
    return db_.Integer({"XLEN", "{smppgw}:receipt"}) >=
           static_cast<long long>(accepted.size());
  }));
  std::set<std::string> receipted;
  int unmatched = 0;
  // Each matched receipt must name the request whose message id it carries, and no message id may
  // appear twice. Receipts marked unmatched, or whose message id was not accepted, are counted
  // instead.
  for (const TFields& r : db_.Range("{smppgw}:receipt")) {
    if (r.at("matched") != "1") {
      ++unmatched;
      continue;
    }
    const auto it = accepted.find(r.at("message_id"));
    if (it == accepted.end()) {
      ++unmatched;
      continue;
    }
    EXPECT_EQ(r.at("id"), it->second);
    EXPECT_TRUE(receipted.insert(r.at("message_id")).second)
        << "two receipts for " << r.at("message_id");
  }
  // Together with the uniqueness check, this means every accepted request got exactly one receipt.
  EXPECT_EQ(receipted.size(), accepted.size());
  // Receipts of what the killed gateway sent but never recorded.
  EXPECT_LE(unmatched, unknown);

  // g2 is already dead; the survivors must stop gracefully with 0, leaving nothing pending.
  EXPECT_EQ(g0->Term(20000), 0);
  EXPECT_EQ(g1->Term(20000), 0);
  EXPECT_EQ(db_.Pending(), 0);
}

TEST_F(SmppGw, RedisRestartedMidRunLosesNothingAcknowledged) {
  // Durable, as a Redis that must keep acked work across restarts is.
  redis_.reset();
  StartRedis(true);
  const int n = Requests(3000);
  ASSERT_TRUE(db_.Produce(n));
  auto g0 = Gateway("g0", 10, 400);
  auto g1 = Gateway("g1", 10, 400);
  ASSERT_TRUE(WaitFor(30000, [&] {
    return db_.Integer({"XLEN", "{smppgw}:result"}) >= n / 4;
  }));
  // Closing db_ first means its next Run reconnects to the restarted server, not to a dead socket.
  db_.Close();
  // Exit 0 on SIGTERM means Redis shut down cleanly after the append-only file was written.
  EXPECT_EQ(redis_->Term(10000), 0);
  QThread::msleep(1500);  // the gateways go on sending meanwhile
  // Same port and directory, so the append-only file restores the streams and the consumer group's
  // pending entries.
  StartRedis(true);
  ASSERT_TRUE(WaitFor(40000,
                      [&] {
                        return db_.Integer({"XLEN", "{smppgw}:result"}) >= n &&
                               db_.Pending() == 0;
                      }))
      << db_.Integer({"XLEN", "{smppgw}:result"}) << " results, "
      << db_.Pending() << " pending";
  const auto results = OneResultEach(n);
  NoBlindResubmit(results, n);
  EXPECT_EQ(g0->Term(20000), 0);
  EXPECT_EQ(g1->Term(20000), 0);
}

TEST_F(SmppGw, SigtermHandsBackWhatNeverLeftAndAnotherFinishesIt) {
  const int n = std::min(400, Requests(400));
  ASSERT_TRUE(db_.Produce(n));
  // Slow, so that most of what it holds is still waiting at the signal.
  auto slow = Gateway("slow", 50, 100, 1000);
  ASSERT_TRUE(WaitFor(20000, [&] {
    return db_.Integer({"XLEN", "{smppgw}:result"}) >= 50;
  }));
  EXPECT_EQ(slow->Term(20000), 0);
  // Fewer results than requests shows the stop came mid-run, so `next` must finish what `slow`
  // handed back.
  const long long done = db_.Integer({"XLEN", "{smppgw}:result"});
  EXPECT_LT(done, n);
  auto next = Gateway("next", 20, 2000, 1000);
  ASSERT_TRUE(WaitFor(30000, [&] {
    return db_.Integer({"XLEN", "{smppgw}:result"}) >= n && db_.Pending() == 0;
  }));
  const auto results = OneResultEach(n);
  // A clean stop leaves nothing in doubt: all accepted, each sent once.
  for (const auto& [id, r] : results) {
    EXPECT_EQ(r.at("outcome"), "accepted") << id;
  }
  // Each text must appear in the SMSC log exactly once; count() guards at(), which would throw for
  // a text never submitted.
  const auto seen = Submitted();
  for (int i = 1; i <= n; ++i)
    EXPECT_EQ(seen.count("tm" + std::to_string(i))
                  ? seen.at("tm" + std::to_string(i))
                  : 0,
              1);
  EXPECT_EQ(next->Term(20000), 0);
}

TEST_F(SmppGw, ClaimerAsksTheSmscAboutWhatADeadGatewayHadSent) {
  const int n = 6;
  ASSERT_TRUE(db_.Produce(n));
  // One part in flight at a time; the gateway dies once the SMSC's id for
  // the first request is recorded, before that request's result.
  auto dead =
      Gateway("dead", 1, 0, 1000, {}, {{"SMPPGW_TEST_EXIT_AFTER_RECORD", "1"}});
  ASSERT_TRUE(dead->proc().waitForFinished(15000));
  EXPECT_EQ(dead->proc().exitCode(), 3);
  // Neither result nor acknowledgement was written, so the entries stay pending for another
  // gateway to claim.
  EXPECT_EQ(db_.Integer({"XLEN", "{smppgw}:result"}), 0);
  ASSERT_EQ(Submitted()["tm1"], 1);

  // `next` claims the dead gateway's entries once they have been idle for 1000 ms.
  auto next = Gateway("next", 10, 0, 1000);
  ASSERT_TRUE(WaitFor(30000, [&] {
    return db_.Integer({"XLEN", "{smppgw}:result"}) >= n && db_.Pending() == 0;
  }));
  const auto results = OneResultEach(n);
  // t-1 is resolved by asking the SMSC about the recorded id, not by sending it again, which the
  // detail naming query_sm shows.
  const TFields& first = results.at("t-1");
  EXPECT_EQ(first.at("outcome"), "accepted");
  EXPECT_FALSE(first.at("message_ids").empty());
  // The simulator counts it delivered once its receipt was due (20 ms).
  EXPECT_EQ(first.at("state"), "DELIVRD");
  EXPECT_NE(first.at("detail").find("query_sm"), std::string::npos);
  // The second (the gateway held two) may have left before the exit or
  // not; either way it was not sent again. The rest were never touched.
  for (int i = 3; i <= n; ++i)
    EXPECT_EQ(results.at("t-" + std::to_string(i)).at("outcome"), "accepted");
  const auto seen = Submitted();
  EXPECT_EQ(seen.at("tm1"), 1);  // asked about, not sent again
  EXPECT_LE(seen.count("tm2") ? seen.at("tm2") : 0, 1);
  NoBlindResubmit(results, n);
  // The key named from the result's entry field must be gone once the result is written.
  EXPECT_EQ(db_.Integer({"EXISTS", "{smppgw}:ids:" + first.at("entry")}), 0);
  EXPECT_EQ(next->Term(20000), 0);
}

TEST_F(SmppGw, StreamsStayNearTheirCapAndAckedRequestsAreTrimmed) {
  // Small stream nodes, so that MAXLEN ~ trims close to the cap.
  redis_.reset();
  // With at most 10 entries per stream node, approximate MAXLEN trimming removes whole nodes near
  // the cap, hence the bound of cap to cap + 10 below.
  StartRedis(false, {"--stream-node-max-entries", "10"});
  const int n = std::min(600, Requests(600));
  const int cap = 50;
  ASSERT_TRUE(db_.Produce(n));
  auto g = Gateway("g", 20, 0, 1000, {"--stream-maxlen", QString::number(cap)});
  ASSERT_TRUE(WaitFor(
      30000,
      [&] {
        // entries-added counts every XADD ever made, unlike XLEN, which trimming lowers, so it
        // proves all n results and receipts were written.
        return db_.StreamInfo("{smppgw}:result", "entries-added") >= n &&
               db_.StreamInfo("{smppgw}:receipt", "entries-added") >= n &&
               db_.Pending() == 0;
      }))
      << db_.StreamInfo("{smppgw}:result", "entries-added") << " results";
  // Every request acknowledged: the next trim takes them all.
  EXPECT_TRUE(WaitFor(5000, [&] {
    return db_.Integer({"XLEN", "{smppgw}:submit"}) == 0;
  })) << db_.Integer({"XLEN", "{smppgw}:submit"});
  // Both output streams must be trimmed near 50 but not below it.
  for (const char* key : {"{smppgw}:result", "{smppgw}:receipt"}) {
    const long long len = db_.Integer({"XLEN", key});
    EXPECT_GE(len, cap) << key;
    EXPECT_LE(len, cap + 10) << key;
  }
  EXPECT_EQ(g->Term(20000), 0);
}

TEST_F(SmppGw, PasswordAndSentinelFindThePrimaryAgainAfterItMoves) {
  const std::string password = "gw-secret-7f3a";
  // Writes redis-<port>.conf with requirepass set and starts the server with that file as its only
  // argument. The test keeps the returned child alive.
  auto StartPrimary = [&](int port) {
    QFile conf(Path(QString("redis-%1.conf").arg(port)));
    EXPECT_TRUE(conf.open(QIODevice::WriteOnly));
    conf.write(QString("port %1\nbind 127.0.0.1\nsave \"\"\nappendonly no\n"
                       "dir %2\nrequirepass %3\n")
                   .arg(port)
                   .arg(dir_.path(), QString::fromStdString(password))
                   .toUtf8());
    conf.close();
    return std::make_unique<TChild>(REDIS_SERVER_EXE,
                                    QStringList{conf.fileName()},
                                    Path(QString("redis-%1.out").arg(port)));
  };
  redis_.reset();
  const int first_port = redis_port_;
  redis_ = StartPrimary(first_port);
  // Both db and db2 send AUTH on connect; the fixture's db_ has no password and is not used here.
  TRedis db(first_port, password);
  ASSERT_TRUE(WaitFor(5000, [&] { return db.Run({"PING"}) != nullptr; }));
  const int sentinel_port = FreePort();
  {
    QFile conf(Path("sentinel.conf"));
    ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
    // A quorum of 1 lets this single Sentinel report the primary on its own.
    conf.write(QString("port %1\nbind 127.0.0.1\ndir %2\n"
                       "sentinel monitor gwm 127.0.0.1 %3 1\n"
                       "sentinel auth-pass gwm %4\n")
                   .arg(sentinel_port)
                   .arg(dir_.path())
                   .arg(first_port)
                   .arg(QString::fromStdString(password))
                   .toUtf8());
  }
  TChild sentinel(REDIS_SERVER_EXE, {Path("sentinel.conf"), "--sentinel"},
                  Path("sentinel.out"));
  TRedis sdb(sentinel_port);
  // The Sentinel is ready once it answers get-master-addr-by-name with an address array.
  ASSERT_TRUE(WaitFor(5000, [&] {
    const redisReply* r =
        sdb.Run({"SENTINEL", "get-master-addr-by-name", "gwm"});
    return r != nullptr && r->type == REDIS_REPLY_ARRAY;
  }));

  const QStringList via{"--sentinel",
                        QString("127.0.0.1:%1").arg(sentinel_port),
                        "--sentinel-master", "gwm"};
  // "wrong" is given a wrong password, so it must be refused by AUTH and never reach "redis
  // commands up".
  auto wrong =
      Gateway("wrong", 10, 0, 1000, via, {{"SMPPGW_REDIS_PASSWORD", "not-it"}});
  auto g =
      Gateway("g", 10, 0, 1000, via,
              {{"SMPPGW_REDIS_PASSWORD", QString::fromStdString(password)}});
  auto Results = [](TRedis& r) {
    return r.Integer({"XLEN", "{smppgw}:result"});
  };
  // These requests carry no registered_delivery and all go to 4600.
  auto Produce = [](TRedis& r, int from, int to) {
    for (int i = from; i <= to; ++i)
      r.Run({"XADD", "{smppgw}:submit", "*", "id", "t-" + std::to_string(i),
             "from", "1234", "to", "4600", "text", "tm" + std::to_string(i)});
  };
  Produce(db, 1, 20);
  ASSERT_TRUE(WaitFor(20000, [&] { return Results(db) >= 20; }));

  // The primary moves to another port; the Sentinel is told, as after a
  // failover. The gateway loses its link and asks again.
  const int second_port = FreePort();
  auto second = StartPrimary(second_port);
  TRedis db2(second_port, password);
  ASSERT_TRUE(WaitFor(5000, [&] { return db2.Run({"PING"}) != nullptr; }));
  // Instead of a real failover, the Sentinel is made to monitor the new primary. REMOVE forgets
  // the master along with its settings, so auth-pass is set again.
  sdb.Run({"SENTINEL", "REMOVE", "gwm"});
  sdb.Run({"SENTINEL", "MONITOR", "gwm", "127.0.0.1",
           std::to_string(second_port), "1"});
  sdb.Run({"SENTINEL", "SET", "gwm", "auth-pass", password});
  // Stopping the old primary breaks the gateway's link, so it must ask the Sentinel again.
  db.Close();
  EXPECT_EQ(redis_->Term(10000), 0);
  Produce(db2, 21, 40);
  // The second primary starts empty, so 20 results there are exactly those of requests 21..40.
  ASSERT_TRUE(WaitFor(30000, [&] { return Results(db2) >= 20; }))
      << Log("g").toStdString();
  for (const TFields& r : db2.Range("{smppgw}:result"))
    EXPECT_EQ(r.at("outcome"), "accepted");

  // Either log may report the new address. Neither password may appear in any log.
  const QByteArray log = Log("g") + Log("wrong");
  EXPECT_TRUE(log.contains(
      QString("primary gwm is at 127.0.0.1:%1").arg(second_port).toUtf8()));
  EXPECT_TRUE(Log("wrong").contains("AUTH refused"));
  EXPECT_FALSE(Log("wrong").contains("redis commands up"));
  EXPECT_FALSE(log.contains(QByteArray::fromStdString(password)));
  EXPECT_FALSE(log.contains("not-it"));
  EXPECT_EQ(g->Term(20000), 0);
}

TEST_F(SmppGw, TwoAccountsOneOfThemTransceiverShareTheRequests) {
  // A second simulator serves account b, writing to other.submits.
  int other_port = 0;
  auto other = StartSim("other", other_port);
  ASSERT_GT(other_port, 0);
  QFile conf(Path("gw.json"));
  ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
  conf.write(QString(R"({"redis": "127.0.0.1:%1", "name": "two",
    "claim_idle_ms": 1000, "accounts": [
     {"name": "a", "port": %2, "system_id": "gw", "window": 5, "max_rate": 200},
     {"name": "b", "port": %3, "system_id": "gw", "window": 5, "max_rate": 200,
      "bind_mode": "transceiver"}]})")
                 .arg(redis_port_)
                 .arg(sim_port_)
                 .arg(other_port)
                 .toUtf8());
  conf.close();
  const int n = std::min(300, Requests(300));
  ASSERT_TRUE(db_.Produce(n));
  // The gateway is started directly from a config file, so it is registered by hand for TearDown's
  // report.
  gateways_.push_back("two");
  TChild gw(SMPPGW_EXE, {"--config", conf.fileName()}, Path("two"));
  ASSERT_TRUE(WaitFor(30000, [&] {
    return db_.Integer({"XLEN", "{smppgw}:result"}) >= n && db_.Pending() == 0;
  }));
  const auto results = OneResultEach(n);
  std::map<std::string, int> by_account;
  for (const auto& [id, r] : results) {
    EXPECT_EQ(r.at("outcome"), "accepted") << id;
    ++by_account[r.at("account")];
  }
  // The least busy bound account takes the next request.
  EXPECT_GT(by_account["a"], n / 4);
  EXPECT_GT(by_account["b"], n / 4);
  // Across both SMSC logs, every text must have been sent exactly once.
  const auto a = Submitted(), b = Submitted("other.submits");
  for (int i = 1; i <= n; ++i) {
    const std::string text = "tm" + std::to_string(i);
    EXPECT_EQ(
        (a.count(text) ? a.at(text) : 0) + (b.count(text) ? b.at(text) : 0), 1)
        << text;
  }
  // Receipts of both: on the pair's receiver and on the transceiver.
  ASSERT_TRUE(WaitFor(15000, [&] {
    return db_.Integer({"XLEN", "{smppgw}:receipt"}) >= n;
  }));
  std::map<std::string, int> receipts;
  for (const TFields& r : db_.Range("{smppgw}:receipt")) {
    EXPECT_EQ(r.at("matched"), "1");
    ++receipts[r.at("account")];
  }
  // Each account must report as many receipts as the requests it accepted.
  EXPECT_EQ(receipts["a"], by_account["a"]);
  EXPECT_EQ(receipts["b"], by_account["b"]);
  EXPECT_EQ(gw.Term(20000), 0);
}

TEST_F(SmppGw, AReceiptOrMessageSentTwiceIsWrittenOnce) {
  using smpp::test::FakeSmsc;
  FakeSmsc smsc;
  smsc.answer_binds = true;
  ASSERT_TRUE(smsc.Listen());
  int answered = 0;  // deliver_sm_resp
  // Every submit_sm is answered with message id F00D, NUL-terminated, so t-1 is accepted under
  // that id. deliver_sm_resp answers are counted.
  smsc.OnPdu = [&](FakeSmsc::Connection& c, const QByteArray& pdu) {
    if (smpp::test::CommandId(pdu) == 0x00000004)  // submit_sm
      smsc.Send(c, smpp::test::Pdu(0x80000004, 0, smpp::test::Sequence(pdu),
                                   QByteArray("F00D\0", 5)));
    if (smpp::test::CommandId(pdu) == 0x80000005) ++answered;
  };
  // sim_port_ is replaced before Gateway reads it, so the gateway binds to this fake SMSC.
  sim_port_ = smsc.Port();
  ASSERT_TRUE(db_.Produce(1));
  auto g = Gateway("g", 5, 0);
  // WaitUntil from wait.h, not WaitFor: the fake SMSC needs the event loop to run while waiting.
  ASSERT_TRUE(smpp::test::WaitUntil(
      [&] {
        return db_.Integer({"XLEN", "{smppgw}:result"}) == 1;
      },
      15000));
  FakeSmsc::Connection* rx = smsc.ByBind(0x00000001);  // bind_receiver
  ASSERT_NE(rx, nullptr);
  // The SMSC sends again what it thinks went unanswered: the receipt under
  // a new sequence number, the message under its own.
  const QByteArray receipt =
      smpp::test::Deliver(4,
                          "id:F00D sub:001 dlvrd:001 submit date:2512171200 "
                          "done date:2512171201 stat:DELIVRD err:000 text:tm1",
                          "46001", "1234")
          .b;
  const QByteArray mo = smpp::test::Deliver(0, "hello", "4711", "1234").b;
  // The same receipt under two sequence numbers must still be written only once.
  smsc.Send(*rx, smpp::test::Pdu(0x00000005, 0, 50, receipt));
  smsc.Send(*rx, smpp::test::Pdu(0x00000005, 0, 51, receipt));
  // The same MO under the same sequence is a repeat. The same words under sequence 61 are a new
  // message, so the mo stream must hold 2.
  smsc.Send(*rx, smpp::test::Pdu(0x00000005, 0, 60, mo));
  smsc.Send(*rx, smpp::test::Pdu(0x00000005, 0, 60, mo));
  // The same words again later are another message.
  smsc.Send(*rx, smpp::test::Pdu(0x00000005, 0, 61, mo));
  // All five PDUs, duplicates included, must be answered.
  ASSERT_TRUE(smpp::test::WaitUntil([&] { return answered == 5; }, 10000));
  ASSERT_TRUE(smpp::test::WaitUntil(
      [&] {
        return db_.Integer({"XLEN", "{smppgw}:receipt"}) >= 1 &&
               db_.Integer({"XLEN", "{smppgw}:mo"}) >= 2;
      },
      10000));
  // Gives a late duplicate write time to show up before the streams are counted.
  smpp::test::Pump(500);
  const auto receipts = db_.Range("{smppgw}:receipt");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].at("id"), "t-1");
  EXPECT_EQ(receipts[0].at("stat"), "DELIVRD");
  EXPECT_EQ(db_.Integer({"XLEN", "{smppgw}:mo"}), 2);
  EXPECT_EQ(g->Term(20000), 0);
}

TEST_F(SmppGw, BadRequestsAreRefusedNamingTheFieldAndNothingIsSent) {
  // Window 1: more bad requests than twice the window must not stall it.
  struct Row {
    const char* id;
    std::vector<std::string> fields;
    const char* outcome;
    const char* detail;
  };
  const std::vector<Row> rows = {
      {"blank", {"to", "4600, ", "text", "x1"}, "refused", "to: an empty"},
      {"trailing", {"to", "4600,", "text", "x2"}, "refused", "to: an empty"},
      {"comma", {"to", ",", "text", "x3"}, "refused", "to: an empty"},
      {"letters", {"to", "46ab", "text", "x4"}, "refused", "to: \"46ab\""},
      {"twice", {"to", "4600,4600", "text", "x5"}, "refused", "given twice"},
      {"klingon",
       {"to", "4600", "text", "x6", "encoding", "klingon"},
       "refused",
       "encoding: \"klingon\""},
      {"upper",
       {"to", "4600", "text", "x7", "encoding", "UCS2"},
       "refused",
       "encoding: \"UCS2\""},
      {"split",
       {"to", "4600", "text", "x8", "split", "nosuch"},
       "refused",
       "split: \"nosuch\""},
      {"receipt",
       {"to", "4600", "text", "x9", "registered_delivery", "abc"},
       "refused",
       "registered_delivery"},
      {"notext", {"to", "4600"}, "refused", "text: missing"},
      {"nofrom",
       {"to", "4600", "text", "x10", "from", ""},
       "refused",
       "from: empty"},
      {"expired",
       {"to", "4600", "text", "x11", "expires", "1000000000"},
       "expired",
       "not sent"},
      {"good", {"to", " 4600 ,4601", "text", "ok"}, "accepted", ""},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args{
        "XADD", "{smppgw}:submit", "*", "id", row.id, "from", "1234"};
    // Fields are appended in pairs. A row that sets "from" first removes the default pair at
    // indices 5 and 6, so "nofrom" ends up with from "" and no second from.
    for (std::size_t i = 0; i + 1 < row.fields.size(); i += 2) {
      if (row.fields[i] == "from")
        args.erase(args.begin() + 5, args.begin() + 7);
      args.push_back(row.fields[i]);
      args.push_back(row.fields[i + 1]);
    }
    ASSERT_NE(db_.Run(args), nullptr);
  }
  // Window 1: thirteen requests, twelve of them bad, must all pass through one slot.
  auto g = Gateway("g", 1, 0);
  ASSERT_TRUE(WaitFor(20000, [&] {
    return db_.Integer({"XLEN", "{smppgw}:result"}) >=
               static_cast<long long>(rows.size()) &&
           db_.Pending() == 0;
  })) << db_.Integer({"XLEN", "{smppgw}:result"});
  std::map<std::string, TFields> by_id;
  for (const TFields& r : db_.Range("{smppgw}:result")) by_id[r.at("id")] = r;
  ASSERT_EQ(by_id.size(), rows.size());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    const TFields& r = by_id[row.id];
    EXPECT_EQ(r.at("outcome"), row.outcome);
    // "good" has no expected detail. Every other row must name its problem and carry no message
    // ids.
    if (*row.detail != '\0') {
      EXPECT_NE(r.at("detail").find(row.detail), std::string::npos)
          << r.at("detail");
      EXPECT_EQ(r.at("message_ids"), "");
    }
  }
  // Only the good one reached the SMSC, to both destinations, trimmed.
  const auto seen = Submitted();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.begin()->first, "ok");
  EXPECT_EQ(seen.begin()->second, 2);
  EXPECT_EQ(g->Term(20000), 0);
}

// An SMSC that sends a receipt for every message it accepts and sends it
// again, as real ones do, until it is answered with status 0: one not
// answered when its receiver link closes, or answered with an error, goes
// to the next receiver. At each status-0 answer it checks the receipt is in
// Redis already.
class TReceiptSmsc {
 public:
  // The 20 ms timer calls Send, so receipts go out only while the event loop runs. The test
  // therefore waits with WaitUntil.
  explicit TReceiptSmsc(TRedis& db) : db_(db) {
    smsc_.answer_binds = true;
    smsc_.keep_history = false;
    smsc_.OnPdu = [this](smpp::test::FakeSmsc::Connection& c,
                         const QByteArray& pdu) { OnPdu(c, pdu); };
    tick_.setInterval(20);
    QObject::connect(&tick_, &QTimer::timeout, [this] { Send(); });
    tick_.start();
  }
  bool Listen() { return smsc_.Listen(); }
  int Port() const { return smsc_.Port(); }
  // One entry per message id issued, whether or not its receipt was answered.
  int Accepted() const { return static_cast<int>(receipts_.size()); }
  int Answered() const {
    int n = 0;
    for (const auto& [id, r] : receipts_) n += r.acked ? 1 : 0;
    return n;
  }
  // Counts sends of a receipt that already had a sequence, that is, repeats after a lost or
  // refused answer.
  int Resent() const { return resent_; }
  // Status-0 answers that came before the receipt was in Redis.
  const std::vector<std::string>& Early() const { return early_; }
  std::set<std::string> Ids() const {
    std::set<std::string> ids;
    for (const auto& [id, r] : receipts_) ids.insert(id);
    return ids;
  }

 private:
  // acked is set only by a status-0 answer. `on` is the link of the unanswered send; sequence is
  // the latest one used, and 0 means never sent.
  struct TReceipt {
    bool acked = false;
    smpp::test::FakeSmsc::Connection* on = nullptr;  // sent, unanswered
    uint32_t sequence = 0;
  };
  void OnPdu(smpp::test::FakeSmsc::Connection& c, const QByteArray& pdu) {
    using namespace smpp::test;
    const uint32_t id = CommandId(pdu);
    // enquire_link and 0x00000006 get a status-0 response of their own, so the gateway's links
    // stay up.
    if (id == 0x00000015)  // enquire_link
      smsc_.Send(c, Pdu(0x80000015, 0, Sequence(pdu)));
    if (id == 0x00000006) smsc_.Send(c, Pdu(0x80000006, 0, Sequence(pdu)));
    // Ids run M1, M2, ...; receipts_[mid] creates an unsent entry that the next tick sends.
    if (id == 0x00000004) {  // submit_sm
      const std::string mid = "M" + std::to_string(++next_);
      smsc_.Send(c, Pdu(0x80000004, 0, Sequence(pdu),
                        QByteArray::fromStdString(mid).append('\0')));
      receipts_[mid];
    }
    // An answer whose sequence is not in by_sequence_ is ignored.
    if (id == 0x80000005) {  // deliver_sm_resp
      const auto s = by_sequence_.find(Sequence(pdu));
      if (s == by_sequence_.end()) return;
      TReceipt& r = receipts_[s->second];
      r.on = nullptr;
      // Bytes 8..11 of an SMPP header hold command_status. Only 0 marks the receipt acked. Any
      // other status just clears `on`, so the next tick sends it again.
      if (pdu.size() >= 12 && pdu[8] == 0 && pdu[9] == 0 && pdu[10] == 0 &&
          pdu[11] == 0) {
        // Checks that the gateway's seen:receipt key for this id exists at the moment of the
        // answer; if not, the answer came early.
        if (db_.Integer({"EXISTS", "{smppgw}:seen:receipt:sim:" + s->second +
                                       ":DELIVRD"}) != 1)
          early_.push_back(s->second);
        r.acked = true;
      }
      by_sequence_.erase(s);
    }
  }
  // Sends only on the connection bound as receiver. A receipt is sent again when unacked and not
  // outstanding on an open link: M3 sent as 105 on a link that closes goes out again under the
  // next sequence and adds 1 to resent_.
  void Send() {
    using namespace smpp::test;
    FakeSmsc::Connection* rx = smsc_.ByBind(0x00000001);
    if (rx == nullptr || rx->closed) return;
    for (auto& [mid, r] : receipts_) {
      if (r.acked || (r.on != nullptr && !r.on->closed)) continue;
      if (r.sequence != 0) ++resent_;
      r.on = rx;
      r.sequence = ++sequence_;
      by_sequence_[r.sequence] = mid;
      const std::string text = "id:" + mid +
                               " sub:001 dlvrd:001 submit date:2512171200 "
                               "done date:2512171201 stat:DELIVRD err:000 "
                               "text:x";
      smsc_.Send(
          *rx,
          Pdu(0x00000005, 0, r.sequence,
              Deliver(4, QByteArray::fromStdString(text), "4600", "1234").b));
    }
  }
  TRedis& db_;
  smpp::test::FakeSmsc smsc_;
  QTimer tick_;
  int next_ = 0;
  // Starts at 100, so the first receipt goes out as 101, apart from the sequences used in the
  // tests.
  uint32_t sequence_ = 100;
  int resent_ = 0;
  std::map<std::string, TReceipt> receipts_;
  std::map<uint32_t, std::string> by_sequence_;
  std::vector<std::string> early_;
};

// SIGTERM without blocking the event loop the fake SMSC runs on.
int TermPumping(TChild& c, int ms) {
  // Same result codes as TChild::Term, but it waits with WaitUntil so the fake SMSC keeps
  // answering while the gateway drains.
  c.proc().terminate();
  if (!smpp::test::WaitUntil(
          [&] { return c.proc().state() == QProcess::NotRunning; }, ms))
    return -1;
  return c.proc().exitStatus() == QProcess::NormalExit ? c.proc().exitCode()
                                                       : -2;
}

TEST_F(SmppGw, NoReceiptIsAnsweredBeforeItIsWrittenOrLostByKillOrStop) {
  TReceiptSmsc smsc(db_);
  ASSERT_TRUE(smsc.Listen());
  sim_port_ = smsc.Port();
  const int n = 120;
  ASSERT_TRUE(db_.Produce(n));
  auto results = [&] { return db_.Integer({"XLEN", "{smppgw}:result"}); };
  using smpp::test::WaitUntil;
  auto g1 = Gateway("g1", 5, 40, 1500);
  // Some receipts have been answered, so g1 is mid-stream when it dies.
  ASSERT_TRUE(WaitUntil([&] { return smsc.Answered() >= 15; }, 30000));
  // Killed while Redis holds its writes: what it took in is unanswered.
  db_.Run({"CLIENT", "PAUSE", "500", "WRITE"});
  g1->Kill();
  auto g2 = Gateway("g2", 5, 40, 1500);
  ASSERT_TRUE(WaitUntil([&] { return results() >= n / 2; }, 40000));
  // Stopped mid-stream: it finishes and writes what it took in, exit 0.
  EXPECT_EQ(TermPumping(*g2, 30000), 0);
  // g3 runs at rate 200 to finish what is left.
  auto g3 = Gateway("g3", 5, 200, 1500);
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Every issued receipt must end answered with status 0, whatever link it first went to.
        return results() >= n && db_.Pending() == 0 &&
               smsc.Answered() == smsc.Accepted();
      },
      60000))
      << results() << " results, " << smsc.Answered() << " of "
      << smsc.Accepted() << " receipts answered";
  EXPECT_TRUE(smsc.Early().empty())
      << smsc.Early().size() << " answered before written, e.g. "
      << smsc.Early().front();
  std::printf("%d receipts sent again after the kill and the stop\n",
              smsc.Resent());
  // Every receipt the SMSC sent is in the stream once; a matched one
  // names the request its message id was given for.
  std::map<std::string, std::string> request_of;  // message id -> id
  int unknown = 0;
  for (const auto& [id, r] : OneResultEach(n)) {
    if (r.at("outcome") == "accepted") request_of[r.at("message_ids")] = id;
    if (r.at("outcome") != "accepted") ++unknown;
  }
  std::map<std::string, int> written;
  int unmatched = 0;
  for (const TFields& r : db_.Range("{smppgw}:receipt")) {
    // Counts writes per message id, matched or not, so a receipt written twice shows as 2.
    ++written[r.at("message_id")];
    if (r.at("matched") != "1") {
      ++unmatched;
      continue;
    }
    EXPECT_EQ(r.at("id"), request_of[r.at("message_id")]);
  }
  // Every id the SMSC issued is written exactly once, and the size check rules out ids it never
  // issued.
  for (const std::string& mid : smsc.Ids()) EXPECT_EQ(written[mid], 1) << mid;
  EXPECT_EQ(written.size(), smsc.Ids().size());
  // An unmatched receipt can only belong to a request that ended other than accepted.
  EXPECT_LE(unmatched, unknown);
  EXPECT_EQ(TermPumping(*g3, 30000), 0);
}

TEST_F(SmppGw, SigtermFinishesAHalfSentRequestOrSaysWhatLeft) {
  // Four parts, one a second; the stop comes after the first has left.
  // With 15 s to drain it is sent whole; with 1.5 s it is reported partly
  // sent, with the ids of the parts that left.
  struct Row {
    const char* drain_ms;
    const char* outcome;
  };
  const Row rows[] = {{"15000", "accepted"}, {"1500", "partly-sent"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.drain_ms);
    // Each row starts from an empty Redis, an empty submit log and a fresh simulator, so counts
    // begin at zero.
    db_.Run({"FLUSHALL"});
    QFile::remove(Path("submits.log"));
    sim_.reset();
    sim_ = StartSim("sim", sim_port_);
    // 600 characters that the test expects to leave as four parts.
    ASSERT_NE(db_.Run({"XADD", "{smppgw}:submit", "*", "id", "long", "from",
                       "1234", "to", "4600", "text", std::string(600, 'a')}),
              nullptr);
    const std::string name = std::string("g") + row.drain_ms;
    // Window 1 at rate 1 sends one part per second; --shutdown-ms sets the drain time the stop
    // gets.
    auto g = Gateway(name, 1, 1, 1000, {"--shutdown-ms", row.drain_ms});
    // Sums every count in the submit log, that is, all parts accepted by the SMSC.
    auto parts_seen = [&] {
      int sent = 0;
      for (const auto& [t, times] : Submitted()) sent += times;
      return sent;
    };
    ASSERT_TRUE(WaitFor(20000, [&] { return parts_seen() >= 1; }));
    EXPECT_EQ(g->Term(30000), 0);
    ASSERT_EQ(db_.Integer({"XLEN", "{smppgw}:result"}), 1);
    const TFields r = db_.Range("{smppgw}:result").front();
    const std::string& ids = r.at("message_ids");
    // "M1,M2" holds one comma and so gives 2; an empty string gives 0.
    const int count =
        ids.empty()
            ? 0
            : static_cast<int>(std::count(ids.begin(), ids.end(), ',')) + 1;
    EXPECT_EQ(r.at("outcome"), row.outcome) << r.at("detail");
    // The ids recorded must equal the parts the SMSC logged, neither more nor fewer.
    EXPECT_EQ(count, parts_seen());
    if (std::string(row.outcome) == "accepted") {
      EXPECT_EQ(count, 4);
    } else {
      EXPECT_GE(count, 1);
      EXPECT_LT(count, 4);
    }
    EXPECT_EQ(db_.Pending(), 0);
  }
}

TEST_F(SmppGw, WritesRedisRefusesAreKeptAndNothingGoesOutTwice) {
  const int n = std::min(200, Requests(200));
  ASSERT_TRUE(db_.Produce(n));
  // Short claims: its own requests look idle while Redis refuses writes.
  auto g = Gateway("g", 5, 100, 1000);
  ASSERT_TRUE(WaitFor(20000, [&] {
    return db_.Integer({"XLEN", "{smppgw}:result"}) >= n / 4;
  }));
  // Out of memory for 3 s: every write, results and markers alike, is
  // refused while submits are in flight.
  db_.Run({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
  db_.Run({"CONFIG", "SET", "maxmemory", "1"});
  QThread::msleep(3000);
  // 0 removes the limit, so the gateway's kept writes can succeed.
  db_.Run({"CONFIG", "SET", "maxmemory", "0"});
  ASSERT_TRUE(WaitFor(40000, [&] {
    return db_.Integer({"XLEN", "{smppgw}:result"}) >= n && db_.Pending() == 0;
  })) << db_.Integer({"XLEN", "{smppgw}:result"});
  EXPECT_TRUE(Log("g").contains("refused, kept to try again"));
  const auto results = OneResultEach(n);
  for (const auto& [id, r] : results)
    EXPECT_EQ(r.at("outcome"), "accepted") << id;
  const auto seen = Submitted();
  // Every text must be seen once, and nothing in the log may be seen twice.
  for (int i = 1; i <= n; ++i)
    EXPECT_EQ(seen.count("tm" + std::to_string(i)), 1u) << i;
  for (const auto& [text, times] : seen) EXPECT_EQ(times, 1) << text;
  EXPECT_EQ(g->Term(20000), 0);
}

// Three primaries of a Redis Cluster on loopback, each a TRedis; a command
// goes to the node that serves its key, following MOVED.
class TCluster {
 public:
  explicit TCluster(const QString& dir) : dir_(dir) {}
  // A port above 55535 is drawn again, up to 100 times, so port + 10000 stays within range. Each
  // node writes its own nodes-<port>.conf in dir_. Start returns false if a node does not answer
  // PING or if cluster creation fails.
  bool Start() {
    QStringList create{"--cluster", "create"};
    for (int i = 0; i < 3; ++i) {
      // A node also listens 10000 above its port.
      int port = FreePort();
      for (int tries = 0; tries < 100 && port > 55535; ++tries)
        port = FreePort();
      ports_.push_back(port);
      const QString p = QString::number(ports_.back());
      nodes_.push_back(std::make_unique<TChild>(
          REDIS_SERVER_EXE,
          QStringList{"--port", p, "--bind", "127.0.0.1", "--cluster-enabled",
                      "yes", "--cluster-config-file", "nodes-" + p + ".conf",
                      "--save", "", "--appendonly", "no", "--dir", dir_},
          dir_ + "/node-" + p + ".out"));
      dbs_.push_back(std::make_unique<TRedis>(ports_.back()));
      create << "127.0.0.1:" + p;
      if (!WaitFor(5000, [&] { return dbs_.back()->Run({"PING"}) != nullptr; }))
        return false;
    }
    // No replicas, so each of the three nodes is a primary; --cluster-yes skips redis-cli's
    // confirmation prompt.
    create << "--cluster-replicas"
           << "0"
           << "--cluster-yes";
    QProcess cli;
    cli.start(REDIS_CLI_EXE, create);
    if (!cli.waitForFinished(60000) || cli.exitCode() != 0) return false;
    // Start succeeds only once every node reports cluster_state:ok.
    return WaitFor(20000, [&] {
      for (auto& db : dbs_) {
        const redisReply* r = db->Run({"CLUSTER", "INFO"});
        if (r == nullptr || r->type != REDIS_REPLY_STRING ||
            std::string(r->str, r->len).find("cluster_state:ok") ==
                std::string::npos)
          return false;
      }
      return true;
    });
  }
  int Port(int i) const { return ports_[static_cast<std::size_t>(i)]; }
  // The node serving `key`'s slot.
  int NodeOf(const std::string& key) {
    // Any other node answers MOVED.
    for (int i = 0; i < 3; ++i) {
      const redisReply* m =
          dbs_[static_cast<std::size_t>(i)]->Run({"EXISTS", key});
      if (m != nullptr && m->type == REDIS_REPLY_INTEGER) return i;
    }
    return -1;
  }
  // Falls back to node 0 when NodeOf finds no owner.
  TRedis& On(const std::string& key) {
    const int i = NodeOf(key);
    return *dbs_[static_cast<std::size_t>(i < 0 ? 0 : i)];
  }
  std::string Id(int i) {
    const redisReply* r =
        dbs_[static_cast<std::size_t>(i)]->Run({"CLUSTER", "MYID"});
    // An empty string means the reply was missing or not a string.
    return r != nullptr && r->type == REDIS_REPLY_STRING ? r->str : "";
  }
  // Moves the slot of `key` to node `to`, keys and all, as a resharding
  // does: IMPORTING and MIGRATING, MIGRATE in batches, then the new owner
  // told to every node.
  bool Move(const std::string& key, int to) {
    const int from = NodeOf(key);
    if (from < 0 || from == to) return false;
    // KEYSLOT can be asked of any node; node 0 is used.
    const std::string slot =
        std::to_string(dbs_[0]->Integer({"CLUSTER", "KEYSLOT", key}));
    TRedis& src = *dbs_[static_cast<std::size_t>(from)];
    TRedis& dst = *dbs_[static_cast<std::size_t>(to)];
    dst.Run({"CLUSTER", "SETSLOT", slot, "IMPORTING", Id(from)});
    src.Run({"CLUSTER", "SETSLOT", slot, "MIGRATING", Id(to)});
    for (int round = 0; round < 1000; ++round) {
      const redisReply* r = src.Run({"CLUSTER", "GETKEYSINSLOT", slot, "20"});
      if (r == nullptr || r->type != REDIS_REPLY_ARRAY) return false;
      if (r->elements == 0) break;
      std::vector<std::string> args{
          "MIGRATE", "127.0.0.1", std::to_string(Port(to)), "", "0",
          "5000",    "KEYS"};
      for (size_t i = 0; i < r->elements; ++i)
        args.push_back(r->element[i]->str);
      src.Run(args);
      QThread::msleep(20);  // the gateways go on meanwhile
    }
    for (auto& db : dbs_) db->Run({"CLUSTER", "SETSLOT", slot, "NODE", Id(to)});
    return true;
  }
  TRedis& Db(int i) { return *dbs_[static_cast<std::size_t>(i)]; }

 private:
  QString dir_;
  std::vector<int> ports_;
  std::vector<std::unique_ptr<TChild>> nodes_;
  std::vector<std::unique_ptr<TRedis>> dbs_;
};

TEST_F(SmppGw, ThreeShardsOnAClusterOfThreeWithAGatewayKilledAndASlotMoved) {
  TCluster cluster(dir_.path());
  ASSERT_TRUE(cluster.Start());
  const int n = Requests(3000);
  // Each shard name is a hash tag, so its :submit, :result and :receipt keys share one slot and
  // one node.
  const std::string shards[] = {"{smppgw.0}", "{smppgw.1}", "{smppgw.2}"};
  // The producer's part: request i to shard i % 3, on the node of its slot.
  // A node that does not serve the slot answers MOVED; the right one takes
  // it.
  auto produce = [&](int from, int to) {
    for (int i = from; i <= to; ++i) {
      const std::string& s = shards[i % 3];
      for (int node = 0; node < 3; ++node) {
        const redisReply* r = cluster.Db(node).Run(
            {"XADD", s + ":submit", "*", "id", "t-" + std::to_string(i), "from",
             "1234", "to", "4600" + std::to_string(i), "text",
             "tm" + std::to_string(i), "registered_delivery", "1"});
        if (r != nullptr && r->type != REDIS_REPLY_ERROR) break;
      }
    }
  };
  produce(1, n / 2);
  const QStringList via{"--cluster", "--shards", "3"};
  auto gateway = [&](const std::string& name, int node) {
    QStringList args = via;
    args << "--redis" << QString("127.0.0.1:%1").arg(cluster.Port(node));
    // Window 20, rate 1500, claims after 1500 ms, joined to the cluster through the given node.
    return Gateway(name, 20, 1500, 1500, args);
  };
  auto g0 = gateway("g0", 0);
  ASSERT_TRUE(
      WaitFor(5000, [&] { return Bound("g0") && Bound("g0", "receiver"); }));
  auto g1 = gateway("g1", 1);
  auto g2 = gateway("g2", 2);
  // Integer gives -1 for a MOVED error, so only the owning node adds to the total.
  auto results = [&] {
    long long total = 0;
    for (const auto& s : shards)
      for (int node = 0; node < 3; ++node) {
        const long long len = cluster.Db(node).Integer({"XLEN", s + ":result"});
        if (len > 0) total += len;
      }
    return total;
  };
  ASSERT_TRUE(WaitFor(30000, [&] { return results() >= n / 6; }));
  // Shard 1's slot moves to the node that serves neither of the others'
  // slots while requests keep coming; then a gateway dies.
  const int busy = cluster.NodeOf(shards[1] + ":submit");
  int to = 0;
  while (to == busy || to == cluster.NodeOf(shards[0] + ":submit")) ++to;
  ASSERT_TRUE(cluster.Move(shards[1] + ":submit", to));
  // The second half is written after the move, so the producer must find the slot's new owner.
  produce(n / 2 + 1, n);
  g2->Kill();
  ASSERT_TRUE(WaitFor(60000, [&] { return results() >= n; }))
      << results() << " results";
  EXPECT_EQ(cluster.NodeOf(shards[1] + ":submit"), to);
  // At least one surviving gateway must have logged being redirected.
  EXPECT_TRUE(Log("g0").contains("MOVED") || Log("g1").contains("MOVED"));

  std::map<std::string, TFields> by_id;
  for (const auto& s : shards) {
    TRedis& db = cluster.On(s + ":result");
    for (const TFields& r : db.Range(s + ":result")) {
      EXPECT_FALSE(by_id.contains(r.at("id")))
          << "two results for " << r.at("id");
      by_id[r.at("id")] = r;
    }
  }
  EXPECT_EQ(by_id.size(), static_cast<std::size_t>(n));
  NoBlindResubmit(by_id, n);
  std::map<std::string, std::string> accepted;
  int unknown = 0;
  for (const auto& [id, r] : by_id) {
    if (r.at("outcome") == "accepted")
      accepted[r.at("message_ids")] = id;
    else
      ++unknown;
  }
  // As in the first test, fewer than 100 requests may end in doubt.
  EXPECT_LT(unknown, 100);
  // Receipts come on g0's receiver whatever the shard; each is written to
  // its request's shard.
  auto receipts = [&] {
    long long total = 0;
    for (const auto& s : shards)
      total += std::max(
          0LL, cluster.On(s + ":receipt").Integer({"XLEN", s + ":receipt"}));
    return total;
  };
  ASSERT_TRUE(WaitFor(20000, [&] {
    return receipts() >= static_cast<long long>(accepted.size());
  })) << receipts();
  std::set<std::string> matched;
  for (int k = 0; k < 3; ++k) {
    const std::string& s = shards[k];
    for (const TFields& r : cluster.On(s + ":receipt").Range(s + ":receipt")) {
      if (r.at("matched") != "1") continue;
      // A request another gateway claimed while its heartbeat could not
      // reach the moving slot ends "unknown"; its receipt still names it.
      const auto it = accepted.find(r.at("message_id"));
      const std::string id = it != accepted.end() ? it->second : std::string();
      if (it == accepted.end()) {
        ASSERT_TRUE(by_id.contains(r.at("id"))) << r.at("message_id");
        EXPECT_NE(by_id[r.at("id")]["outcome"], "accepted");
      } else {
        EXPECT_EQ(r.at("id"), id);
      }
      // The number in the id gives the shard: "t-7" yields 7, and 7 % 3 = 1 must be the shard it
      // was found in.
      EXPECT_EQ(std::stoi(r.at("id").substr(2)) % 3, k) << "written elsewhere";
      EXPECT_TRUE(matched.insert(r.at("message_id")).second);
    }
  }
  // Every accepted request must have a matched receipt.
  for (const auto& [mid, id] : accepted)
    EXPECT_TRUE(matched.contains(mid)) << "no receipt for " << id;
  EXPECT_EQ(g0->Term(20000), 0);
  EXPECT_EQ(g1->Term(20000), 0);
}

TEST_F(SmppGw, AnUnreachableRedisIsSaidAtOnceAndAtEachStep) {
  // Nothing listens on this port, so every connect fails.
  const int port = FreePort();
  QElapsedTimer started;
  started.start();
  auto g =
      Gateway("g", 5, 0, 1000, {"--redis", QString("127.0.0.1:%1").arg(port)});
  const QByteArray where =
      QString("unreachable at 127.0.0.1:%1").arg(port).toUtf8();
  ASSERT_TRUE(WaitFor(5000, [&] { return Log("g").contains(where); }));
  // The first failure must be logged within 3 s of start.
  EXPECT_LT(started.elapsed(), 3000);
  // Back-off steps, each said: 100, 200, 400, 800 ms ...
  ASSERT_TRUE(WaitFor(10000, [&] { return Log("g").count(where) >= 8; }))
      << Log("g").toStdString();
  // The log must show the wait reaching 800 ms.
  EXPECT_TRUE(Log("g").contains("next try in 800 ms"));
  EXPECT_EQ(g->Term(20000), 0);
}

TEST_F(SmppGw, TwoShardsOnOneAccountEachReceiptGoesToItsRequestsShard) {
  // g0 serves shard 0 and binds first: the simulator sends every receipt of
  // the account to its receiver, those of g1's shard 1 too.
  const QStringList two{"--shards", "2"};
  // `--serve 0` makes g0 handle shard 0 only; it binds first, so its receiver takes the account's
  // receipts.
  auto g0 = Gateway("g0", 10, 0, 1000, two + QStringList{"--serve", "0"});
  ASSERT_TRUE(WaitFor(5000, [&] { return Bound("g0", "receiver"); }));
  auto g1 = Gateway("g1", 10, 0, 1000, two + QStringList{"--serve", "1"});
  ASSERT_TRUE(WaitFor(5000, [&] { return Bound("g1", "receiver"); }));
  const int n = 40;
  // Request i goes to shard i % 2, so the odd ones belong to g1's shard 1.
  for (int i = 1; i <= n; ++i)
    db_.Run({"XADD", "{smppgw." + std::to_string(i % 2) + "}:submit", "*", "id",
             "t-" + std::to_string(i), "from", "1234", "to",
             "4600" + std::to_string(i), "text", "tm" + std::to_string(i)});
  for (int k = 0; k < 2; ++k) {
    const std::string tag = "{smppgw." + std::to_string(k) + "}";
    ASSERT_TRUE(WaitFor(20000, [&] {
      return db_.Integer({"XLEN", tag + ":receipt"}) >= n / 2;
    })) << tag;
    std::map<std::string, std::string> sent_by;
    for (const TFields& r : db_.Range(tag + ":result")) {
      EXPECT_EQ(r.at("outcome"), "accepted");
      // The gateway field of a result names the one that sent it, while that of a receipt names
      // the one whose receiver got it.
      EXPECT_EQ(r.at("gateway"), "g" + std::to_string(k));
      sent_by[r.at("message_ids")] = r.at("id");
    }
    EXPECT_EQ(sent_by.size(), static_cast<std::size_t>(n / 2));
    for (const TFields& r : db_.Range(tag + ":receipt")) {
      EXPECT_EQ(r.at("matched"), "1");
      EXPECT_EQ(r.at("id"), sent_by[r.at("message_id")]);
      EXPECT_EQ(r.at("gateway"), "g0");  // whose receiver got it
    }
  }
  EXPECT_EQ(g0->Term(20000), 0);
  EXPECT_EQ(g1->Term(20000), 0);
}

TEST_F(SmppGw, MetricsCountWhatTheGatewayDid) {
  const int port = FreePort();
  // Twenty good requests and one refused for its empty destination make 21 results and 20
  // receipts.
  ASSERT_TRUE(db_.Produce(20));
  ASSERT_NE(db_.Run({"XADD", "{smppgw}:submit", "*", "id", "bad", "from", "1",
                     "to", "4600,", "text", "x"}),
            nullptr);
  auto g = Gateway("g", 5, 0, 1000,
                   {"--metrics", QString("127.0.0.1:%1").arg(port)});
  ASSERT_TRUE(WaitFor(20000, [&] {
    return db_.Integer({"XLEN", "{smppgw}:result"}) >= 21 &&
           db_.Integer({"XLEN", "{smppgw}:receipt"}) >= 20;
  }));
  // A scrape, as Prometheus makes it.
  auto scrape = [&] {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    if (!s.waitForConnected(5000)) return QByteArray();
    s.write("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray all;
    while (s.waitForReadyRead(5000)) all += s.readAll();
    return all;
  };
  QByteArray text;
  ASSERT_TRUE(WaitFor(10000, [&] {
    text = scrape();
    // Scraped again until the receipt counter reaches 20, since counters may trail the streams.
    return text.contains("smppgw_receipts_total{matched=\"1\"} 20");
  })) << text.toStdString();
  EXPECT_TRUE(text.startsWith("HTTP/1.0 200 OK"));
  for (const char* line :
       {"smppgw_requests_read_total 21",
        "smppgw_results_total{outcome=\"accepted\"} 20",
        "smppgw_results_total{outcome=\"refused\"} 1",
        "smppgw_receipts_total{matched=\"0\"} 0", "smppgw_mo_total 0",
        "smppgw_parts_in_flight{account=\"sim\"} 0",
        "smppgw_bind_up{account=\"sim\",link=\"transmitter\"} 1",
        "smppgw_bind_up{account=\"sim\",link=\"receiver\"} 1",
        "smppgw_redis_reconnects_total{shard=\"{smppgw}\",link=\"commands\"} 0",
        "# TYPE smppgw_redis_round_trip_seconds summary"})
    EXPECT_TRUE(text.contains(line)) << line << "\n" << text.toStdString();
  EXPECT_EQ(g->Term(20000), 0);
}

TEST_F(SmppGw, ARequestSmppgwSendGaveUpOnIsNeverSentLater) {
  // No gateway runs: smppgw-send waits its second and gives up.
  QProcess send;
  // With --timeout 1, the tool gives up after a second because no gateway is running.
  send.start(
      SMPPGW_SEND_EXE,
      {"--redis", QString("127.0.0.1:%1").arg(redis_port_), "--from", "1234",
       "--to", "4600", "--text", "late", "--id", "late", "--timeout", "1"});
  ASSERT_TRUE(send.waitForFinished(20000));
  EXPECT_EQ(send.exitCode(), 6);  // no result in time
  const std::vector<TFields> written = db_.Range("{smppgw}:submit");
  ASSERT_EQ(written.size(), 1u);
  // The request left in the stream carries an expiry, which a later gateway must honour.
  EXPECT_FALSE(written[0].at("expires").empty());
  // A gateway that starts later answers it expired and sends nothing.
  auto g = Gateway("g", 5, 0);
  ASSERT_TRUE(WaitFor(20000, [&] {
    return db_.Integer({"XLEN", "{smppgw}:result"}) == 1 && db_.Pending() == 0;
  }));
  const TFields r = db_.Range("{smppgw}:result").front();
  // The result id is late-1, not the late given to the tool.
  EXPECT_EQ(r.at("id"), "late-1");
  EXPECT_EQ(r.at("outcome"), "expired");
  // Nothing may reach the SMSC for a request answered as expired.
  EXPECT_TRUE(Submitted().empty());
  EXPECT_EQ(g->Term(20000), 0);
}

}  // namespace
