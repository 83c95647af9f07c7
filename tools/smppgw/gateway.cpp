#include "gateway.h"

#include <hiredis/hiredis.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QRandomGenerator>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "request.h"

namespace smppgw {

namespace {

// XADD of the fields in `f`, capped near `cap` entries (0: no cap).
#define SMPPGW_LUA_ADD                                                       \
  "local function add(key, cap, f)\n"                                        \
  "  if tonumber(cap) > 0 then\n"                                            \
  "    return redis.call('XADD', key, 'MAXLEN', '~', cap, '*', unpack(f))\n" \
  "  end\n"                                                                  \
  "  return redis.call('XADD', key, '*', unpack(f))\n"                       \
  "end\n"

// Marks a request as being sent by `owner` unless someone marked it before:
// a marker left by an owner, this one included, means that owner may have
// submitted it, so the request is not sent a second time. Only `fresh` 1
// (the owner knows it never submitted it: its earlier begin went
// unanswered) lets the owner's own marker through. When the marker's owner
// recorded message ids, the claimer takes the request over to ask the SMSC
// about them; otherwise it ends as "unknown".
// KEYS: progress, submit, result, ids. ARGV: owner, group, entry, ttl, id,
// cap, fresh, gateway.
const char* kBeginScript = SMPPGW_LUA_ADD R"(
local v = redis.call('GET', KEYS[1])
if v ~= 'done' then
  local ids = redis.call('HGETALL', KEYS[4])
  if #ids > 0 then
    redis.call('SET', KEYS[1], 'sending:' .. ARGV[1], 'EX', ARGV[4])
    local out = {'query', v and string.sub(v, 9) or ''}
    for i = 1, #ids do out[#out + 1] = ids[i] end
    return out
  end
  if (not v) or (ARGV[7] == '1' and v == 'sending:' .. ARGV[1]) then
    redis.call('SET', KEYS[1], 'sending:' .. ARGV[1], 'EX', ARGV[4])
    return 'go'
  end
  add(KEYS[3], ARGV[6], {'id', ARGV[5], 'entry', ARGV[3],
    'outcome', 'unknown', 'gateway', ARGV[8],
    'detail', 'claimed from ' .. string.sub(v, 9) .. ', which may have submitted it'})
  redis.call('SET', KEYS[1], 'done', 'EX', ARGV[4])
end
redis.call('XACK', KEYS[2], ARGV[2], ARGV[3])
if v == 'done' then return 'done' end
return 'unknown'
)";

// Writes the result and acks the request in one step, only while the
// request is still ours: a claimer that reported it already wins.
// KEYS: progress, submit, result, ids. ARGV: owner, group, entry, ttl, cap,
// fields...
const char* kFinishScript = SMPPGW_LUA_ADD R"(
if redis.call('GET', KEYS[1]) ~= 'sending:' .. ARGV[1] then return 0 end
add(KEYS[3], ARGV[5], {unpack(ARGV, 6)})
redis.call('XACK', KEYS[2], ARGV[2], ARGV[3])
redis.call('SET', KEYS[1], 'done', 'EX', ARGV[4])
redis.call('DEL', KEYS[4])
return 1
)";

// Records an accepted part: the map for receipts and the request's own
// list, both before its result. KEYS: mid, ids. ARGV: map value, part,
// account and message id, ttl.
const char* kRecordScript = R"(
redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[4])
redis.call('HSET', KEYS[2], ARGV[2], ARGV[3])
redis.call('EXPIRE', KEYS[2], ARGV[4])
return 1
)";

// Writes a receipt or an incoming message unless the same one was written
// before: an SMSC resends what it got no answer for, and a write is sent
// again after Redis dropped. KEYS: seen, stream. ARGV: ttl, cap, fields...
const char* kOnceScript = SMPPGW_LUA_ADD R"(
if not redis.call('SET', KEYS[1], '1', 'NX', 'EX', ARGV[1]) then return 0 end
add(KEYS[2], ARGV[2], {unpack(ARGV, 3)})
return 1
)";

// Trims the requests every group has acknowledged: below the oldest
// pending one, or past the last one delivered when none is pending.
// KEYS: submit.
const char* kTrimScript = R"(
local low
local function less(a, b)
  local am, as = string.match(a, '(%d+)-(%d+)')
  local bm, bs = string.match(b, '(%d+)-(%d+)')
  am, as, bm, bs = tonumber(am), tonumber(as), tonumber(bm), tonumber(bs)
  return am < bm or (am == bm and as < bs)
end
for _, g in ipairs(redis.call('XINFO', 'GROUPS', KEYS[1])) do
  local name, last
  for i = 1, #g, 2 do
    if g[i] == 'name' then name = g[i + 1] end
    if g[i] == 'last-delivered-id' then last = g[i + 1] end
  end
  local p = redis.call('XPENDING', KEYS[1], name)
  local bound
  if p[1] > 0 then
    bound = p[2]
  else
    local ms, seq = string.match(last, '(%d+)-(%d+)')
    bound = ms .. '-' .. string.format('%d', tonumber(seq) + 1)
  end
  if (not low) or less(bound, low) then low = bound end
end
if not low then return 0 end
return redis.call('XTRIM', KEYS[1], 'MINID', low)
)";

// Forgets our marker of a request that never left, so the next owner
// sends it normally. KEYS: progress. ARGV: owner.
const char* kHandBackScript = R"(
if redis.call('GET', KEYS[1]) == 'sending:' .. ARGV[1] then
  redis.call('DEL', KEYS[1])
  return 1
end
return 0
)";

const char* StateName(int state) {
  static const char* const names[] = {"",        "ENROUTE", "DELIVRD",
                                      "EXPIRED", "DELETED", "UNDELIV",
                                      "ACCEPTD", "UNKNOWN", "REJECTD"};
  return state >= 1 && state <= 8 ? names[state] : "";
}

// Test only: the gateway dies right after recording a message id, before
// the request's result is written, so a test can show how a claimer
// resolves that.
bool ExitAfterRecord() {
  static const bool on =
      std::getenv("SMPPGW_TEST_EXIT_AFTER_RECORD") != nullptr;
  return on;
}

const redisReply* Element(const redisReply* r, size_t i) {
  if (r == nullptr || r->type != REDIS_REPLY_ARRAY || i >= r->elements)
    return nullptr;
  return r->element[i];
}

