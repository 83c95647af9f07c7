/*
 * Builds the gateway's TGatewayConfig in two passes: first from the JSON object named by --config,
 * then from command-line switches that override what the file set, and finally checks the merged
 * values. Passwords come only from the first line of a file or from an environment variable; a
 * literal password in the JSON is refused. Accounts come from the JSON "accounts" array, plus one
 * more from --smsc, which is built as a JSON object so that it goes through the same ReadAccount
 * defaults and checks. AddOptions must be called on the parser before it parses; ReadSettings then
 * fills the config or returns false with a message in `error`.
 */
#include "config.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdlib>

namespace smppgw {

namespace {

// Splits at the last colon, so a bracketed IPv6 address such as "[::1]:6379" keeps its inner
// colons and gives host "::1" and port 6379. No colon, or a colon at index 0, fails, as does a
// port that is not a number in 1..65535. `host` and `port` are written only on success.
bool SplitHostPort(const QString& text, std::string& host, int& port) {
  const qsizetype colon = text.lastIndexOf(':');
  if (colon <= 0) return false;
  bool ok = false;
  const int p = text.mid(colon + 1).toInt(&ok);
  if (!ok || p < 1 || p > 65535) return false;
  QString h = text.left(colon);
  if (h.startsWith('[') && h.endsWith(']')) h = h.mid(1, h.size() - 2);
  host = h.toStdString();
  port = p;
  return true;
}

// A password: the first line of a file, or an environment variable; never
// from the command line or the config file itself.
bool ReadPassword(const QString& file, const QString& env, std::string& out,
                  QString& error) {
  if (!file.isEmpty()) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
      error = "cannot read the password file " + file;
      return false;
    }
    // Only a bounded first line is read, and trailing CR and LF are stripped so a file saved with
    // CRLF endings works. An empty file gives an empty password, which is still a success here.
    QByteArray line = f.readLine(4096);
    while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
    out = line.toStdString();
    return true;
  }
  // With no file, an unset variable leaves `out` as it was and still returns true: a missing
  // password is not an error at this level.
  if (const char* v = std::getenv(env.toLocal8Bit().constData())) out = v;
  return true;
}

bool ReadAccount(const QJsonObject& o, TAccountConfig& a, QString& error) {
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
  // password_env defaults to SMPP_PASSWORD and is consulted only when password_file is absent or
  // empty.
  return ReadPassword(o.value("password_file").toString(),
                      o.value("password_env").toString("SMPP_PASSWORD"),
                      a.password, error);
}

// "host:port[,host:port...]"
bool ReadSentinels(const QString& text, TGatewayConfig& config) {
  // Clearing first means a later --sentinel replaces the file's list instead of adding to it. The
  // first bad entry returns false and leaves a partial list. Text such as "," yields no entries
  // and counts as failure.
  config.sentinels.clear();
  for (const QString& one : text.split(',', Qt::SkipEmptyParts)) {
    std::string host;
    int port = 0;
    if (!SplitHostPort(one.trimmed(), host, port)) return false;
    config.sentinels.emplace_back(host, port);
  }
  return !config.sentinels.empty();
}

}  // namespace

void AddOptions(QCommandLineParser& p) {
  p.addHelpOption();
  p.addOptions({
      {"config", "JSON file: redis, name, prefix, accounts[...].", "FILE"},
      {"redis", "Redis address (default 127.0.0.1:6379).", "HOST:PORT"},
      {"redis-user", "Redis ACL user name (with a password).", "NAME"},
      {"redis-password-file",
       "Redis password file (else SMPPGW_REDIS_PASSWORD, if set).", "F"},
      {"sentinel",
       "Ask these Sentinels for the Redis primary instead of --redis.",
       "HOST:PORT[,...]"},
      {"sentinel-master", "The primary's name at the Sentinels.", "NAME"},
      {"name", "This gateway's consumer name, unique in the group.", "NAME"},
      {"prefix", "Common prefix of the stream keys (default smppgw).", "P"},
      {"group", "Consumer group (default gateways).", "G"},
      {"claim-idle-ms",
       "Claim other gateways' requests idle this long (default 30000).", "MS"},
      {"stream-maxlen",
       "Keep result, receipt and mo near N entries and trim acknowledged "
       "requests (default 1000000; 0 keeps everything).",
       "N"},
      {"cluster",
       "Redis Cluster: find each shard's node in the slot map (also "
       "turned on by a MOVED answer)."},
      {"shards",
       "Requests are spread over N shards, {<prefix>.0} .. {<prefix>.N-1} "
       "(default 1: {<prefix>}).",
       "N"},
      {"serve", "Read these shards only (default all).", "I[,I...]"},
      {"metrics", "Serve metrics (Prometheus text) on this loopback address.",
       "127.0.0.1:PORT"},
      {"shutdown-ms",
       "On SIGTERM, requests already started get this long to finish "
       "(default 15000); past it, each is reported as it stands.",
       "MS"},
      {"request-ttl",
       "A request without its own expires field expires this long after it "
       "was written (default 86400; 0 never).",
       "SEC"},
      {"smsc", "One account: the SMSC address.", "HOST:PORT"},
      {"system-id", "One account: system_id.", "ID"},
      {"account-name", "One account: its name shared by all gateways.", "N"},
      {"password-file", "One account: password file (else SMPP_PASSWORD).",
       "F"},
      {"window", "One account: submits in flight (default 10).", "N"},
      {"max-rate", "One account: submits a second, 0 for no cap.", "R"},
  });
}

