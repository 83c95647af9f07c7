// smppgw's settings: the JSON file and the switches, as ReadSettings reads
// them.
#include <gtest/gtest.h>

#include <QCommandLineParser>
#include <QFile>
#include <QTemporaryDir>
#include <cstdlib>

#include "config.h"
#include "redis_link.h"
#include "request.h"

namespace {

// Fixture giving each test its own temporary directory, into which Write puts settings and
// password files that Read then points ReadSettings at.
class SmppGwConfig : public ::testing::Test {
 protected:
  // Writes the bytes as given and returns the full path for use as a switch value; a failed open
  // only marks the test failed, so the returned path may then name an empty or absent file.
  QString Write(const QString& name, const QByteArray& text) {
    QFile f(dir_.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
    return f.fileName();
  }
  // ReadSettings on `args`; the error, or "" when it took them.
  std::string Read(QStringList args, smppgw::TGatewayConfig& config) {
    QCommandLineParser p;
    smppgw::AddOptions(p);
    // QCommandLineParser takes the first entry as the program name, so without this the first real
    // switch would be skipped.
    args.prepend("smppgw");
    if (!p.parse(args)) return p.errorText().toStdString();
    QString error;
    return smppgw::ReadSettings(p, config, error) ? "" : error.toStdString();
  }
  // The directory and every file written into it live as long as the fixture, so paths handed to
  // Read stay valid for the whole test.
  QTemporaryDir dir_;
};

TEST_F(SmppGwConfig, SeveralAccountsFromTheFile) {
  // The trailing newline is written on purpose: the expected password below has none, so the file
  // reader must strip it.
  const QString pw = Write("node1.pw", "first secret\n");
  ::setenv("SMPPGW_TEST_NODE2", "second secret", 1);
  // %1 becomes the password file's path; the second account leaves out name and port to exercise
  // the defaults.
  const QString conf = Write("gw.json", QString(R"({
    "redis": "127.0.0.1:6390", "name": "gw-a1", "prefix": "{p}",
    "claim_idle_ms": 5000, "stream_maxlen": 200, "accounts": [
      {"name": "node1", "port": 2776, "system_id": "me",
       "password_file": "%1", "window": 7, "max_rate": 50},
      {"host": "::1", "system_id": "you", "password_env": "SMPPGW_TEST_NODE2",
       "bind_mode": "transceiver"}]})")
                                            .arg(pw)
                                            .toUtf8());
  smppgw::TGatewayConfig c;
  // The JSON names the gateway "gw-a1", so reading back "override" shows the switch is applied
  // after the file.
  ASSERT_EQ(Read({"--config", conf, "--name", "override"}, c), "");
  EXPECT_EQ(c.redis_host, "127.0.0.1");
  EXPECT_EQ(c.redis_port, 6390);
  EXPECT_EQ(c.name, "override");  // the switch wins
  EXPECT_EQ(c.prefix, "{p}");
  EXPECT_EQ(c.claim_idle_ms, 5000);
  EXPECT_EQ(c.stream_maxlen, 200);
  ASSERT_EQ(c.accounts.size(), 2u);
  EXPECT_EQ(c.accounts[0].name, "node1");
  EXPECT_EQ(c.accounts[0].port, 2776);
  EXPECT_EQ(c.accounts[0].password, "first secret");
  EXPECT_EQ(c.accounts[0].window, 7);
  EXPECT_EQ(c.accounts[0].max_rate, 50);
  // The first account gives no bind_mode, so "pair" is the value used when the key is absent.
  EXPECT_EQ(c.accounts[0].bind_mode, "pair");
  // Built as system_id@host:port with the port defaulting to 2775; the IPv6 host is joined without
  // brackets.
  EXPECT_EQ(c.accounts[1].name, "you@::1:2775");  // named by default
  EXPECT_EQ(c.accounts[1].password, "second secret");
  EXPECT_EQ(c.accounts[1].bind_mode, "transceiver");
  ::unsetenv("SMPPGW_TEST_NODE2");
}

TEST_F(SmppGwConfig, RedisLoginAndSentinels) {
  // The \r\n ending checks that a Windows-style line end is stripped as well.
  const QString pw = Write("redis.pw", "r-secret\r\n");
  smppgw::TGatewayConfig c;
  // --smsc supplies the one account, so this row passes the "no account" check and only the Redis
  // and sentinel switches are under test; the second sentinel is an IPv6 address in brackets.
  ASSERT_EQ(Read({"--name", "g", "--smsc", "127.0.0.1:2775", "--redis-user",
                  "gw", "--redis-password-file", pw, "--sentinel",
                  "127.0.0.1:26379,[::1]:26380", "--sentinel-master", "m"},
                 c),
            "");
  EXPECT_EQ(c.redis_user, "gw");
  EXPECT_EQ(c.redis_password, "r-secret");
  ASSERT_EQ(c.sentinels.size(), 2u);
  EXPECT_EQ(c.sentinels[0], std::make_pair(std::string("127.0.0.1"), 26379));
  EXPECT_EQ(c.sentinels[1].second, 26380);
  EXPECT_EQ(c.sentinel_master, "m");
  // No --stream-maxlen is given here, so 1000000 is the default ReadSettings fills in.
  EXPECT_EQ(c.stream_maxlen, 1000000);  // the default
}

TEST_F(SmppGwConfig, WhatIsRefused) {
  // A valid account, so the Redis password row below fails only on redis_password and not on a
  // missing account.
  const QString ok_account =
      R"({"name": "n", "system_id": "me", "password_env": "X"})";
  // A row is a case that must be refused: optional JSON, switches, and a piece of text the error
  // must contain.
  struct Row {
    const char* name;
    QByteArray json;  // written as --config when not empty
    QStringList args;
    const char* error;  // part of the message
  } rows[] = {
      {"a password in the file",
       R"({"name": "g", "accounts": [{"system_id": "me", "password": "p"}]})",
       {},
       "give password_file or password_env, not the password"},
      {"a Redis password in the file",
       R"({"name": "g", "redis_password": "p", "accounts": [)" +
           ok_account.toUtf8() + "]}",
       {},
       "not the password"},
      {"a bad bind_mode",
       R"({"name": "g", "accounts": [{"system_id": "me", "bind_mode": "rx"}]})",
       {},
       "bind_mode is"},
      {"window 0",
       R"({"name": "g", "accounts": [{"system_id": "me", "window": 0}]})",
       {},
       "window 1..10000"},
      {"a file that is no JSON object", "[1, 2", {}, "--config:"},
      {"a password file that is not there",
       R"({"name": "g", "accounts": [{"system_id": "me",
          "password_file": "/nonexistent/pw"}]})",
       {},
       "cannot read the password file"},
      {"a bad redis address",
       R"({"name": "g", "redis": "nohost"})",
       {},
       "redis wants HOST:PORT"},
      {"no name", "", {"--smsc", "127.0.0.1:2775"}, "--name"},
      {"no account", "", {"--name", "g"}, "no account"},
      {"claim-idle-ms too small",
       "",
       {"--name", "g", "--smsc", "127.0.0.1:2775", "--claim-idle-ms", "50"},
       "--claim-idle-ms wants 100 or more"},
      {"a negative stream-maxlen",
       "",
       {"--name", "g", "--smsc", "127.0.0.1:2775", "--stream-maxlen", "-1"},
       "--stream-maxlen"},
      {"a sentinel without the master's name",
       "",
       {"--name", "g", "--smsc", "127.0.0.1:2775", "--sentinel",
        "127.0.0.1:26379"},
       "--sentinel-master"},
      {"a bad sentinel address",
       "",
       {"--name", "g", "--smsc", "127.0.0.1:2775", "--sentinel", "x",
        "--sentinel-master", "m"},
       "--sentinel wants"},
      {"a Redis user without a password",
       "",
       {"--name", "g", "--smsc", "127.0.0.1:2775", "--redis-user", "u"},
       "wants a password"},
      {"a bad smsc address",
       "",
       {"--name", "g", "--smsc", "2775"},
       "--smsc wants HOST:PORT"},
      {"a JSON array", "[{\"name\": \"g\"}]", {}, "holds a JSON array"},
      {"JSON cut short", "{\"name\": ", {}, "at offset"},
      {"no shards",
       "",
       {"--name", "g", "--smsc", "127.0.0.1:1", "--shards", "0"},
       "shards wants 1..1024"},
      {"a shard past the last",
       "",
       {"--name", "g", "--smsc", "127.0.0.1:1", "--shards", "2", "--serve",
        "0,2"},
       "serve wants shard numbers 0..1"},
      {"a negative request expiry",
       "{\"request_ttl_s\": -5}",
       {"--name", "g", "--smsc", "127.0.0.1:1"},
       "request_ttl_s wants"},
  };
  ::unsetenv("SMPPGW_REDIS_PASSWORD");
  // SMPPGW_REDIS_PASSWORD is cleared just before this loop, so a password set in the environment
  // cannot satisfy the "Redis user without a password" row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QStringList args = row.args;
    // Every row writes to the same c.json, so each row overwrites the previous row's file; rows
    // with empty json pass switches only.
    if (!row.json.isEmpty()) args << "--config" << Write("c.json", row.json);
    smppgw::TGatewayConfig c;
    // Only a substring is matched; on failure Read runs again so the actual message is printed.
    EXPECT_NE(Read(args, c).find(row.error), std::string::npos)
        << Read(args, c);
  }
  smppgw::TGatewayConfig c;
  // With a config path that was never written, the whole error is exactly this text, not just a
  // part of it.
  EXPECT_EQ(Read({"--config", dir_.filePath("missing.json")}, c),
            "cannot read --config");
}