// The windowed sender's names for its final results, as one word each.
std::string OutcomeText(smpp::TQueuedOutcome o) {
  std::string name = smpp::QueuedOutcomeName(o);
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

std::string Field(const std::map<std::string, std::string>& f,
                  const std::string& name, const std::string& otherwise = {}) {
  const auto it = f.find(name);
  return it == f.end() ? otherwise : it->second;
}

TRedisTarget Target(const TGatewayConfig& c, const std::string& tag) {
  return {c.redis_host, c.redis_port,      c.redis_user, c.redis_password,
          c.sentinels,  c.sentinel_master, c.cluster,    tag};
}

}  // namespace

std::string ShardTag(const std::string& prefix, int n, int shards) {
  // A prefix that brings its own hash tag is taken as it stands.
  if (shards == 1 && prefix.find('{') != std::string::npos &&
      prefix.find('}') != std::string::npos)
    return prefix;
  return "{" + prefix + (shards == 1 ? "" : "." + std::to_string(n)) + "}";
}

TGateway::TGateway(TGatewayConfig config) : config_(std::move(config)) {
  owner_ = config_.name + ":" + std::to_string(::getpid()) + "." +
           std::to_string(QRandomGenerator::global()->generate() % 100000);
  for (std::size_t i = 0; i < config_.accounts.size(); ++i) {
    auto a = std::make_unique<TAccount>();
    a->config = config_.accounts[i];
    auto& info = a->client.ClientInfo();
    info.Host = a->config.host;
    info.Port = a->config.port;
    info.UserID = a->config.system_id;
    info.Password = a->config.password;
    // One transceiver link carries submits, receipts and MO alike.
    if (a->config.bind_mode == "transceiver")
      a->client.Transport().BindMode = smpp::TBindMode::Transceiver;
    a->client.Sending().Window = a->config.window;
    a->client.Sending().MaxPerSecond = a->config.max_rate;
    // Receipts and MO are answered once they are in Redis, so one that
    // dies with us is sent again by the SMSC.
    a->client.Acknowledgement().Manual = true;
    a->client.Acknowledgement().TimeoutMs = config_.ack_timeout_ms;
    const int index = static_cast<int>(i);
    a->client.OnQueuedResult = [this, index](smpp::TSmppClient*,
                                             const smpp::TQueuedResult& r) {
      OnQueued(index, r);
    };
    a->client.OnMessageResult = [this, index](smpp::TSmppClient*,
                                              const smpp::TMessageResult& r) {
      OnMessageResult(index, r);
    };
    a->client.OnReceipt = [this, index](smpp::TSmppClient*,
                                        const smpp::TDeliveryReceipt& r) {
      OnReceipt(index, r, 0);
    };
    a->client.OnMessage = [this, index](smpp::TSmppClient*,
                                        const smpp::TDeliveredMessage& m) {
      OnMessage(index, m);
    };
    a->client.OnQueryResult = [this, index](smpp::TSmppClient*,
                                            const smpp::TQueryResult& r) {
      OnQueryAnswer(index, r);
    };
    a->client.OnLinkState = [this, index](smpp::TSmppClient*,
                                          const smpp::TLinkStateEvent& e) {
      if (e.state == smpp::TLinkState::Bound ||
          e.state == smpp::TLinkState::Closed)
        std::fprintf(
            stderr, "smppgw: %s %s %s%s%s\n",
            accounts_[static_cast<std::size_t>(index)]->config.name.c_str(),
            e.link == smpp::TLinkId::Rcx ? "receiver" : "transmitter",
            e.state == smpp::TLinkState::Bound ? "bound" : "closed",
            e.reason.empty() ? "" : ": ", e.reason.c_str());
      if (e.state == smpp::TLinkState::Bound)
        QTimer::singleShot(0, &claim_timer_, [this] { ReadMore(); });
    };
    accounts_.push_back(std::move(a));
  }
  for (int n = 0; n < config_.shards; ++n) {
    auto s = std::make_unique<TShard>();
    s->index = n;
    s->tag = ShardTag(config_.prefix, n, config_.shards);
    s->served = config_.serve.empty() ||
                std::find(config_.serve.begin(), config_.serve.end(), n) !=
                    config_.serve.end();
    const std::string suffix = config_.shards == 1 ? "" : " " + s->tag;
    s->cmd = std::make_unique<TRedisLink>(Target(config_, s->tag),
                                          "commands" + suffix);
    s->cmd->OnUp = [this, n] {
      if (Shard(n).served)
        SetUpGroup(Shard(n));
      else
        Flush();
    };
    s->cmd->OnDown = [this, n] {
      TShard& sh = Shard(n);
      sh.group_ready = false;
      sh.own_history_read = false;
      // A begin whose answer was lost: asked again once the group is set.
      for (auto& [key, req] : requests_)
        if (key.first == n) req.beginning = false;
    };
    if (s->served) {
      s->reader = std::make_unique<TRedisLink>(Target(config_, s->tag),
                                               "reader" + suffix);
      s->reader->OnUp = [this] { ReadMore(); };
    }
    shards_.push_back(std::move(s));
  }
  claim_timer_.setInterval(std::max(100, config_.claim_idle_ms / 2));
  QObject::connect(&claim_timer_, &QTimer::timeout, [this] { Claim(); });
  heartbeat_timer_.setInterval(std::max(100, config_.claim_idle_ms / 3));
  QObject::connect(&heartbeat_timer_, &QTimer::timeout,
                   [this] { Heartbeat(); });
  retry_timer_.setSingleShot(true);
  QObject::connect(&retry_timer_, &QTimer::timeout, [this] { Flush(); });
  stop_deadline_.setSingleShot(true);
  QObject::connect(&stop_deadline_, &QTimer::timeout, [this] {
    if (!forced_) {
      // What cannot finish is reported as it stands; a little longer for
      // those writes.
      forced_ = true;
      std::fprintf(stderr,
                   "smppgw: shutdown deadline with %zu requests unsettled\n",
                   Held());
      refusing_deliveries_ = true;
      ForceSettle();
      stop_deadline_.start(5000);
      CheckShutdown();
      return;
    }
    std::size_t unwritten = 0;
    for (auto& s : shards_) unwritten += s->outbox.size();
    std::fprintf(stderr,
                 "smppgw: giving up with %zu requests held, %zu writes and "
                 "%zu receipts or messages unwritten\n",
                 Held(), unwritten, deliveries_held_);
    requests_.clear();
    for (auto& s : shards_) s->outbox.clear();
    deliveries_held_ = 0;
    CheckShutdown();
  });
}

