// smppgw-send: the producer side from the shell. Writes requests to the
// shards' submit streams and waits for their results on their result
// streams. It needs no event loop, so it uses hiredis's blocking API.
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gateway.h"

namespace {

// Process exit codes as listed in the help text; main returns one of them.
enum Exit : int {
  kOk = 0,
  kFailure = 1,
  kUsage = 2,
  kUnreachable = 3,
  kRefused = 5,
  kTimeout = 6
};

// Deleter for TReplyPtr, so a hiredis reply is freed with freeReplyObject when the pointer goes
// out of scope.
struct TReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using TReplyPtr = std::unique_ptr<redisReply, TReplyFree>;

// Null, integer, array and nil replies all give an empty string, so callers can read fields
// without checking the type first.
std::string Text(const redisReply* r) {
  return r != nullptr &&
                 (r->type == REDIS_REPLY_STRING ||
                  r->type == REDIS_REPLY_STATUS || r->type == REDIS_REPLY_ERROR)
             ? std::string(r->str, r->len)
             : std::string();
}

// One shard's connection: to the node serving its slot, found through the
// slot map with --cluster and followed on MOVED.
class TNode {
 public:
  // The starting address is kept as the only seed, which FindSlot asks for the slot map; host_ and
  // port_ may later be replaced by the serving node.
  TNode(std::string host, int port, std::string tag, bool cluster,
        std::vector<std::string> auth)
      : host_(std::move(host)),
        port_(port),
        tag_(std::move(tag)),
        cluster_(cluster),
        auth_(std::move(auth)) {
    seeds_.emplace_back(host_, port_);
  }
  ~TNode() { Close(); }
  TNode(const TNode&) = delete;
  TNode& operator=(const TNode&) = delete;
  const std::string& error() const { return error_; }
  // Returns the open connection, opening one only when there is none. In cluster mode the slot map
  // is read first, which rewrites host_ and port_. An AUTH error or a missing reply closes the
  // connection, so the next call starts over.
  redisContext* Connect() {
    if (c_ != nullptr) return c_;
    if (cluster_ && !FindSlot()) return nullptr;
    c_ = redisConnect(host_.c_str(), port_);
    if (c_ == nullptr || c_->err != 0) {
      error_ = "cannot reach redis at " + host_ + ":" + std::to_string(port_) +
               ": " + (c_ ? c_->errstr : "no memory");
      Close();
      return nullptr;
    }
    if (!auth_.empty()) {
      const auto r = Raw(auth_);
      if (!r || r->type == REDIS_REPLY_ERROR) {
        error_ = "AUTH refused: " + (r ? Text(r.get()) : "no answer");
        Close();
        return nullptr;
      }
    }
    return c_;
  }
  // The command's reply, following MOVED to the node it names and waiting
  // out a slot being moved (ASK, TRYAGAIN); null when Redis is gone.
  TReplyPtr Run(const std::vector<std::string>& args) {
    // At most 100 attempts; with the 100 ms sleep on ASK or TRYAGAIN, that limits the wait for a
    // moving slot to about ten seconds. A MOVED answer closes the connection, so Connect on the
    // next pass opens one to the named node.
    for (int tries = 0; tries < 100; ++tries) {
      if (Connect() == nullptr) return nullptr;
      TReplyPtr r = Raw(args);
      if (!r) {
        error_ = c_->errstr;
        Close();
        return nullptr;
      }
      const std::string e = r->type == REDIS_REPLY_ERROR ? Text(r.get()) : "";
      if (e.rfind("MOVED ", 0) == 0) {
        // The address is the last word, split at its last colon. Example: "MOVED 866 nodeb:7001"
        // gives host "nodeb" and port 7001.
        const std::size_t space = e.rfind(' '), colon = e.rfind(':');
        host_ = e.substr(space + 1, colon - space - 1);
        port_ = std::atoi(e.c_str() + colon + 1);
        Close();
        continue;
      }
      if (e.rfind("ASK ", 0) == 0 || e.rfind("TRYAGAIN", 0) == 0) {
        QThread::msleep(100);
        continue;
      }
      return r;
    }
    return nullptr;
  }
  void Close() {
    if (c_ != nullptr) redisFree(c_);
    c_ = nullptr;
  }

