// smppgw-send: the producer side from the shell. Writes requests to
// <prefix>:submit and waits for their results on <prefix>:result. It needs
// no event loop, so it uses hiredis's blocking API.
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

enum Exit : int {
  kOk = 0,
  kFailure = 1,
  kUsage = 2,
  kUnreachable = 3,
  kRefused = 5,
  kTimeout = 6
};

struct TReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using TReplyPtr = std::unique_ptr<redisReply, TReplyFree>;

TReplyPtr Run(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return TReplyPtr(static_cast<redisReply*>(redisCommandArgv(
      c, static_cast<int>(argv.size()), argv.data(), lens.data())));
}

std::string Text(const redisReply* r) {
  return r != nullptr &&
                 (r->type == REDIS_REPLY_STRING ||
                  r->type == REDIS_REPLY_STATUS || r->type == REDIS_REPLY_ERROR)
             ? std::string(r->str, r->len)
             : std::string();
}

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
      "Writes requests for smppgw to <prefix>:submit and prints each result.\n"
      "Exit codes: 0 all accepted, 2 bad options, 3 Redis unreachable,\n"
      "5 some refused, 6 some timed out, unknown, or no result in time.");
  p.addHelpOption();
  p.addOptions({
      {"redis", "Redis address (default 127.0.0.1:6379).", "HOST:PORT",
       "127.0.0.1:6379"},
      {"redis-user",
       "Redis ACL user; the password comes from SMPPGW_REDIS_PASSWORD.",
       "NAME"},
      {"prefix", "Stream key prefix (default smppgw).", "P", "smppgw"},
      {"from", "Source address.", "SRC"},
      {"to", "Destinations, comma-separated.", "DST"},
      {"text", "Text in UTF-8; {n} becomes the request's number.", "TEXT"},
      {"count", "Write N requests (default 1).", "N", "1"},
      {"id", "Request ids are ID-1, ID-2, ... (default a unique one).", "ID"},
      {"encoding", "auto, gsm7, latin1 or ucs2.", "E", "auto"},
      {"split", "udh8, udh16, sar or payload.", "S", "udh8"},
      {"no-receipt", "Ask for no delivery receipt."},
      {"no-wait", "Write the requests and exit."},
      {"timeout", "Give up after SEC without a new result (default 30).", "SEC",
       "30"},
      {"json", "One JSON object a line."},
  });
  p.process(app);
  for (const char* name : {"from", "to", "text"})
    if (!p.isSet(name)) return Usage(QString("--%1 is required").arg(name));
  const QString redis = p.value("redis");
  const qsizetype colon = redis.lastIndexOf(':');
  bool ok = false;
  const int port = redis.mid(colon + 1).toInt(&ok);
  if (colon <= 0 || !ok) return Usage("--redis wants HOST:PORT");
  const int count = p.value("count").toInt(&ok);
  if (!ok || count < 1 || count > 1000000)
    return Usage("--count wants 1 to 1000000");
  const int timeout_s = p.value("timeout").toInt(&ok);
  if (!ok || timeout_s < 1) return Usage("--timeout wants seconds");
  const std::string prefix = p.value("prefix").toStdString();
  const std::string id =
      p.isSet("id") ? p.value("id").toStdString()
                    : "req-" + std::to_string(::getpid()) + "-" +
                          std::to_string(QDateTime::currentMSecsSinceEpoch());
  const bool json = p.isSet("json");

  redisContext* c = redisConnect(redis.left(colon).toUtf8().constData(), port);
  if (c == nullptr || c->err != 0) {
    std::fprintf(stderr, "smppgw-send: cannot reach redis at %s: %s\n",
                 redis.toUtf8().constData(), c ? c->errstr : "no memory");
    if (c) redisFree(c);
    return kUnreachable;
  }
  std::unique_ptr<redisContext, void (*)(redisContext*)> hold(c, redisFree);
  // The gateways' password, from the same environment variable.
  if (const char* pw = std::getenv("SMPPGW_REDIS_PASSWORD"); pw && *pw) {
    std::vector<std::string> auth{"AUTH"};
    if (p.isSet("redis-user"))
      auth.push_back(p.value("redis-user").toStdString());
    auth.push_back(pw);
    const auto r = Run(c, auth);
    if (!r || r->type == REDIS_REPLY_ERROR) {
      std::fprintf(stderr, "smppgw-send: AUTH refused: %s\n",
                   r ? Text(r.get()).c_str() : "no answer");
      return kUnreachable;
    }
  }

  // Results are read from after the last one now, so none is missed.
  std::string last = "0-0";
  if (auto r =
          Run(c, {"XREVRANGE", prefix + ":result", "+", "-", "COUNT", "1"});
      r && r->type == REDIS_REPLY_ARRAY && r->elements == 1)
    last = Text(r->element[0]->element[0]);

  // Pipelined: one round trip per thousand requests, not per request.
  std::map<std::string, int> waiting;
  for (int i = 1; i <= count; ++i) {
    const std::string rid = id + "-" + std::to_string(i);
    QString text = p.value("text");
    text.replace("{n}", QString::number(i));
    const std::vector<std::string> args{"XADD",
                                        prefix + ":submit",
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
    std::vector<const char*> av;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      av.push_back(a.data());
      lens.push_back(a.size());
    }
    redisAppendCommandArgv(c, static_cast<int>(av.size()), av.data(),
                           lens.data());
    waiting[rid] = i;
    if (i % 1000 == 0 || i == count) {
      for (int k = (i - 1) / 1000 * 1000 + 1; k <= i; ++k) {
        void* raw = nullptr;
        if (redisGetReply(c, &raw) != REDIS_OK) {
          std::fprintf(stderr, "smppgw-send: redis: %s\n", c->errstr);
          return kUnreachable;
        }
        TReplyPtr r(static_cast<redisReply*>(raw));
        if (r->type == REDIS_REPLY_ERROR) {
          std::fprintf(stderr, "smppgw-send: XADD: %s\n",
                       Text(r.get()).c_str());
          return kFailure;
        }
      }
    }
  }
  // With --json every line is JSON, so a script can read stdout as a
  // stream of objects.
  auto print_json = [&](const QJsonObject& o) {
    std::printf("%s\n",
                QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
  };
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
  QElapsedTimer quiet;
  quiet.start();
  while (!waiting.empty() && quiet.elapsed() < timeout_s * 1000LL) {
    auto r = Run(c, {"XREAD", "COUNT", "1000", "BLOCK", "1000", "STREAMS",
                     prefix + ":result", last});
    if (!r || r->type == REDIS_REPLY_ERROR) {
      std::fprintf(stderr, "smppgw-send: redis: %s\n",
                   r ? Text(r.get()).c_str() : c->errstr);
      return kUnreachable;
    }
    if (r->type != REDIS_REPLY_ARRAY || r->elements == 0) continue;
    const redisReply* entries = r->element[0]->element[1];
    for (size_t i = 0; i < entries->elements; ++i) {
      const redisReply* e = entries->element[i];
      last = Text(e->element[0]);
      std::map<std::string, std::string> f;
      const redisReply* kv = e->element[1];
      for (size_t k = 0; k + 1 < kv->elements; k += 2)
        f[Text(kv->element[k])] = Text(kv->element[k + 1]);
      if (waiting.erase(f["id"]) == 0) continue;
      quiet.restart();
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
        std::printf("%s %s %s%s%s\n", f["id"].c_str(), o.c_str(),
                    f["message_ids"].c_str(),
                    f["gateway"].empty() ? "" : " via ", f["gateway"].c_str());
      }
    }
    std::fflush(stdout);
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
  if (!waiting.empty() || other > 0) return kTimeout;
  return refused > 0 ? kRefused : kOk;
}