TGateway::~TGateway() = default;

std::string TGateway::Key(int shard, const std::string& what) const {
  return shards_[static_cast<std::size_t>(shard)]->tag + ":" + what;
}

bool TGateway::Writable(int shard) const {
  const TShard& s = *shards_[static_cast<std::size_t>(shard)];
  return s.cmd->Up() && (s.group_ready || !s.served);
}

void TGateway::SetUpGroup(TShard& s) {
  // A restarted Redis without persistence has lost the group: make sure.
  const int n = s.index;
  s.cmd->Command(
      {"XGROUP", "CREATE", Key(n, "submit"), config_.group, "0", "MKSTREAM"},
      [this, n](redisReply* r) {
        TShard& sh = Shard(n);
        if (r == nullptr) return;  // down again: the next OnUp tries
        const std::string t = ReplyText(r);
        if (ReplyIsError(r) && t.rfind("BUSYGROUP", 0) != 0) {
          // LOADING after a restart, among others: try again shortly.
          std::fprintf(stderr, "smppgw: XGROUP CREATE: %s\n", t.c_str());
          QTimer::singleShot(500, &claim_timer_, [this, n] {
            if (Shard(n).cmd->Up() && !Shard(n).group_ready)
              SetUpGroup(Shard(n));
          });
          return;
        }
        sh.group_ready = true;
        Flush();
        for (auto& [key, req] : requests_)
          if (key.first == n && !req.submitted && !req.beginning &&
              !req.settling)
            Reserve(key);
        ReadOwnHistory(sh);
      });
}

void TGateway::Start() {
  std::fprintf(stderr, "smppgw: %s starting with %zu account(s)\n",
               owner_.c_str(), accounts_.size());
  for (auto& a : accounts_) a->client.Connect();
  for (auto& s : shards_) {
    s->cmd->Start();
    if (s->reader) s->reader->Start();
  }
  claim_timer_.start();
  heartbeat_timer_.start();
}

int TGateway::Capacity() const {
  // Enough to keep every window full with as many waiting behind it.
  int room = 0;
  for (const auto& a : accounts_) room += 2 * a->config.window;
  return room - static_cast<int>(requests_.size());
}

void TGateway::ReadMore() {
  for (auto& s : shards_)
    if (s->served) ReadMore(*s);
}

void TGateway::ReadMore(TShard& s) {
  if (s.reading || stopping_ || !s.group_ready || !s.own_history_read ||
      !s.reader->Up() || !s.cmd->Up())
    return;
  bool bound = false;
  for (const auto& a : accounts_)
    bound = bound || a->client.TcxState() == smpp::TLinkState::Bound;
  int served = 0;
  for (const auto& x : shards_) served += x->served ? 1 : 0;
  const int room = Capacity();
  if (!bound || room <= 0) return;
  s.reading = true;
  const int n = s.index;
  s.reader->Command(
      {"XREADGROUP", "GROUP", config_.group, config_.name, "COUNT",
       std::to_string(std::max(1, room / served)), "BLOCK",
       std::to_string(config_.block_ms), "STREAMS", Key(n, "submit"), ">"},
      [this, n](redisReply* r) {
        TShard& sh = Shard(n);
        sh.reading = false;
        if (r == nullptr) return;  // down: OnUp reads again
        if (ReplyIsError(r)) {
          std::fprintf(stderr, "smppgw: XREADGROUP: %s\n",
                       ReplyText(r).c_str());
          if (sh.cmd->Up()) {
            sh.group_ready = false;
            SetUpGroup(sh);
          }
          return;
        }
        OnEntries(n, const_cast<redisReply*>(Element(Element(r, 0), 1)));
        ReadMore(sh);
      });
}

void TGateway::ReadOwnHistory(TShard& s) {
  // What Redis delivered to us before and we do not hold: replies lost
  // when the link dropped.
  const int n = s.index;
  s.cmd->Command({"XREADGROUP", "GROUP", config_.group, config_.name, "COUNT",
                  "100000", "STREAMS", Key(n, "submit"), "0"},
                 [this, n](redisReply* r) {
                   if (r == nullptr) return;  // the next OnUp reads it
                   if (ReplyIsError(r)) {
                     QTimer::singleShot(500, &claim_timer_, [this, n] {
                       if (Shard(n).cmd->Up() && Shard(n).group_ready)
                         ReadOwnHistory(Shard(n));
                     });
                     return;
                   }
                   OnEntries(
                       n, const_cast<redisReply*>(Element(Element(r, 0), 1)));
                   Shard(n).own_history_read = true;
                   ReadMore(Shard(n));
                 });
}

void TGateway::OnEntries(int shard, redisReply* entries) {
  if (entries == nullptr || entries->type != REDIS_REPLY_ARRAY) return;
  for (size_t i = 0; i < entries->elements; ++i) {
    const redisReply* e = entries->element[i];
    const std::string entry = ReplyText(Element(e, 0));
    const redisReply* kv = Element(e, 1);
    if (entry.empty()) continue;
    if (kv == nullptr || kv->type != REDIS_REPLY_ARRAY) {
      // Trimmed away: nothing to send, nothing to answer.
      Shard(shard).cmd->Command(
          {"XACK", Key(shard, "submit"), config_.group, entry}, nullptr);
      continue;
    }
    std::map<std::string, std::string> fields;
    for (size_t k = 0; k + 1 < kv->elements; k += 2)
      fields[ReplyText(kv->element[k])] = ReplyText(kv->element[k + 1]);
    Begin(shard, entry, std::move(fields));
  }
}

void TGateway::Begin(int shard, const std::string& entry,
                     std::map<std::string, std::string> fields) {
  const TKey key{shard, entry};
  if (requests_.contains(key) || stopping_) return;
  TRequest& req = requests_[key];
  req.key = key;
  req.fields = std::move(fields);
  ++counters_.read;
  Reserve(key);
}