 private:
  // Arguments go with their lengths, so values may hold spaces or zero bytes. The result is null
  // when hiredis reports a connection error.
  TReplyPtr Raw(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    return TReplyPtr(static_cast<redisReply*>(redisCommandArgv(
        c_, static_cast<int>(argv.size()), argv.data(), lens.data())));
  }
  // Each seed is asked in turn on a short-lived connection; a seed whose answer is not an array is
  // passed over. Each range is [first slot, last slot, [host, port, ...], ...]. The first range
  // holding the slot decides, and an empty host means the seed's own host.
  bool FindSlot() {
    const int slot = smppgw::KeySlot(tag_);
    for (const auto& [h, p] : seeds_) {
      c_ = redisConnect(h.c_str(), p);
      if (c_ == nullptr || c_->err != 0) {
        Close();
        continue;
      }
      if (!auth_.empty()) Raw(auth_);
      const TReplyPtr r = Raw({"CLUSTER", "SLOTS"});
      Close();
      if (!r || r->type != REDIS_REPLY_ARRAY) continue;
      for (size_t i = 0; i < r->elements; ++i) {
        const redisReply* range = r->element[i];
        if (range->type != REDIS_REPLY_ARRAY || range->elements < 3 ||
            range->element[2]->elements < 2)
          continue;
        if (slot >= range->element[0]->integer &&
            slot <= range->element[1]->integer) {
          host_ = Text(range->element[2]->element[0]);
          if (host_.empty()) host_ = h;
          port_ = static_cast<int>(range->element[2]->element[1]->integer);
          return true;
        }
      }
    }
    error_ = "no cluster node names the node of " + tag_;
    return false;
  }
  std::string host_;
  int port_;
  std::string tag_;
  bool cluster_;
  std::vector<std::string> auth_;
  std::vector<std::pair<std::string, int>> seeds_;
  redisContext* c_ = nullptr;
  std::string error_;
};

// Prints the message with a pointer to --help on stderr and returns kUsage, so main can return it
// directly.
int Usage(const QString& m) {
  std::fprintf(stderr, "smppgw-send: %s\nTry 'smppgw-send --help'.\n",
               m.toUtf8().constData());
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("smppgw-send");
  QCommandLineParser p;
  p.setApplicationDescription(
      "Writes requests for smppgw to the submit streams and prints each\n"
      "result. Exit codes: 0 all accepted, 2 bad options, 3 Redis\n"
      "unreachable, 5 some refused, 6 some timed out, expired, unknown, or\n"
      "no result in time.");
  p.addHelpOption();
  p.addOptions({
      {"redis", "Redis address (default 127.0.0.1:6379).", "HOST:PORT",
       "127.0.0.1:6379"},
      {"redis-user",
       "Redis ACL user; the password comes from SMPPGW_REDIS_PASSWORD.",
       "NAME"},
      {"prefix", "Stream key prefix (default smppgw).", "P", "smppgw"},
      {"shards",
       "Spread the requests over N shards, as the gateways' "
       "--shards (default 1).",
       "N", "1"},
      {"cluster", "Redis Cluster: find each shard's node in the slot map."},
      {"from", "Source address.", "SRC"},
      {"to", "Destinations, comma-separated.", "DST"},
      {"text", "Text in UTF-8; {n} becomes the request's number.", "TEXT"},
      {"count", "Write N requests (default 1).", "N", "1"},
      {"id", "Request ids are ID-1, ID-2, ... (default a unique one).", "ID"},
      {"encoding", "auto, gsm7, latin1 or ucs2.", "E", "auto"},
      {"split", "udh8, udh16, sar or payload.", "S", "udh8"},
      {"no-receipt", "Ask for no delivery receipt."},
      {"no-wait", "Write the requests and exit."},
      {"timeout",
       "Wait SEC after the last request was written for the results "
       "(default 30); the requests expire then, so none is sent later.",
       "SEC", "30"},
      {"expire",
       "Requests expire SEC after they are written (default: --timeout; "
       "with --no-wait, the gateways' default).",
       "SEC"},
      {"json", "One JSON object a line."},
  });
  p.process(app);
  // These three have no default and are checked before anything connects.
  for (const char* name : {"from", "to", "text"})
    if (!p.isSet(name)) return Usage(QString("--%1 is required").arg(name));
  const QString redis = p.value("redis");
  // The port is taken after the last colon. colon <= 0 refuses an address with no colon or an
  // empty host, such as ":6379".
  const qsizetype colon = redis.lastIndexOf(':');
  bool ok = false;
  const int port = redis.mid(colon + 1).toInt(&ok);
  if (colon <= 0 || !ok) return Usage("--redis wants HOST:PORT");
  const int count = p.value("count").toInt(&ok);
  if (!ok || count < 1 || count > 1000000)
    return Usage("--count wants 1 to 1000000");
  const int timeout_s = p.value("timeout").toInt(&ok);
  if (!ok || timeout_s < 1) return Usage("--timeout wants seconds");
  // Without --expire, requests expire when the wait ends, so none is sent after this tool has
  // stopped waiting for it. With --no-wait, expire_s is 0 and no expires field is written.
  int expire_s = p.isSet("no-wait") ? 0 : timeout_s;
  if (p.isSet("expire")) {
    expire_s = p.value("expire").toInt(&ok);
    if (!ok || expire_s < 1) return Usage("--expire wants seconds");
  }
  const int shards = p.value("shards").toInt(&ok);
  if (!ok || shards < 1 || shards > 1024)
    return Usage("--shards wants 1 to 1024");
  const std::string prefix = p.value("prefix").toStdString();
  // The default id combines the process id and the current time in ms, so runs from different
  // processes or at different times differ.
  const std::string id =
      p.isSet("id") ? p.value("id").toStdString()
                    : "req-" + std::to_string(::getpid()) + "-" +
                          std::to_string(QDateTime::currentMSecsSinceEpoch());
  const bool json = p.isSet("json");

  // The gateways' password, from the same environment variable.
  std::vector<std::string> auth;
  // AUTH is built only when the password is set and not empty; --redis-user alone sends no AUTH.
  // With a user it is AUTH user password, the ACL form.
  if (const char* pw = std::getenv("SMPPGW_REDIS_PASSWORD"); pw && *pw) {
    auth = {"AUTH"};
    if (p.isSet("redis-user"))
      auth.push_back(p.value("redis-user").toStdString());
    auth.push_back(pw);
  }
  std::vector<std::unique_ptr<TNode>> nodes;
  std::vector<std::string> tags;
  // Every shard gets its own TNode and is connected up front, so an unreachable Redis or node
  // fails with exit 3 before any request is written.
  for (int n = 0; n < shards; ++n) {
    tags.push_back(smppgw::ShardTag(prefix, n, shards));
    nodes.push_back(std::make_unique<TNode>(redis.left(colon).toStdString(),
                                            port, tags.back(),
                                            p.isSet("cluster"), auth));
    if (nodes.back()->Connect() == nullptr) {
      std::fprintf(stderr, "smppgw-send: %s\n", nodes.back()->error().c_str());
      return kUnreachable;
    }
  }

  // Results are read from after the last one now, so none is missed.
  std::vector<std::string> last(static_cast<std::size_t>(shards), "0-0");
  // XREVRANGE + - COUNT 1 yields the newest entry, whose id becomes the read start. On an empty or
  // missing stream, or any other answer, last stays 0-0 and the whole stream is read.
  for (int n = 0; n < shards; ++n)
    if (auto r = nodes[static_cast<std::size_t>(n)]->Run(
            {"XREVRANGE", tags[static_cast<std::size_t>(n)] + ":result", "+",
             "-", "COUNT", "1"});
        r && r->type == REDIS_REPLY_ARRAY && r->elements == 1)
      last[static_cast<std::size_t>(n)] = Text(r->element[0]->element[0]);

  // Pipelined per shard: one round trip per thousand requests.
  std::map<std::string, int> waiting;
  std::vector<int> queued(static_cast<std::size_t>(shards), 0);
  std::vector<std::vector<std::vector<std::string>>> batch(
      static_cast<std::size_t>(shards));
  // Each shard's batch: sent, and any answer but an entry id (a slot that
  // moved meanwhile) sent again one by one, following the redirection.
  auto flush = [&](std::size_t n) -> int {
    // All of the shard's commands are appended before any reply is read, so the batch costs one
    // round trip; replies come back in the same order.
    redisContext* c = nodes[n]->Connect();
    if (c == nullptr) {
      std::fprintf(stderr, "smppgw-send: %s\n", nodes[n]->error().c_str());
      return kUnreachable;
    }
    for (const auto& args : batch[n]) {
      std::vector<const char*> av;
      std::vector<size_t> lens;
      for (const auto& a : args) {
        av.push_back(a.data());
        lens.push_back(a.size());
      }
      redisAppendCommandArgv(c, static_cast<int>(av.size()), av.data(),
                             lens.data());
    }
    for (const auto& args : batch[n]) {
      void* raw = nullptr;
      if (redisGetReply(c, &raw) != REDIS_OK) {
        std::fprintf(stderr, "smppgw-send: redis: %s\n", c->errstr);
        return kUnreachable;
      }
      TReplyPtr r(static_cast<redisReply*>(raw));
      // An error reply, such as MOVED after a slot moved, is sent again alone through Run, which
      // follows the redirection. Any error that remains stops the run with exit 1.
      if (r->type == REDIS_REPLY_ERROR) r = nodes[n]->Run(args);
      if (!r || r->type == REDIS_REPLY_ERROR) {
        std::fprintf(stderr, "smppgw-send: XADD: %s\n",
                     r ? Text(r.get()).c_str() : nodes[n]->error().c_str());
        return kFailure;
      }
    }
    batch[n].clear();
    return kOk;
  };
  // One absolute Unix time in seconds for all requests, counted from before the first is written,
  // as ReadRequest's expires expects. A value of 0 means no expires field, which leaves expiry to
  // the gateways.
  const qint64 expires_at =
      expire_s > 0 ? QDateTime::currentSecsSinceEpoch() + expire_s : 0;
  for (int i = 1; i <= count; ++i) {
    const std::string rid = id + "-" + std::to_string(i);
    QString text = p.value("text");
    text.replace("{n}", QString::number(i));
    // Spread by request id, so a producer that resends lands on the same
    // shard.
    const std::size_t n = static_cast<std::size_t>(smppgw::KeySlot(rid)) %
                          static_cast<std::size_t>(shards);
    // registered_delivery is 0 with --no-receipt and 1 otherwise; encoding and split are passed as
    // given, for the gateway to check.
    std::vector<std::string> args{"XADD",
                                  tags[n] + ":submit",
                                  "*",
                                  "id",
                                  rid,
                                  "from",
                                  p.value("from").toStdString(),
                                  "to",
                                  p.value("to").toStdString(),
                                  "text",
                                  text.toStdString(),
                                  "encoding",
                                  p.value("encoding").toStdString(),
                                  "split",
                                  p.value("split").toStdString(),
                                  "registered_delivery",
                                  p.isSet("no-receipt") ? "0" : "1"};
    if (expires_at > 0) {
      args.push_back("expires");
      args.push_back(std::to_string(expires_at));
    }
    batch[n].push_back(std::move(args));
    // Maps each request id to its number. An id is removed when its result arrives, so what is
    // left at the end counts as without result.
    waiting[rid] = i;
    // A shard's batch is sent once it holds 1000 commands; the loop after it sends whatever each
    // shard has left.
    if (batch[n].size() >= 1000)
      if (const int rc = flush(n); rc != kOk) return rc;
  }
  for (std::size_t n = 0; n < batch.size(); ++n)
    if (const int rc = flush(n); rc != kOk) return rc;
  // With --json every line is JSON, so a script can read stdout as a
  // stream of objects.
  auto print_json = [&](const QJsonObject& o) {
    std::printf("%s\n",
                QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
  };
  // With --no-wait nothing is read back, and the exit code is 0 once every XADD was accepted.
  if (p.isSet("no-wait")) {
    if (json)
      print_json({{"event", "written"},
                  {"requests", count},
                  {"ids", QString::fromStdString(id + "-1.." +
                                                 std::to_string(count))}});
    else
      std::printf("wrote %d requests %s-1..%d\n", count, id.c_str(), count);
    return kOk;
  }

  int accepted = 0, refused = 0, other = 0;
  // Past the expiry a gateway writes `expired` at once; a little longer
  // for that.
  QElapsedTimer waited;
  waited.start();
  // Example: --timeout 30 waits up to 32000 ms, counted from after the last batch was sent.
  const qint64 wait_ms = timeout_s * 1000LL + 2000;
  // With several shards each is asked in turn, briefly, so that a quiet
  // shard does not hold up the others' results.
  const std::string block = shards == 1 ? "1000" : "10";
  // Ends when every request has a result or the time is up; every shard is asked once on each
  // pass.
  while (!waiting.empty() && waited.elapsed() < wait_ms) {
    for (std::size_t n = 0; n < nodes.size() && !waiting.empty(); ++n) {
      // An XREAD that times out answers nil, which is not an array and is skipped below; any error
      // reply or lost connection ends the run with exit 3.
      auto r = nodes[n]->Run({"XREAD", "COUNT", "1000", "BLOCK", block,
                              "STREAMS", tags[n] + ":result", last[n]});
      if (!r || r->type == REDIS_REPLY_ERROR) {
        std::fprintf(stderr, "smppgw-send: redis: %s\n",
                     r ? Text(r.get()).c_str() : nodes[n]->error().c_str());
        return kUnreachable;
      }
      if (r->type != REDIS_REPLY_ARRAY || r->elements == 0) continue;
      // The reply holds one stream as [name, entries]; each entry is [id, [field, value, ...]].
      const redisReply* entries = r->element[0]->element[1];
      for (size_t i = 0; i < entries->elements; ++i) {
        const redisReply* e = entries->element[i];
        // last[n] moves past every entry read, including those of other producers, so none is read
        // twice.
        last[n] = Text(e->element[0]);
        std::map<std::string, std::string> f;
        const redisReply* kv = e->element[1];
        for (size_t k = 0; k + 1 < kv->elements; k += 2)
          f[Text(kv->element[k])] = Text(kv->element[k + 1]);
        // Results for ids not waited for, from other producers or already seen, are skipped;
        // f[...] gives "" for absent fields.
        if (waiting.erase(f["id"]) == 0) continue;
        const std::string& o = f["outcome"];
        (o == "accepted" ? accepted : o == "refused" ? refused : other) += 1;
        if (json) {
          QJsonObject line;
          for (const auto& [k, v] : f)
            line[QString::fromStdString(k)] = QString::fromStdString(v);
          std::printf(
              "%s\n",
              QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
        } else {
          // Text form: id, outcome and message ids, then " via gateway" and ": detail" only when
          // present, for example "x-1 accepted m1 via g1".
          std::printf("%s %s %s%s%s%s%s\n", f["id"].c_str(), o.c_str(),
                      f["message_ids"].c_str(),
                      f["gateway"].empty() ? "" : " via ", f["gateway"].c_str(),
                      f["detail"].empty() ? "" : ": ", f["detail"].c_str());
        }
      }
      std::fflush(stdout);
    }
  }
  if (json)
    print_json({{"event", "summary"},
                {"requests", count},
                {"accepted", accepted},
                {"refused", refused},
                {"other", other},
                {"without_result", static_cast<qint64>(waiting.size())}});
  else
    std::printf(
        "summary: %d requests, %d accepted, %d refused, %d other, %zu "
        "without result\n",
        count, accepted, refused, other, waiting.size());
  // Missing results or any other outcome give exit 6 even when some were refused. Exit 5 comes
  // only when every result arrived and at least one was refused.
  if (!waiting.empty() || other > 0) return kTimeout;
  return refused > 0 ? kRefused : kOk;
}