// The Redis password is read once, after both sources, so --redis-password-file wins over the
// file's redis_password_file. Shards, serve and request_ttl are range-checked only after both
// sources are merged. Any --smsc account is appended after the JSON accounts.
bool ReadSettings(const QCommandLineParser& p, TGatewayConfig& config,
                  QString& error) {
  QString redis_password_file;
  // Only the config file's redis_password_env can change this variable name; no switch does.
  QString redis_password_env = "SMPPGW_REDIS_PASSWORD";
  if (p.isSet("config")) {
    QFile f(p.value("config"));
    if (!f.open(QIODevice::ReadOnly)) {
      error = "cannot read --config";
      return false;
    }
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &perr);
    if (perr.error != QJsonParseError::NoError) {
      error = "--config: " + perr.errorString() + " at offset " +
              QString::number(perr.offset);
      return false;
    }
    if (!doc.isObject()) {
      error = QString(
                  "--config: the file holds a JSON %1; it must be one "
                  "object, {\"name\": ..., \"accounts\": [...]}")
                  .arg(doc.isArray() ? "array" : "value");
      return false;
    }
    const QJsonObject o = doc.object();
    // The redis key is parsed only when present; without it, the host and port stay as they were.
    if (o.contains("redis") &&
        !SplitHostPort(o.value("redis").toString(), config.redis_host,
                       config.redis_port)) {
      error = "config: redis wants HOST:PORT";
      return false;
    }
    if (o.contains("redis_password")) {
      error =
          "config: give redis_password_file or redis_password_env, not the "
          "password";
      return false;
    }
    config.redis_user = o.value("redis_user").toString().toStdString();
    redis_password_file = o.value("redis_password_file").toString();
    redis_password_env =
        o.value("redis_password_env").toString(redis_password_env);
    if (o.contains("sentinels")) {
      const QJsonValue v = o.value("sentinels");
      QStringList list;
      for (const auto& one : v.toArray()) list << one.toString();
      // Sentinels may be given as an array of strings or as one comma-separated string. Non-string
      // array elements become empty strings, which the split skips. A value that is neither array
      // nor string reads as "" and fails.
      if (!ReadSentinels(v.isArray() ? list.join(',') : v.toString(), config)) {
        error = "config: sentinels wants HOST:PORT entries";
        return false;
      }
    }
    config.sentinel_master =
        o.value("sentinel_master").toString().toStdString();
    config.name = o.value("name").toString().toStdString();
    config.prefix = o.value("prefix").toString("smppgw").toStdString();
    config.group = o.value("group").toString("gateways").toStdString();
    config.claim_idle_ms = o.value("claim_idle_ms").toInt(30000);
    if (o.contains("stream_maxlen")) {
      // A non-number reads as -1 and is rejected. A fraction is truncated, so 1.9 becomes 1.
      config.stream_maxlen =
          static_cast<long long>(o.value("stream_maxlen").toDouble(-1));
      if (config.stream_maxlen < 0) {
        error = "config: stream_maxlen wants 0 or more";
        return false;
      }
    }
    config.cluster = o.value("cluster").toBool(false);
    config.shards = o.value("shards").toInt(1);
    // An entry that is not an integer becomes -1, which fails the serve range check further down.
    for (const auto& v : o.value("serve").toArray())
      config.serve.push_back(v.toInt(-1));
    if (o.contains("request_ttl_s"))
      config.request_ttl_s = o.value("request_ttl_s").toInt(-1);
    for (const auto& v : o.value("accounts").toArray()) {
      TAccountConfig a;
      // The first bad account stops the whole read; ReadAccount has already set `error`.
      if (!ReadAccount(v.toObject(), a, error)) return false;
      config.accounts.push_back(a);
    }
  }
  if (p.isSet("redis") &&
      !SplitHostPort(p.value("redis"), config.redis_host, config.redis_port)) {
    error = "--redis wants HOST:PORT";
    return false;
  }
  if (p.isSet("redis-user"))
    config.redis_user = p.value("redis-user").toStdString();
  if (p.isSet("redis-password-file"))
    redis_password_file = p.value("redis-password-file");
  // This runs even without a Redis user. A named file that cannot be opened is an error; an unset
  // variable leaves the password empty.
  if (!ReadPassword(redis_password_file, redis_password_env,
                    config.redis_password, error))
    return false;
  // A user without a password is refused; a password without a user passes.
  if (!config.redis_user.empty() && config.redis_password.empty()) {
    error = "a Redis user wants a password (file or environment)";
    return false;
  }
  if (p.isSet("sentinel") && !ReadSentinels(p.value("sentinel"), config)) {
    error = "--sentinel wants HOST:PORT[,HOST:PORT...]";
    return false;
  }
  if (p.isSet("sentinel-master"))
    config.sentinel_master = p.value("sentinel-master").toStdString();
  // Checked after both sources, so sentinels from the file can take their master name from the
  // switch, and the reverse.
  if (!config.sentinels.empty() && config.sentinel_master.empty()) {
    error = "--sentinel wants --sentinel-master";
    return false;
  }
  if (p.isSet("name")) config.name = p.value("name").toStdString();
  if (p.isSet("prefix")) config.prefix = p.value("prefix").toStdString();
  if (p.isSet("group")) config.group = p.value("group").toStdString();
  if (p.isSet("claim-idle-ms")) {
    bool ok = false;
    // A value that is not a number, or one below 100, is refused.
    config.claim_idle_ms = p.value("claim-idle-ms").toInt(&ok);
    if (!ok || config.claim_idle_ms < 100) {
      error = "--claim-idle-ms wants 100 or more";
      return false;
    }
  }
  if (p.isSet("stream-maxlen")) {
    bool ok = false;
    config.stream_maxlen = p.value("stream-maxlen").toLongLong(&ok);
    if (!ok || config.stream_maxlen < 0) {
      error = "--stream-maxlen wants 0 or more";
      return false;
    }
  }
  if (p.isSet("cluster")) config.cluster = true;
  if (p.isSet("metrics") &&
      !SplitHostPort(p.value("metrics"), config.metrics_host,
                     config.metrics_port)) {
    error = "--metrics wants 127.0.0.1:PORT";
    return false;
  }
  if (p.isSet("shutdown-ms")) {
    bool ok = false;
    config.shutdown_ms = p.value("shutdown-ms").toInt(&ok);
    if (!ok || config.shutdown_ms < 100) {
      error = "--shutdown-ms wants 100 or more";
      return false;
    }
  }
  if (p.isSet("shards")) {
    bool ok = false;
    config.shards = p.value("shards").toInt(&ok);
    // A non-number becomes 0, so the single range check below rejects it with one message.
    if (!ok) config.shards = 0;
  }
  if (p.isSet("serve")) {
    config.serve.clear();
    for (const QString& one : p.value("serve").split(',')) {
      bool ok = false;
      config.serve.push_back(one.trimmed().toInt(&ok));
      // A bad entry becomes -1 so that the serve check reports it.
      if (!ok) config.serve.back() = -1;
    }
  }
  if (p.isSet("request-ttl")) {
    bool ok = false;
    config.request_ttl_s = p.value("request-ttl").toInt(&ok);
    // A non-number becomes -1, which the ttl check rejects.
    if (!ok) config.request_ttl_s = -1;
  }
  // serve is checked against the final shard count: with 4 shards, serve accepts only 0..3.
  if (config.shards < 1 || config.shards > 1024) {
    error = "shards wants 1..1024";
    return false;
  }
  for (const int n : config.serve)
    if (n < 0 || n >= config.shards) {
      error =
          "serve wants shard numbers 0.." + QString::number(config.shards - 1);
      return false;
    }
  if (config.request_ttl_s < 0) {
    error = "request_ttl_s wants 0 (never) or more seconds";
    return false;
  }
  // A missing --system-id gives an empty system_id. The password comes from --password-file, or
  // else from SMPP_PASSWORD.
  if (p.isSet("smsc")) {
    QJsonObject o;
    std::string host;
    int port = 0;
    if (!SplitHostPort(p.value("smsc"), host, port)) {
      error = "--smsc wants HOST:PORT";
      return false;
    }
    o["host"] = QString::fromStdString(host);
    o["port"] = port;
    o["system_id"] = p.value("system-id");
    if (p.isSet("account-name")) o["name"] = p.value("account-name");
    if (p.isSet("password-file")) o["password_file"] = p.value("password-file");
    // A non-number window becomes 0 and fails ReadAccount's 1..10000 check.
    if (p.isSet("window")) o["window"] = p.value("window").toInt();
    if (p.isSet("max-rate")) o["max_rate"] = p.value("max-rate").toDouble();
    TAccountConfig a;
    if (!ReadAccount(o, a, error)) return false;
    config.accounts.push_back(a);
  }
  // Checked last, so the name may come from either source.
  if (config.name.empty()) {
    error = "--name (or name in the config) is required";
    return false;
  }
  if (config.accounts.empty()) {
    error = "no account: --config or --smsc";
    return false;
  }
  return true;
}

}  // namespace smppgw