void TGateway::Reserve(const TKey& key) {
  TRequest& req = requests_.at(key);
  const auto& [shard, entry] = key;
  // Entries can come from the reader link while the command link is down:
  // the begin waits for the group to be set up again, which asks for it.
  if (!Writable(shard)) {
    req.beginning = false;
    return;
  }
  const std::string id = Field(req.fields, "id", entry);
  const bool fresh = req.begun;  // an earlier begin of ours went unanswered
  req.begun = true;
  req.beginning = true;
  const int seq = ++req.begin_seq;
  Shard(shard).cmd->Command(
      {"EVAL", kBeginScript, "4", Key(shard, "progress:" + entry),
       Key(shard, "submit"), Key(shard, "result"), Key(shard, "ids:" + entry),
       owner_, config_.group, entry, std::to_string(config_.map_ttl_s), id,
       std::to_string(config_.stream_maxlen), fresh ? "1" : "0", config_.name},
      [this, key, seq](redisReply* r) {
        const auto it = requests_.find(key);
        if (it == requests_.end()) return;
        TRequest& req = it->second;
        if (r == nullptr) {
          // Lost with the link: asked again once the group is set up (a
          // begin left marked as under way would hold the entry for ever).
          if (seq == req.begin_seq && !req.submitted) req.beginning = false;
          return;
        }
        // A begin sent again after a reconnect may find the marker an
        // earlier one of ours set (a MOVED one is sent again by the link):
        // only the latest answer counts, so it is submitted once.
        if (seq != req.begin_seq || req.submitted) return;
        req.beginning = false;
        if (r->type == REDIS_REPLY_ARRAY &&
            ReplyText(Element(r, 0)) == "query") {
          Resolve(key, r);
          return;
        }
        const std::string verdict = ReplyText(r);
        if (ReplyIsError(r)) {
          std::fprintf(stderr, "smppgw: begin %s: %s\n", key.second.c_str(),
                       verdict.c_str());
          if (stopping_) {
            // Still pending in the group: another gateway takes it.
            requests_.erase(it);
            CheckShutdown();
            return;
          }
          QTimer::singleShot(1000, &claim_timer_, [this, key] {
            const auto again = requests_.find(key);
            if (again != requests_.end() && !again->second.beginning &&
                !again->second.submitted && Writable(key.first))
              Reserve(key);
          });
          return;
        }
        if (verdict != "go") {
          requests_.erase(it);
          ReadMore();
          CheckShutdown();
          return;
        }
        if (stopping_) {
          HandBack(req);
          return;
        }
        Submit(req);
      });
}

void TGateway::Submit(TRequest& req) {
  req.submitted = true;
  TRequestFields rf;
  const std::string why =
      ReadRequest(req.fields, req.key.second, config_.request_ttl_s, rf);
  if (!why.empty()) {
    Finish(req, "refused", {"detail", why});
    return;
  }
  if (rf.expires_ms > 0 &&
      QDateTime::currentMSecsSinceEpoch() >= rf.expires_ms) {
    Finish(req, "expired",
           {"detail", "expired at " +
                          QDateTime::fromMSecsSinceEpoch(rf.expires_ms)
                              .toUTC()
                              .toString(Qt::ISODate)
                              .toStdString() +
                          "; not sent"});
    return;
  }
  // The bound transmitter with the fewest requests on it.
  int best = -1;
  std::size_t best_load = 0;
  for (std::size_t i = 0; i < accounts_.size(); ++i) {
    const auto& a = *accounts_[i];
    const bool bound = a.client.TcxState() == smpp::TLinkState::Bound;
    const std::size_t load = a.by_number.size() + (bound ? 0 : 1000000);
    if (best < 0 || load < best_load) {
      best = static_cast<int>(i);
      best_load = load;
    }
  }
  TAccount& a = *accounts_[static_cast<std::size_t>(best)];
  req.account = best;
  const uint64_t number =
      a.client.QueueMessage(rf.from, rf.to, rf.text, rf.options);
  if (number == 0) {
    // Nothing left: a request the SMSC never saw.
    Finish(req, "refused", {"detail", a.client.LastSendError()});
    return;
  }
  req.number = number;
  a.by_number[number] = req.key;
}

void TGateway::OnQueued(int account, const smpp::TQueuedResult& r) {
  if (!r.Final()) return;
  TAccount& a = *accounts_[static_cast<std::size_t>(account)];
  const auto n = a.by_number.find(r.request);
  if (n == a.by_number.end()) return;
  const auto it = requests_.find(n->second);
  if (it == requests_.end()) return;
  TRequest& req = it->second;
  req.results.push_back({r.destination, r.part, r.parts, r.outcome,
                         r.command_status, r.message_id});
  if (r.outcome != smpp::TQueuedOutcome::Accepted || r.message_id.empty())
    return;
  // Before the result: a receipt may come on any gateway's receiver, and
  // a claimer may have to ask the SMSC about it.
  const auto& [shard, entry] = req.key;
  TPending record{
      shard,
      {"EVAL", kRecordScript, "2",
       Key(shard, "mid:" + a.config.name + ":" + r.message_id),
       Key(shard, "ids:" + entry),
       entry + "\t" + Field(req.fields, "id") + "\t" + r.destination + "\t" +
           std::to_string(r.part),
       r.destination + "\t" + std::to_string(r.part) + "\t" +
           std::to_string(r.parts),
       a.config.name + "\t" + r.message_id, std::to_string(config_.map_ttl_s)},
      {-1, {}},
      {}};
  if (ExitAfterRecord()) {
    req.settling = true;  // no result: the exit comes first
    Shard(shard).cmd->Command(record.args, [](redisReply*) { ::_exit(3); });
    return;
  }
  Write(std::move(record));
}

void TGateway::OnMessageResult(int account, const smpp::TMessageResult& r) {
  TAccount& a = *accounts_[static_cast<std::size_t>(account)];
  const auto n = a.by_number.find(r.request);
  if (n == a.by_number.end()) return;
  const auto it = requests_.find(n->second);
  a.by_number.erase(n);
  if (it == requests_.end() || it->second.settling) return;
  TRequest& req = it->second;
  // Every part final, in queue order.
  req.results.clear();
  for (const auto& p : r.parts)
    req.results.push_back({p.destination, p.part, p.parts, p.outcome,
                           p.command_status, p.message_id});
  Settle(req);
}