// What a request in the stream may say: each bad one refused naming its
// field, each good one read as the component takes it.
TEST(SmppGwRequest, BadFieldsAreNamedGoodOnesRead) {
  using F = std::map<std::string, std::string>;
  // The smallest accepted request; each bad row changes one field of it.
  const F good{{"from", "1234"}, {"to", "4600"}, {"text", "hi"}};
  // Copies the good fields, removes the keys in drop, then sets or replaces the keys in extra, so
  // a row differs from the good request in just the fields it names.
  auto with = [&](F extra, std::initializer_list<const char*> drop = {}) {
    F f = good;
    for (const char* d : drop) f.erase(d);
    for (auto& [k, v] : extra) f[k] = v;
    return f;
  };
  struct Row {
    const char* name;
    F fields;
    const char* error;
  };
  const Row bad[] = {
      {"no text", with({}, {"text"}), "text: missing"},
      {"no from", with({}, {"from"}), "from: missing"},
      {"no to", with({}, {"to"}), "to: missing"},
      {"a blank from", with({{"from", "  "}}), "from: empty"},
      {"a blank after a comma", with({{"to", "4600, "}}),
       "to: an empty destination"},
      {"a trailing comma", with({{"to", "4600,"}}), "to: an empty destination"},
      {"an empty to", with({{"to", ""}}), "to: an empty destination"},
      {"letters", with({{"to", "4600,abc"}}), "to: \"abc\" is not a number"},
      {"a plus alone", with({{"to", "+"}}), "to: \"+\" is not a number"},
      {"21 digits", with({{"to", std::string(21, '1')}}), "is not a number"},
      {"twice", with({{"to", "4600, 4600"}}), "to: 4600 given twice"},
      {"klingon", with({{"encoding", "klingon"}}), "encoding: \"klingon\""},
      {"upper case", with({{"encoding", "UCS2"}}), "encoding: \"UCS2\""},
      {"split", with({{"split", "nosuch"}}), "split: \"nosuch\""},
      {"receipt letters", with({{"registered_delivery", "abc"}}),
       "registered_delivery: \"abc\""},
      {"receipt too big", with({{"registered_delivery", "256"}}),
       "registered_delivery"},
      {"validity", with({{"validity", "tomorrow"}}), "validity: \"tomorrow\""},
      {"expiry", with({{"expires", "soon"}}), "expires: \"soon\""},
  };
  for (const Row& row : bad) {
    SCOPED_TRACE(row.name);
    smppgw::TRequestFields out;
    // "1000-0" stands for the stream entry id and 0 for the lifetime in seconds; the message is
    // again printed by a second call on failure.
    EXPECT_NE(smppgw::ReadRequest(row.fields, "1000-0", 0, out).find(row.error),
              std::string::npos)
        << smppgw::ReadRequest(row.fields, "1000-0", 0, out);
  }
  smppgw::TRequestFields out;
  // Blanks and the tab around each number are trimmed and the leading + is kept, so " 4600
  // ,+4711\t" becomes "4600,+4711".
  ASSERT_EQ(smppgw::ReadRequest(with({{"to", " 4600 ,+4711\t"},
                                      {"encoding", "ucs2"},
                                      {"split", "sar"},
                                      {"registered_delivery", "0"}}),
                                "1000-0", 60, out),
            "");
  EXPECT_EQ(out.to, "4600,+4711");
  EXPECT_EQ(out.options.encoding, smpp::TTextEncoding::Ucs2);
  EXPECT_EQ(out.options.split, smpp::TSplit::Sar);
  EXPECT_EQ(out.options.registered_delivery, 0);
  // The entry id "1000-0" gives 1000 ms, and 60 s of lifetime adds 60000 ms, so the expiry is
  // 61000.
  EXPECT_EQ(out.expires_ms, 1000 + 60 * 1000);  // from the entry's time
  ASSERT_EQ(
      smppgw::ReadRequest(with({{"expires", "2000000000"}}), "1000-0", 60, out),
      "");
  // An explicit expires value, given in seconds, replaces the id-plus-lifetime result: 2000000000
  // s becomes 2000000000000 ms.
  EXPECT_EQ(out.expires_ms, 2000000000LL * 1000);
}

TEST(SmppGwShards, KeysOfAShardShareOneSlot) {
  // Redis Cluster's own examples of key slots.
  EXPECT_EQ(smppgw::KeySlot("foo"), 12182);
  // Only the part inside braces is hashed, so keys that share "{user1000}" land in one slot.
  EXPECT_EQ(smppgw::KeySlot("{user1000}.following"),
            smppgw::KeySlot("{user1000}.followers"));
  // With one shard the prefix is just wrapped in braces, and a prefix that already holds braces is
  // kept unchanged.
  EXPECT_EQ(smppgw::ShardTag("smppgw", 0, 1), "{smppgw}");
  EXPECT_EQ(smppgw::ShardTag("{own}x", 0, 1), "{own}x");
  // With several shards the shard number goes inside the braces, so each shard's keys share one
  // slot while different shards can hash to different slots.
  EXPECT_EQ(smppgw::ShardTag("smppgw", 2, 3), "{smppgw.2}");
}

}  // namespace
