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
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using TFields = std::map<std::string, std::string>;

int FreePort() {
  QTcpServer s;
  if (!s.listen(QHostAddress::LocalHost, 0)) return 0;
  return s.serverPort();
}

int Requests(int otherwise) {
  const char* v = std::getenv("SMPPGW_TEST_REQUESTS");
  return v != nullptr && std::atoi(v) > 0 ? std::min(std::atoi(v), otherwise)
                                          : otherwise;
}

// A child process with its output in a file; SIGKILLed with the object.
class TChild {
 public:
  TChild(const QString& exe, const QStringList& args, const QString& log) {
    proc_.setStandardOutputFile(log);
    proc_.setStandardErrorFile(log + ".err");
    proc_.start(exe, args);
    proc_.waitForStarted(5000);
  }
  ~TChild() {
    if (proc_.state() != QProcess::NotRunning) {
      proc_.kill();
      proc_.waitForFinished(5000);
    }
  }
  void Kill() {
    proc_.kill();
    proc_.waitForFinished(5000);
  }
  // The exit code after SIGTERM, or -1 when it did not exit normally in time.
  int Term(int ms) {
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
  explicit TRedis(int port) : port_(port) {}
  ~TRedis() { Close(); }
  void Close() {
    if (c_ != nullptr) redisFree(c_);
    c_ = nullptr;
  }
  redisReply* Run(const std::vector<std::string>& args) {
    if (c_ == nullptr) {
      c_ = redisConnect("127.0.0.1", port_);
      if (c_ == nullptr || c_->err != 0) {
        Close();
        return nullptr;
      }
    }
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(
        c_, static_cast<int>(argv.size()), argv.data(), lens.data()));
    if (r == nullptr) Close();
    last_.reset(r);
    return r;
  }
  long long Integer(const std::vector<std::string>& args) {
    const redisReply* r = Run(args);
    return r != nullptr && r->type == REDIS_REPLY_INTEGER ? r->integer : -1;
  }
  long long Pending() {
    const redisReply* r = Run({"XPENDING", "smppgw:submit", "gateways"});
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
        from = "(" + std::string(e->element[0]->str);
      }
    }
    return all;
  }
  // n requests t-1..t-n, each with its own text, in pipelined batches.
  bool Produce(int n, const std::string& tag = "t") {
    for (int i = 1; i <= n; ++i) {
      const std::string k = std::to_string(i);
      if (Run({"XADD", "smppgw:submit", "*", "id", tag + "-" + k, "from",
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
  redisContext* c_ = nullptr;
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

class SmppGw : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    StartRedis(false);
    sim_ = std::make_unique<TChild>(
        SMSCSIM_EXE,
        QStringList{"--port", "0", "--quiet", "--receipt-delay", "20",
                    "--submit-log", Path("submits.log")},
        Path("sim.out"));
    ASSERT_TRUE(WaitFor(5000, [&] {
      QFile f(Path("sim.out"));
      if (!f.open(QIODevice::ReadOnly)) return false;
      const QString line = QString::fromLatin1(f.readLine()).trimmed();
      sim_port_ = line.section(':', -1).toInt();
      return line.startsWith("listening on 127.0.0.1:");
    }));
  }
  QString Path(const QString& name) const { return dir_.filePath(name); }
  void StartRedis(bool durable) {
    if (redis_port_ == 0) redis_port_ = FreePort();
    QStringList args{"--port", QString::number(redis_port_),
                     "--bind", "127.0.0.1",
                     "--dir",  dir_.path(),
                     "--save", ""};
    if (durable)
      args << "--appendonly"
           << "yes"
           << "--appendfsync"
           << "always";
    else
      args << "--appendonly"
           << "no";
    redis_ =
        std::make_unique<TChild>(REDIS_SERVER_EXE, args, Path("redis.out"));
    ASSERT_TRUE(WaitFor(5000, [&] {
      const redisReply* r = db_.Run({"PING"});
      return r != nullptr && r->type == REDIS_REPLY_STATUS;
    }));
  }
  std::unique_ptr<TChild> Gateway(const std::string& name, int window, int rate,
                                  int claim_ms = 1500) {
    QStringList args{
        "--redis",         QString("127.0.0.1:%1").arg(redis_port_),
        "--name",          QString::fromStdString(name),
        "--smsc",          QString("127.0.0.1:%1").arg(sim_port_),
        "--system-id",     "gw",
        "--account-name",  "sim",
        "--window",        QString::number(window),
        "--max-rate",      QString::number(rate),
        "--claim-idle-ms", QString::number(claim_ms)};
    gateways_.push_back(name);
    return std::make_unique<TChild>(SMPPGW_EXE, args,
                                    Path(QString::fromStdString(name)));
  }
  bool Bound(const std::string& name) {
    QFile f(Path(QString::fromStdString(name) + ".err"));
    return f.open(QIODevice::ReadOnly) &&
           f.readAll().contains("transmitter bound");
  }
  // How many times the SMSC accepted each text.
  std::map<std::string, int> Submitted() {
    std::map<std::string, int> seen;
    QFile f(Path("submits.log"));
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
    for (const TFields& r : db_.Range("smppgw:result")) {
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
  TRedis db_{0};
  std::unique_ptr<TChild> redis_;
  std::unique_ptr<TChild> sim_;
  std::vector<std::string> gateways_;

  // The gateways' own words, for a failure's report.
  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& g : gateways_) {
      QFile f(Path(QString::fromStdString(g) + ".err"));
      if (f.open(QIODevice::ReadOnly))
        std::printf("--- %s\n%s\n", g.c_str(),
                    f.readAll().right(3000).constData());
    }
  }

 public:
  SmppGw() : db_(redis_port_ = FreePort()) {}
};

TEST_F(SmppGw, ThreeGatewaysOneKilledEveryRequestEndsOnceAndReceiptsMatch) {
  const int n = Requests(10000);
  ASSERT_TRUE(db_.Produce(n));
  // The first gateway's receiver gets every receipt from the simulator; the
  // one killed is another, so no receipt dies with it.
  auto g0 = Gateway("g0", 20, 1500);
  ASSERT_TRUE(WaitFor(5000, [&] { return Bound("g0"); }));
  auto g1 = Gateway("g1", 20, 1500);
  auto g2 = Gateway("g2", 20, 1500);
  ASSERT_TRUE(WaitFor(30000, [&] {
    return db_.Integer({"XLEN", "smppgw:result"}) >= n / 3;
  }));
  g2->Kill();
  ASSERT_TRUE(WaitFor(40000,
                      [&] {
                        return db_.Integer({"XLEN", "smppgw:result"}) >= n &&
                               db_.Pending() == 0;
                      }))
      << db_.Integer({"XLEN", "smppgw:result"}) << " results, " << db_.Pending()
      << " pending";

  const auto results = OneResultEach(n);
  std::map<std::string, std::string> accepted;  // message id -> request id
  int unknown = 0;
  for (const auto& [id, r] : results) {
    const std::string& outcome = r.at("outcome");
    EXPECT_TRUE(outcome == "accepted" || outcome == "unknown" ||
                outcome == "timed-out")
        << id << " " << outcome;
    if (outcome == "accepted") accepted[r.at("message_ids")] = id;
    if (outcome != "accepted") ++unknown;
  }
  std::printf("%d of %d requests ended in doubt after the kill\n", unknown, n);
  EXPECT_GT(unknown, 0);    // the kill caught some in flight
  EXPECT_LT(unknown, 100);  // the killed gateway's window, at most
  NoBlindResubmit(results, n);

  ASSERT_TRUE(WaitFor(15000, [&] {
    return db_.Integer({"XLEN", "smppgw:receipt"}) >=
           static_cast<long long>(accepted.size());
  }));
  std::set<std::string> receipted;
  int unmatched = 0;
  for (const TFields& r : db_.Range("smppgw:receipt")) {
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
  EXPECT_EQ(receipted.size(), accepted.size());
  // Receipts of what the killed gateway sent but never recorded.
  EXPECT_LE(unmatched, unknown);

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
    return db_.Integer({"XLEN", "smppgw:result"}) >= n / 4;
  }));
  db_.Close();
  EXPECT_EQ(redis_->Term(10000), 0);
  QThread::msleep(1500);  // the gateways go on sending meanwhile
  StartRedis(true);
  ASSERT_TRUE(WaitFor(40000,
                      [&] {
                        return db_.Integer({"XLEN", "smppgw:result"}) >= n &&
                               db_.Pending() == 0;
                      }))
      << db_.Integer({"XLEN", "smppgw:result"}) << " results, " << db_.Pending()
      << " pending";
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
    return db_.Integer({"XLEN", "smppgw:result"}) >= 50;
  }));
  EXPECT_EQ(slow->Term(20000), 0);
  const long long done = db_.Integer({"XLEN", "smppgw:result"});
  EXPECT_LT(done, n);
  auto next = Gateway("next", 20, 2000, 1000);
  ASSERT_TRUE(WaitFor(30000, [&] {
    return db_.Integer({"XLEN", "smppgw:result"}) >= n && db_.Pending() == 0;
  }));
  const auto results = OneResultEach(n);
  // A clean stop leaves nothing in doubt: all accepted, each sent once.
  for (const auto& [id, r] : results) {
    EXPECT_EQ(r.at("outcome"), "accepted") << id;
  }
  const auto seen = Submitted();
  for (int i = 1; i <= n; ++i)
    EXPECT_EQ(seen.count("tm" + std::to_string(i))
                  ? seen.at("tm" + std::to_string(i))
                  : 0,
              1);
  EXPECT_EQ(next->Term(20000), 0);
}

}  // namespace