void TGateway::Settle(TRequest& req) {
  using O = smpp::TQueuedOutcome;
  bool never_left = !req.results.empty();
  bool unknown = false, refused = false, cancelled = false, accepted = false;
  for (const auto& p : req.results) {
    never_left = never_left && p.outcome == O::Cancelled;
    unknown = unknown || p.outcome == O::TimedOut || p.outcome == O::LinkLost;
    refused = refused || p.outcome == O::Refused || p.outcome == O::Nacked;
    cancelled = cancelled || p.outcome == O::Cancelled;
    accepted = accepted || p.outcome == O::Accepted;
  }
  if (never_left) {
    HandBack(req);
    return;
  }
  // Timed out or lost with the link: the SMSC may have it; not sent again.
  // Some parts left and the rest were taken back at a stop: partly sent,
  // with the ids of those that left.
  const char* outcome = unknown     ? "timed-out"
                        : refused   ? "refused"
                        : cancelled ? "partly-sent"
                        : accepted  ? "accepted"
                                    : "unknown";
  std::vector<std::string> extra;
  if (cancelled && !refused && !unknown)
    extra = {"detail", "stopped before every part had left"};
  Finish(req, outcome, std::move(extra));
}

void TGateway::Finish(TRequest& req, const std::string& outcome,
                      std::vector<std::string> extra) {
  req.settling = true;
  uint32_t status = 0;
  std::string ids, parts;
  for (const auto& p : req.results) {
    if (status == 0) status = p.status;
    if (!p.message_id.empty()) ids += (ids.empty() ? "" : ",") + p.message_id;
    parts += (parts.empty() ? "" : ";") + p.to + "/" + std::to_string(p.part) +
             ":" + OutcomeText(p.outcome) +
             (p.status != 0 ? ":" + std::to_string(p.status) : "") +
             (p.message_id.empty() ? "" : ":" + p.message_id);
  }
  const std::string account =
      req.account >= 0
          ? accounts_[static_cast<std::size_t>(req.account)]->config.name
          : std::string();
  const auto& [shard, entry] = req.key;
  std::vector<std::string> args{"EVAL",
                                kFinishScript,
                                "4",
                                Key(shard, "progress:" + entry),
                                Key(shard, "submit"),
                                Key(shard, "result"),
                                Key(shard, "ids:" + entry),
                                owner_,
                                config_.group,
                                entry,
                                std::to_string(config_.map_ttl_s),
                                std::to_string(config_.stream_maxlen),
                                "id",
                                Field(req.fields, "id", entry),
                                "entry",
                                entry,
                                "outcome",
                                outcome,
                                "status",
                                std::to_string(status),
                                "message_ids",
                                ids,
                                "parts",
                                parts,
                                "gateway",
                                config_.name,
                                "account",
                                account};
  if (!req.claimed_from.empty() && !req.queries.empty()) {
    std::string states, why;
    for (const auto& q : req.queries) {
      states += (states.empty() ? "" : ",") + q.state;
      if (!q.error.empty()) why += "; " + q.message_id + ": " + q.error;
    }
    args.push_back("state");
    args.push_back(states);
    extra = {"detail", "claimed from " + req.claimed_from +
                           ", which had sent it; resolved by query_sm" + why};
  }
  args.insert(args.end(), extra.begin(), extra.end());
  Write({shard, std::move(args), req.key, [this, outcome](const redisReply* r) {
           // 0: a claimer reported it first.
           if (r->type == REDIS_REPLY_INTEGER && r->integer == 1)
             ++counters_.results[outcome];
         }});
}

void TGateway::Resolve(const TKey& key, const redisReply* reply) {
  TRequest& req = requests_.at(key);
  req.claimed_from = ReplyText(Element(reply, 1));
  if (req.claimed_from.empty()) req.claimed_from = "?";
  // What was recorded, by destination: part -> (account, message id).
  std::map<std::string, std::map<int, std::pair<std::string, std::string>>>
      recorded;
  std::map<std::string, int> parts_of;
  for (size_t i = 2; i + 1 < reply->elements; i += 2) {
    const std::string field = ReplyText(reply->element[i]);
    const std::string value = ReplyText(reply->element[i + 1]);
    const std::size_t a = field.find('\t'), b = field.find('\t', a + 1);
    const std::size_t c = value.find('\t');
    if (b == std::string::npos || c == std::string::npos) continue;
    const std::string to = field.substr(0, a);
    recorded[to][std::atoi(field.substr(a + 1, b - a - 1).c_str())] = {
        value.substr(0, c), value.substr(c + 1)};
    parts_of[to] = std::atoi(field.substr(b + 1).c_str());
  }
  // Only a request whose every part has its id is known to be accepted
  // whole; the rest may or may not have reached the SMSC.
  std::string error;
  const auto destinations = Destinations(Field(req.fields, "to"), error);
  bool whole = !destinations.empty();
  for (const std::string& dest : destinations) {
    const int parts = parts_of.contains(dest) ? parts_of[dest] : 0;
    whole = whole && parts > 0 &&
            recorded[dest].size() == static_cast<std::size_t>(parts);
    for (const auto& [part, where] : recorded[dest]) {
      TQuery q;
      q.to = dest;
      q.part = part;
      q.message_id = where.second;
      for (std::size_t k = 0; k < accounts_.size(); ++k)
        if (accounts_[k]->config.name == where.first)
          q.account = static_cast<int>(k);
      req.queries.push_back(q);
      req.results.push_back(
          {dest, part, parts, smpp::TQueuedOutcome::Accepted, 0, where.second});
    }
  }
  std::fprintf(stderr, "smppgw: %s was sent by %s: %s\n", key.second.c_str(),
               req.claimed_from.c_str(),
               whole ? "asking the SMSC" : "not every part has its id");
  req.submitted = true;
  if (!whole) {
    // As when nothing was recorded: ours now, so our result is written.
    req.queries.clear();
    Finish(req, "unknown",
           {"detail", "claimed from " + req.claimed_from +
                          ", which may have submitted it"});
    return;
  }
  req.account = req.queries.front().account;
  for (std::size_t i = 0; i < req.queries.size(); ++i) SendQuery(key, i);
}

void TGateway::SendQuery(const TKey& key, std::size_t index) {
  const auto it = requests_.find(key);
  if (it == requests_.end()) return;
  TRequest& req = it->second;
  TQuery& q = req.queries[index];
  if (q.account < 0) {
    q.error = "no account here to ask";
    QueryDone(req, index);
    return;
  }
  TAccount& a = *accounts_[static_cast<std::size_t>(q.account)];
  const auto sequence =
      a.client.QueryMessage(q.message_id, Field(req.fields, "from"));
  if (sequence) {
    a.queries[*sequence] = {key, index};
    return;
  }
  if (a.client.TcxState() == smpp::TLinkState::Bound) {
    q.error = "query_sm cannot carry this id or source address";
    QueryDone(req, index);
    return;
  }
  // Not bound yet: the query waits for the link, a while.
  if (++q.tries > 20 || stopping_) {
    q.error = "the link was not bound to ask";
    QueryDone(req, index);
    return;
  }
  QTimer::singleShot(500, &claim_timer_,
                     [this, key, index] { SendQuery(key, index); });
}

void TGateway::OnQueryAnswer(int account, const smpp::TQueryResult& r) {
  TAccount& a = *accounts_[static_cast<std::size_t>(account)];
  const auto n = a.queries.find(r.sequence_number);
  if (n == a.queries.end()) return;
  const auto [key, index] = n->second;
  a.queries.erase(n);
  const auto it = requests_.find(key);
  if (it == requests_.end()) return;
  TQuery& q = it->second.queries[index];
  if (r.outcome == smpp::TSubmitOutcome::Accepted) {
    q.state = StateName(r.message_state);
  } else {
    using O = smpp::TSubmitOutcome;
    q.error = std::string("query_sm ") + (r.outcome == O::TimedOut ? "timed out"
                                          : r.outcome == O::LinkLost
                                              ? "lost with the link"
                                          : r.outcome == O::Nacked ? "nacked"
                                                                   : "refused");
    if (r.command_status != 0)
      q.error += " " + std::to_string(r.command_status);
  }
  QueryDone(it->second, index);
}

void TGateway::QueryDone(TRequest& req, std::size_t index) {
  req.queries[index].done = true;
  for (const auto& q : req.queries)
    if (!q.done) return;
  // Accepted either way: the SMSC gave each part its id.
  if (!req.settling) Finish(req, "accepted", {});
}

void TGateway::HandBack(TRequest& req) {
  req.settling = true;
  const auto& [shard, entry] = req.key;
  Write(
      {shard,
       {"EVAL", kHandBackScript, "1", Key(shard, "progress:" + entry), owner_},
       req.key,
       {}});
}

void TGateway::Write(TPending p) {
  TShard& s = Shard(p.shard);
  if (!Writable(p.shard)) {
    s.outbox.push_back(std::move(p));
    return;
  }
  auto args = p.args;
  s.cmd->Command(args, [this, p = std::move(p)](redisReply* r) mutable {
    TShard& sh = Shard(p.shard);
    if (r == nullptr) {
      // Not known to have run; each write is safe to run twice. The next
      // OnUp sends it again.
      sh.outbox.push_back(std::move(p));
      return;
    }
    if (ReplyIsError(r)) {
      // Refused (out of memory, a slot moving, ...): kept, and tried again
      // with back-off until Redis takes it.
      std::fprintf(stderr, "smppgw: %s refused, kept to try again: %s\n",
                   p.args[0] == "EVAL" ? "a write" : p.args[0].c_str(),
                   ReplyText(r).c_str());
      sh.outbox.push_back(std::move(p));
      RetryLater();
      return;
    }
    retry_ms_ = 0;
    if (p.done) p.done(r);
    if (p.settles.first >= 0) {
      requests_.erase(p.settles);
      ReadMore();
    }
    CheckShutdown();
  });
}

void TGateway::RetryLater() {
  if (retry_timer_.isActive()) return;
  retry_ms_ = retry_ms_ == 0 ? 100 : std::min(retry_ms_ * 2, 5000);
  retry_timer_.start(retry_ms_);
}

void TGateway::Flush() {
  for (auto& s : shards_) {
    if (!Writable(s->index) || s->outbox.empty()) continue;
    std::deque<TPending> todo;
    todo.swap(s->outbox);
    for (auto& p : todo) Write(std::move(p));
  }
  CheckShutdown();
}

void TGateway::Claim() {
  if (stopping_) return;
  for (auto& sp : shards_) {
    TShard& s = *sp;
    if (!s.served || !s.group_ready || !s.cmd->Up()) continue;
    TrimSubmit(s);
    const int room = Capacity();
    if (room <= 0) return;
    const int n = s.index;
    s.cmd->Command(
        {"XAUTOCLAIM", Key(n, "submit"), config_.group, config_.name,
         std::to_string(config_.claim_idle_ms), "0-0", "COUNT",
         std::to_string(room)},
        [this, n](redisReply* r) {
          if (r == nullptr || ReplyIsError(r)) return;
          const redisReply* entries = Element(r, 1);
          if (entries != nullptr && entries->elements > 0)
            std::fprintf(stderr, "smppgw: claimed %zu idle requests\n",
                         entries->elements);
          OnEntries(n, const_cast<redisReply*>(entries));
          // Deleted entries: nothing to do but forget them.
          const redisReply* gone = Element(r, 2);
          for (size_t i = 0; gone != nullptr && i < gone->elements; ++i)
            Shard(n).cmd->Command({"XACK", Key(n, "submit"), config_.group,
                                   ReplyText(gone->element[i])},
                                  nullptr);
        });
  }
}

void TGateway::TrimSubmit(TShard& s) {
  if (config_.stream_maxlen <= 0) return;
  s.cmd->Command(
      {"EVAL", kTrimScript, "1", Key(s.index, "submit")}, [](redisReply* r) {
        if (r != nullptr && ReplyIsError(r))
          std::fprintf(stderr, "smppgw: trim: %s\n", ReplyText(r).c_str());
      });
}

void TGateway::Heartbeat() {
  // Writes that failed on a link that came back without a new OnUp.
  Flush();
  // Keeps what we hold from looking idle to the others' claims.
  for (auto& s : shards_) {
    if (!s->served || !s->cmd->Up()) continue;
    std::vector<std::string> args{"XCLAIM", Key(s->index, "submit"),
                                  config_.group, config_.name, "0"};
    for (const auto& [key, req] : requests_)
      if (key.first == s->index) args.push_back(key.second);
    if (args.size() == 5) continue;
    args.push_back("JUSTID");
    s->cmd->Command(args, nullptr);
  }
}

void TGateway::Delivered(int account, uint64_t ack) {
  if (ack == 0) return;
  // False when the deadline answered it already: the SMSC sends it again,
  // and the seen key keeps it from being written twice.
  accounts_[static_cast<std::size_t>(account)]->client.Acknowledge(ack, 0);
  if (deliveries_held_ > 0) --deliveries_held_;
  CheckShutdown();
}

void TGateway::RefuseDelivery(int account, uint64_t ack) {
  if (ack == 0) return;
  auto& client = accounts_[static_cast<std::size_t>(account)]->client;
  client.Acknowledge(ack, client.Acknowledgement().TimeoutStatus);
}

void TGateway::OnReceipt(int account, const smpp::TDeliveryReceipt& r,
                         int tries) {
  if (tries == 0) {
    if (refusing_deliveries_) {
      RefuseDelivery(account, r.ack);
      return;
    }
    if (r.ack != 0) ++deliveries_held_;
  }
  const std::string name =
      accounts_[static_cast<std::size_t>(account)]->config.name;
  // The request may live in any shard: its id is looked up in each.
  struct TLookup {
    int left = 0;
    int found = -1;
    std::string value;
    bool down = false;
  };
  auto look = std::make_shared<TLookup>();
  look->left = static_cast<int>(shards_.size());
  const auto answered = [this, account, r, tries, look] {
    if (--look->left > 0) return;
    if (look->found >= 0) {
      WriteReceipt(account, r, look->found, look->value);
      return;
    }
    if (look->down && tries >= 60) {
      // Long past the answer's deadline: the SMSC has been told to send it
      // again (ESME_RX_T_APPN), so it is not kept here any longer.
      if (r.ack != 0 && deliveries_held_ > 0) --deliveries_held_;
      CheckShutdown();
      return;
    }
    if (look->down) {
      QTimer::singleShot(500, &claim_timer_, [this, account, r, tries] {
        OnReceipt(account, r, tries + 1);
      });
      return;
    }
    // A receipt may beat its submit_sm_resp, or the other gateway's
    // write of the map: look again a few times.
    if (tries < 20 && !stopping_) {
      QTimer::singleShot(250, &claim_timer_, [this, account, r, tries] {
        OnReceipt(account, r, tries + 1);
      });
      return;
    }
    int own = 0;
    while (!shards_[static_cast<std::size_t>(own)]->served) ++own;
    WriteReceipt(account, r, own, {});
  };
  for (auto& s : shards_)
    s->cmd->Command(
        {"GET", Key(s->index, "mid:" + name + ":" + r.receipted_message_id)},
        [look, answered, n = s->index](redisReply* reply) {
          if (reply == nullptr || ReplyIsError(reply))
            look->down = true;
          else if (reply->type == REDIS_REPLY_STRING && look->found < 0) {
            look->found = n;
            look->value = ReplyText(reply);
          }
          answered();
        });
}

void TGateway::WriteReceipt(int account, const smpp::TDeliveryReceipt& r,
                            int shard, const std::string& found) {
  const std::string name =
      accounts_[static_cast<std::size_t>(account)]->config.name;
  std::string entry, id, to, part;
  if (!found.empty()) {
    const std::size_t a = found.find('\t'), b = found.find('\t', a + 1),
                      c = found.find('\t', b + 1);
    entry = found.substr(0, a);
    id = found.substr(a + 1, b - a - 1);
    to = found.substr(b + 1, c - b - 1);
    part = c == std::string::npos ? "" : found.substr(c + 1);
  }
  Write({shard,
         {"EVAL",
          kOnceScript,
          "2",
          Key(shard, "seen:receipt:" + name + ":" + r.receipted_message_id +
                         ":" + r.stat),
          Key(shard, "receipt"),
          std::to_string(config_.map_ttl_s),
          std::to_string(config_.stream_maxlen),
          "id",
          id,
          "entry",
          entry,
          "to",
          to.empty() ? r.source_addr : to,
          "part",
          part,
          "message_id",
          r.receipted_message_id,
          "stat",
          r.stat,
          "err",
          r.err,
          "state",
          std::string(1, r.state),
          "account",
          name,
          "gateway",
          config_.name,
          "matched",
          found.empty() ? "0" : "1"},
         {-1, {}},
         [this, account, ack = r.ack,
          matched = !found.empty()](const redisReply* reply) {
           if (reply->type == REDIS_REPLY_INTEGER && reply->integer == 1)
             ++(matched ? counters_.receipts_matched
                        : counters_.receipts_unmatched);
           Delivered(account, ack);
         }});
}

void TGateway::OnMessage(int account, const smpp::TDeliveredMessage& m) {
  if (refusing_deliveries_) {
    RefuseDelivery(account, m.ack);
    return;
  }
  if (m.ack != 0) ++deliveries_held_;
  const QString text = QString::fromStdU16String(m.unicode);
  const std::string& name =
      accounts_[static_cast<std::size_t>(account)]->config.name;
  // SMPP gives an incoming message no id: the same sender, recipient,
  // sequence number and octets within the expiry count as one message.
  QCryptographicHash hash(QCryptographicHash::Sha1);
  for (const std::string& part :
       {m.source_addr, m.destination_addr, std::to_string(m.sequence_number),
        std::to_string(m.data_coding), m.text}) {
    hash.addData(
        QByteArrayView(part.data(), static_cast<qsizetype>(part.size())));
    hash.addData(QByteArrayView("\0", 1));
  }
  int shard = 0;
  while (!shards_[static_cast<std::size_t>(shard)]->served) ++shard;
  Write({shard,
         {"EVAL",
          kOnceScript,
          "2",
          Key(shard,
              "seen:mo:" + name + ":" + hash.result().toHex().toStdString()),
          Key(shard, "mo"),
          std::to_string(config_.map_ttl_s),
          std::to_string(config_.stream_maxlen),
          "from",
          m.source_addr,
          "to",
          m.destination_addr,
          "text",
          text.toStdString(),
          "data_coding",
          std::to_string(m.data_coding),
          "parts",
          std::to_string(m.parts),
          "account",
          name,
          "gateway",
          config_.name},
         {-1, {}},
         [this, account, ack = m.ack](const redisReply* reply) {
           if (reply->type == REDIS_REPLY_INTEGER && reply->integer == 1)
             ++counters_.mo;
           Delivered(account, ack);
         }});
}

void TGateway::Shutdown(std::function<void()> done) {
  if (stopping_) return;
  stopping_ = true;
  on_stopped_ = std::move(done);
  std::fprintf(stderr, "smppgw: stopping with %zu requests held\n", Held());
  for (auto& s : shards_)
    if (s->reader) s->reader->Stop();
  claim_timer_.stop();
  stop_deadline_.start(config_.shutdown_ms);
  // Requests none of whose parts has left go back; those started finish,
  // so no handset gets half a message.
  for (auto& a : accounts_) a->client.CancelUnstarted();
  CheckShutdown();
}

void TGateway::ForceSettle() {
  // The parts still waiting are taken back: their requests end partly sent.
  for (auto& a : accounts_) a->client.ClearQueue();
  for (auto& [key, req] : requests_) {
    if (req.settling) continue;
    if (!req.submitted) continue;  // still pending in the group: claimed
    bool accepted = false;
    for (const auto& p : req.results)
      accepted = accepted || p.outcome == smpp::TQueuedOutcome::Accepted;
    if (req.account >= 0)
      accounts_[static_cast<std::size_t>(req.account)]->by_number.erase(
          req.number);
    Finish(req, accepted ? "partly-sent" : "unknown",
           {"detail",
            "stopped at the shutdown deadline with parts unanswered; those "
            "may have reached the SMSC"});
  }
  for (auto it = requests_.begin(); it != requests_.end();)
    it = it->second.settling ? std::next(it) : requests_.erase(it);
}

std::string TGateway::Metrics() const {
  std::string out;
  auto line = [&](const std::string& name, const std::string& labels,
                  const std::string& value) {
    out +=
        name + (labels.empty() ? "" : "{" + labels + "}") + " " + value + "\n";
  };
  auto head = [&](const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name +
           " " + type + "\n";
  };
  // Label values as Prometheus wants them quoted.
  auto q = [](const std::string& v) {
    std::string e;
    for (const char c : v) {
      if (c == '\\' || c == '"') e += '\\';
      if (c == '\n') {
        e += "\\n";
        continue;
      }
      e += c;
    }
    return "\"" + e + "\"";
  };
  head("smppgw_requests_read_total", "counter",
       "Requests taken from the submit streams, claimed ones included.");
  line("smppgw_requests_read_total", "", std::to_string(counters_.read));
  head("smppgw_results_total", "counter", "Results written, by outcome.");
  for (const char* o : {"accepted", "refused", "timed-out", "unknown",
                        "expired", "partly-sent"}) {
    const auto it = counters_.results.find(o);
    line("smppgw_results_total", "outcome=" + q(o),
         std::to_string(it == counters_.results.end() ? 0 : it->second));
  }
  head("smppgw_parts_in_flight", "gauge",
       "Submits sent and not answered, per account.");
  for (const auto& a : accounts_)
    line("smppgw_parts_in_flight", "account=" + q(a->config.name),
         std::to_string(a->client.InFlightCount()));
  head("smppgw_receipts_total", "counter",
       "Receipts written, matched to a request or not.");
  line("smppgw_receipts_total", "matched=\"1\"",
       std::to_string(counters_.receipts_matched));
  line("smppgw_receipts_total", "matched=\"0\"",
       std::to_string(counters_.receipts_unmatched));
  head("smppgw_mo_total", "counter", "Incoming messages written.");
  line("smppgw_mo_total", "", std::to_string(counters_.mo));
  head("smppgw_bind_up", "gauge", "1 while the link is bound, per link.");
  for (const auto& a : accounts_) {
    const bool trx = a->config.bind_mode == "transceiver";
    line("smppgw_bind_up",
         "account=" + q(a->config.name) +
             ",link=" + q(trx ? "transceiver" : "transmitter"),
         a->client.TcxState() == smpp::TLinkState::Bound ? "1" : "0");
    if (!trx)
      line("smppgw_bind_up",
           "account=" + q(a->config.name) + ",link=\"receiver\"",
           a->client.RcxState() == smpp::TLinkState::Bound ? "1" : "0");
  }
  head("smppgw_redis_round_trip_seconds", "summary",
       "Time from a command to its answer on the command links.");
  for (const auto& s : shards_) {
    line("smppgw_redis_round_trip_seconds_sum", "shard=" + q(s->tag),
         std::to_string(s->cmd->RoundTripSeconds()));
    line("smppgw_redis_round_trip_seconds_count", "shard=" + q(s->tag),
         std::to_string(s->cmd->Answers()));
  }
  head("smppgw_redis_reconnects_total", "counter",
       "Connections to Redis made again after the first, per link.");
  for (const auto& s : shards_) {
    line("smppgw_redis_reconnects_total",
         "shard=" + q(s->tag) + ",link=\"commands\"",
         std::to_string(s->cmd->Reconnects()));
    if (s->reader)
      line("smppgw_redis_reconnects_total",
           "shard=" + q(s->tag) + ",link=\"reader\"",
           std::to_string(s->reader->Reconnects()));
  }
  return out;
}

void TGateway::CheckShutdown() {
  if (!stopping_ || !on_stopped_ || !requests_.empty()) return;
  // Requests settled: take no more receipts or MO (the SMSC sends them
  // again to another receiver) and write those taken in.
  refusing_deliveries_ = true;
  if (deliveries_held_ > 0) return;
  for (auto& s : shards_)
    if (!s->outbox.empty()) return;
  stop_deadline_.stop();
  heartbeat_timer_.stop();
  retry_timer_.stop();
  auto done = std::move(on_stopped_);
  on_stopped_ = nullptr;
  // Later: we may be inside a hiredis or component callback here.
  QTimer::singleShot(0, &claim_timer_, [this, done] {
    for (auto& a : accounts_) a->client.Disconnect();
    for (auto& s : shards_) s->cmd->Stop();
    done();
  });
}

}  // namespace smppgw
