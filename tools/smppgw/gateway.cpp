#include "gateway.h"

#include <hiredis/hiredis.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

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
// a marker left by another owner means that owner may have submitted it,
// so the request is not sent a second time. When that owner recorded
// message ids, the claimer takes the request over to ask the SMSC about
// them; otherwise it ends as "unknown".
// KEYS: progress, submit, result, ids. ARGV: owner, group, entry, ttl, id,
// cap.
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
  if (not v) or v == 'sending:' .. ARGV[1] then
    redis.call('SET', KEYS[1], 'sending:' .. ARGV[1], 'EX', ARGV[4])
    return 'go'
  end
  add(KEYS[3], ARGV[6], {'id', ARGV[5], 'entry', ARGV[3],
    'outcome', 'unknown', 'gateway', ARGV[1],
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

}  // namespace

namespace {
TRedisTarget Target(const TGatewayConfig& c) {
  return {c.redis_host,     c.redis_port, c.redis_user,
          c.redis_password, c.sentinels,  c.sentinel_master};
}
}  // namespace

TGateway::TGateway(TGatewayConfig config)
    : config_(std::move(config)),
      cmd_(Target(config_), "commands"),
      reader_(Target(config_), "reader") {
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
    const int index = static_cast<int>(i);
    a->client.OnQueuedResult = [this, index](smpp::TSmppClient*,
                                             const smpp::TQueuedResult& r) {
      OnQueued(index, r);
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
  claim_timer_.setInterval(std::max(100, config_.claim_idle_ms / 2));
  QObject::connect(&claim_timer_, &QTimer::timeout, [this] { Claim(); });
  heartbeat_timer_.setInterval(std::max(100, config_.claim_idle_ms / 3));
  QObject::connect(&heartbeat_timer_, &QTimer::timeout,
                   [this] { Heartbeat(); });
  stop_deadline_.setSingleShot(true);
  QObject::connect(&stop_deadline_, &QTimer::timeout, [this] {
    std::fprintf(stderr,
                 "smppgw: shutdown deadline with %zu requests unsettled\n",
                 Held());
    requests_.clear();
    outbox_.clear();
    CheckShutdown();
  });
  cmd_.OnUp = [this] { SetUpGroup(); };
  cmd_.OnDown = [this] {
    group_ready_ = false;
    own_history_read_ = false;
    // Requests whose marker was never confirmed are still in our pending
    // list; they come back with our own history after the reconnect.
    for (auto it = requests_.begin(); it != requests_.end();)
      it = it->second.submitted ? std::next(it) : requests_.erase(it);
  };
  reader_.OnUp = [this] { ReadMore(); };
}

TGateway::~TGateway() = default;

void TGateway::SetUpGroup() {
  // A restarted Redis without persistence has lost the group: make sure.
  cmd_.Command(
      {"XGROUP", "CREATE", Key("submit"), config_.group, "0", "MKSTREAM"},
      [this](redisReply* r) {
        if (r == nullptr) return;  // down again: the next OnUp tries
        const std::string t = ReplyText(r);
        if (ReplyIsError(r) && t.rfind("BUSYGROUP", 0) != 0) {
          // LOADING after a restart, among others: try again shortly.
          std::fprintf(stderr, "smppgw: XGROUP CREATE: %s\n", t.c_str());
          QTimer::singleShot(500, &claim_timer_, [this] {
            if (cmd_.Up() && !group_ready_) SetUpGroup();
          });
          return;
        }
        group_ready_ = true;
        Flush();
        ReadOwnHistory();
      });
}

std::string TGateway::Key(const std::string& what) const {
  return config_.prefix + ":" + what;
}

void TGateway::Start() {
  std::fprintf(stderr, "smppgw: %s starting with %zu account(s)\n",
               owner_.c_str(), accounts_.size());
  for (auto& a : accounts_) a->client.Connect();
  cmd_.Start();
  reader_.Start();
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
  if (reading_ || stopping_ || !group_ready_ || !own_history_read_ ||
      !reader_.Up() || !cmd_.Up())
    return;
  bool bound = false;
  for (const auto& a : accounts_)
    bound = bound || a->client.TcxState() == smpp::TLinkState::Bound;
  const int room = Capacity();
  if (!bound || room <= 0) return;
  reading_ = true;
  reader_.Command(
      {"XREADGROUP", "GROUP", config_.group, config_.name, "COUNT",
       std::to_string(room), "BLOCK", std::to_string(config_.block_ms),
       "STREAMS", Key("submit"), ">"},
      [this](redisReply* r) {
        reading_ = false;
        if (r == nullptr) return;  // down: OnUp reads again
        if (ReplyIsError(r)) {
          std::fprintf(stderr, "smppgw: XREADGROUP: %s\n",
                       ReplyText(r).c_str());
          group_ready_ = false;
          cmd_.OnUp();
          return;
        }
        OnEntries(const_cast<redisReply*>(Element(Element(r, 0), 1)));
        ReadMore();
      });
}

void TGateway::ReadOwnHistory() {
  // What Redis delivered to us before and we do not hold: replies lost
  // when the link dropped.
  cmd_.Command({"XREADGROUP", "GROUP", config_.group, config_.name, "COUNT",
                "100000", "STREAMS", Key("submit"), "0"},
               [this](redisReply* r) {
                 if (r == nullptr) return;  // the next OnUp reads it
                 if (ReplyIsError(r)) {
                   QTimer::singleShot(500, &claim_timer_, [this] {
                     if (cmd_.Up() && group_ready_) ReadOwnHistory();
                   });
                   return;
                 }
                 OnEntries(const_cast<redisReply*>(Element(Element(r, 0), 1)));
                 own_history_read_ = true;
                 ReadMore();
               });
}

void TGateway::OnEntries(redisReply* entries) {
  if (entries == nullptr || entries->type != REDIS_REPLY_ARRAY) return;
  for (size_t i = 0; i < entries->elements; ++i) {
    const redisReply* e = entries->element[i];
    const std::string entry = ReplyText(Element(e, 0));
    const redisReply* kv = Element(e, 1);
    if (entry.empty()) continue;
    if (kv == nullptr || kv->type != REDIS_REPLY_ARRAY) {
      // Trimmed away: nothing to send, nothing to answer.
      cmd_.Command({"XACK", Key("submit"), config_.group, entry}, nullptr);
      continue;
    }
    std::map<std::string, std::string> fields;
    for (size_t k = 0; k + 1 < kv->elements; k += 2)
      fields[ReplyText(kv->element[k])] = ReplyText(kv->element[k + 1]);
    Begin(entry, std::move(fields));
  }
}

void TGateway::Begin(const std::string& entry,
                     std::map<std::string, std::string> fields) {
  if (requests_.contains(entry)) return;
  TRequest& req = requests_[entry];
  req.entry = entry;
  req.fields = std::move(fields);
  const std::string id = Field(req.fields, "id", entry);
  cmd_.Command({"EVAL", kBeginScript, "4", Key("progress:" + entry),
                Key("submit"), Key("result"), Key("ids:" + entry), owner_,
                config_.group, entry, std::to_string(config_.map_ttl_s), id,
                std::to_string(config_.stream_maxlen)},
               [this, entry](redisReply* r) {
                 const auto it = requests_.find(entry);
                 if (it == requests_.end()) return;
                 if (r != nullptr && r->type == REDIS_REPLY_ARRAY &&
                     ReplyText(Element(r, 0)) == "query") {
                   Resolve(entry, r);
                   return;
                 }
                 const std::string verdict = ReplyText(r);
                 if (r == nullptr || ReplyIsError(r) || verdict != "go") {
                   if (r != nullptr && ReplyIsError(r))
                     std::fprintf(stderr, "smppgw: begin %s: %s\n",
                                  entry.c_str(), verdict.c_str());
                   requests_.erase(it);
                   ReadMore();
                   CheckShutdown();
                   return;
                 }
                 if (stopping_) {
                   HandBack(entry);
                   return;
                 }
                 Submit(it->second);
               });
}

void TGateway::Submit(TRequest& req) {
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
  smpp::TMessageOptions options;
  const std::string enc = Field(req.fields, "encoding", "auto");
  options.encoding = enc == "gsm7"     ? smpp::TTextEncoding::Gsm7
                     : enc == "latin1" ? smpp::TTextEncoding::Latin1
                     : enc == "ucs2"   ? smpp::TTextEncoding::Ucs2
                                       : smpp::TTextEncoding::Auto;
  const std::string split = Field(req.fields, "split", "udh8");
  options.split = split == "udh16"     ? smpp::TSplit::Udh16
                  : split == "sar"     ? smpp::TSplit::Sar
                  : split == "payload" ? smpp::TSplit::Payload
                                       : smpp::TSplit::Udh8;
  options.registered_delivery = static_cast<uint8_t>(
      std::atoi(Field(req.fields, "registered_delivery", "1").c_str()));
  options.validity = Field(req.fields, "validity");
  const std::string to = Field(req.fields, "to");
  req.account = best;
  req.submitted = true;
  const uint64_t number = a.client.QueueMessage(
      Field(req.fields, "from"), to, Field(req.fields, "text"), options);
  if (number == 0) {
    // Nothing left: a request the SMSC never saw.
    TPartResult p;
    p.to = to;
    p.outcome = smpp::TQueuedOutcome::Refused;
    req.results.push_back(p);
    req.fields["detail"] = a.client.LastSendError();
    Settle(req);
    return;
  }
  req.number = number;
  a.by_number[number] = req.entry;
  std::size_t from = 0;
  while (from <= to.size()) {
    const std::size_t comma = std::min(to.find(',', from), to.size());
    req.parts_expected[to.substr(from, comma - from)] = 0;
    from = comma + 1;
  }
}

void TGateway::OnQueued(int account, const smpp::TQueuedResult& r) {
  if (!r.Final()) return;
  TAccount& a = *accounts_[static_cast<std::size_t>(account)];
  const auto n = a.by_number.find(r.request);
  if (n == a.by_number.end()) return;
  const auto it = requests_.find(n->second);
  if (it == requests_.end()) return;
  TRequest& req = it->second;
  TPartResult p;
  p.to = r.destination;
  p.part = r.part;
  p.parts = r.parts;
  p.outcome = r.outcome;
  p.status = r.command_status;
  p.message_id = r.message_id;
  p.attempt = r.attempt;
  req.results.push_back(p);
  req.parts_expected[r.destination] = r.parts;
  if (r.outcome == smpp::TQueuedOutcome::Accepted && !r.message_id.empty()) {
    // Before the result: a receipt may come on any gateway's receiver, and
    // a claimer may have to ask the SMSC about it.
    TPending record{{"EVAL", kRecordScript, "2",
                     Key("mid:" + a.config.name + ":" + r.message_id),
                     Key("ids:" + req.entry),
                     req.entry + "\t" + Field(req.fields, "id") + "\t" +
                         r.destination + "\t" + std::to_string(r.part),
                     r.destination + "\t" + std::to_string(r.part) + "\t" +
                         std::to_string(r.parts),
                     a.config.name + "\t" + r.message_id,
                     std::to_string(config_.map_ttl_s)},
                    {}};
    if (ExitAfterRecord()) {
      cmd_.Command(record.args, [](redisReply*) { ::_exit(3); });
      return;
    }
    Write(std::move(record));
  }
  int have_all = 1;
  for (const auto& [dest, parts] : req.parts_expected) {
    int got = 0;
    for (const auto& x : req.results) got += x.to == dest ? 1 : 0;
    if (parts == 0 || got < parts) have_all = 0;
  }
  if (have_all) {
    a.by_number.erase(n);
    Settle(req);
  }
}

void TGateway::Settle(TRequest& req) {
  bool never_left = !req.results.empty();
  bool unknown = false, refused = false;
  uint32_t status = 0;
  std::string ids, parts;
  for (const auto& p : req.results) {
    never_left = never_left && p.outcome == smpp::TQueuedOutcome::Cancelled;
    unknown = unknown || p.outcome == smpp::TQueuedOutcome::TimedOut ||
              p.outcome == smpp::TQueuedOutcome::LinkLost;
    refused = refused || p.outcome == smpp::TQueuedOutcome::Refused ||
              p.outcome == smpp::TQueuedOutcome::Nacked ||
              p.outcome == smpp::TQueuedOutcome::Cancelled;
    if (status == 0) status = p.status;
    if (!p.message_id.empty()) ids += (ids.empty() ? "" : ",") + p.message_id;
    parts += (parts.empty() ? "" : ";") + p.to + "/" + std::to_string(p.part) +
             ":" + OutcomeText(p.outcome) +
             (p.status != 0 ? ":" + std::to_string(p.status) : "") +
             (p.message_id.empty() ? "" : ":" + p.message_id);
  }
  if (never_left) {
    HandBack(req.entry);
    return;
  }
  // Timed out or lost with the link: the SMSC may have it; not sent again.
  const char* outcome = unknown   ? "timed-out"
                        : refused ? "refused"
                                  : "accepted";
  const std::string account =
      req.account >= 0
          ? accounts_[static_cast<std::size_t>(req.account)]->config.name
          : std::string();
  std::vector<std::string> args{"EVAL",
                                kFinishScript,
                                "4",
                                Key("progress:" + req.entry),
                                Key("submit"),
                                Key("result"),
                                Key("ids:" + req.entry),
                                owner_,
                                config_.group,
                                req.entry,
                                std::to_string(config_.map_ttl_s),
                                std::to_string(config_.stream_maxlen),
                                "id",
                                Field(req.fields, "id", req.entry),
                                "entry",
                                req.entry,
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
  if (!req.claimed_from.empty()) {
    std::string states, why;
    for (const auto& q : req.queries) {
      states += (states.empty() ? "" : ",") + q.state;
      if (!q.error.empty()) why += "; " + q.message_id + ": " + q.error;
    }
    args.push_back("state");
    args.push_back(states);
    req.fields["detail"] = "claimed from " + req.claimed_from +
                           ", which had sent it; resolved by query_sm" + why;
  }
  if (!Field(req.fields, "detail").empty()) {
    args.push_back("detail");
    args.push_back(Field(req.fields, "detail"));
  }
  Write({std::move(args), req.entry});
}

void TGateway::Resolve(const std::string& entry, const redisReply* reply) {
  TRequest& req = requests_[entry];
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
  bool whole = true;
  const std::string to = Field(req.fields, "to");
  std::size_t from = 0;
  while (from <= to.size()) {
    const std::size_t comma = std::min(to.find(',', from), to.size());
    const std::string dest = to.substr(from, comma - from);
    from = comma + 1;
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
      TPartResult p;
      p.to = dest;
      p.part = part;
      p.parts = parts;
      p.message_id = where.second;
      req.results.push_back(p);
    }
  }
  std::fprintf(stderr, "smppgw: %s was sent by %s: %s\n", entry.c_str(),
               req.claimed_from.c_str(),
               whole ? "asking the SMSC" : "not every part has its id");
  if (!whole) {
    // As when nothing was recorded: ours now, so our result is written.
    req.results.clear();
    req.queries.clear();
    Write(
        {{"EVAL",
          kFinishScript,
          "4",
          Key("progress:" + entry),
          Key("submit"),
          Key("result"),
          Key("ids:" + entry),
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
          "unknown",
          "gateway",
          owner_,
          "detail",
          "claimed from " + req.claimed_from + ", which may have submitted it"},
         entry});
    return;
  }
  req.submitted = true;
  req.account = req.queries.front().account;
  for (std::size_t i = 0; i < req.queries.size(); ++i) SendQuery(entry, i);
}

void TGateway::SendQuery(const std::string& entry, std::size_t index) {
  const auto it = requests_.find(entry);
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
    a.queries[*sequence] = {entry, index};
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
                     [this, entry, index] { SendQuery(entry, index); });
}

void TGateway::OnQueryAnswer(int account, const smpp::TQueryResult& r) {
  TAccount& a = *accounts_[static_cast<std::size_t>(account)];
  const auto n = a.queries.find(r.sequence_number);
  if (n == a.queries.end()) return;
  const auto [entry, index] = n->second;
  a.queries.erase(n);
  const auto it = requests_.find(entry);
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
  Settle(req);
}

void TGateway::HandBack(const std::string& entry) {
  Write({{"EVAL", kHandBackScript, "1", Key("progress:" + entry), owner_},
         entry});
}

void TGateway::Write(TPending p) {
  if (!cmd_.Up() || !group_ready_) {
    outbox_.push_back(std::move(p));
    return;
  }
  auto args = p.args;
  cmd_.Command(args, [this, p = std::move(p)](redisReply* r) mutable {
    if (r == nullptr) {
      // Not known to have run; each write is safe to run twice.
      outbox_.push_back(std::move(p));
      return;
    }
    if (ReplyIsError(r))
      std::fprintf(stderr, "smppgw: %s: %s\n", p.args[0].c_str(),
                   ReplyText(r).c_str());
    if (!p.entry.empty()) {
      requests_.erase(p.entry);
      ReadMore();
      CheckShutdown();
    }
  });
}

void TGateway::Flush() {
  std::deque<TPending> todo;
  todo.swap(outbox_);
  for (auto& p : todo) Write(std::move(p));
  CheckShutdown();
}

void TGateway::Claim() {
  if (stopping_ || !group_ready_ || !cmd_.Up()) return;
  TrimSubmit();
  const int room = Capacity();
  if (room <= 0) return;
  cmd_.Command({"XAUTOCLAIM", Key("submit"), config_.group, config_.name,
                std::to_string(config_.claim_idle_ms), "0-0", "COUNT",
                std::to_string(room)},
               [this](redisReply* r) {
                 if (r == nullptr || ReplyIsError(r)) return;
                 const redisReply* entries = Element(r, 1);
                 if (entries != nullptr && entries->elements > 0)
                   std::fprintf(stderr, "smppgw: claimed %zu idle requests\n",
                                entries->elements);
                 OnEntries(const_cast<redisReply*>(entries));
                 // Deleted entries: nothing to do but forget them.
                 const redisReply* gone = Element(r, 2);
                 for (size_t i = 0; gone != nullptr && i < gone->elements; ++i)
                   cmd_.Command({"XACK", Key("submit"), config_.group,
                                 ReplyText(gone->element[i])},
                                nullptr);
               });
}

void TGateway::TrimSubmit() {
  if (config_.stream_maxlen <= 0 || !cmd_.Up() || !group_ready_) return;
  cmd_.Command({"EVAL", kTrimScript, "1", Key("submit")}, [](redisReply* r) {
    if (r != nullptr && ReplyIsError(r))
      std::fprintf(stderr, "smppgw: trim: %s\n", ReplyText(r).c_str());
  });
}

void TGateway::Heartbeat() {
  // Writes that failed on a link that came back without a new OnUp.
  if (cmd_.Up() && group_ready_ && !outbox_.empty()) Flush();
  // Keeps what we hold from looking idle to the others' claims.
  if (!cmd_.Up() || requests_.empty()) return;
  std::vector<std::string> args{"XCLAIM", Key("submit"), config_.group,
                                config_.name, "0"};
  for (const auto& [entry, req] : requests_) args.push_back(entry);
  args.push_back("JUSTID");
  cmd_.Command(args, nullptr);
}

void TGateway::OnReceipt(int account, const smpp::TDeliveryReceipt& r,
                         int tries) {
  const std::string name =
      accounts_[static_cast<std::size_t>(account)]->config.name;
  if (!cmd_.Up()) {
    QTimer::singleShot(500, &claim_timer_, [this, account, r, tries] {
      OnReceipt(account, r, tries);
    });
    return;
  }
  cmd_.Command(
      {"GET", Key("mid:" + name + ":" + r.receipted_message_id)},
      [this, account, r, tries, name](redisReply* reply) {
        if (reply == nullptr) {
          QTimer::singleShot(500, &claim_timer_, [this, account, r, tries] {
            OnReceipt(account, r, tries);
          });
          return;
        }
        const bool found = reply->type == REDIS_REPLY_STRING;
        // A receipt may beat its submit_sm_resp, or the other gateway's
        // write of the map: look again a few times.
        if (!found && tries < 20 && !stopping_) {
          QTimer::singleShot(250, &claim_timer_, [this, account, r, tries] {
            OnReceipt(account, r, tries + 1);
          });
          return;
        }
        std::string entry, id, to, part;
        if (found) {
          const std::string v = ReplyText(reply);
          std::size_t a = v.find('\t'), b = v.find('\t', a + 1),
                      c = v.find('\t', b + 1);
          entry = v.substr(0, a);
          id = v.substr(a + 1, b - a - 1);
          to = v.substr(b + 1, c - b - 1);
          part = c == std::string::npos ? "" : v.substr(c + 1);
        }
        Write({{"EVAL",
                kOnceScript,
                "2",
                Key("seen:receipt:" + name + ":" + r.receipted_message_id +
                    ":" + r.stat),
                Key("receipt"),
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
                found ? "1" : "0"},
               {}});
      });
}

void TGateway::OnMessage(int account, const smpp::TDeliveredMessage& m) {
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
  Write({{"EVAL",
          kOnceScript,
          "2",
          Key("seen:mo:" + name + ":" + hash.result().toHex().toStdString()),
          Key("mo"),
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
         {}});
}

void TGateway::Shutdown(std::function<void()> done) {
  if (stopping_) return;
  stopping_ = true;
  on_stopped_ = std::move(done);
  std::fprintf(stderr, "smppgw: stopping with %zu requests held\n", Held());
  reader_.Stop();
  claim_timer_.stop();
  stop_deadline_.start(config_.shutdown_ms);
  // What has not left goes back; what is in flight gets its answer.
  for (auto& a : accounts_) a->client.ClearQueue();
  CheckShutdown();
}

void TGateway::CheckShutdown() {
  if (!stopping_ || !on_stopped_ || !requests_.empty() || !outbox_.empty())
    return;
  stop_deadline_.stop();
  heartbeat_timer_.stop();
  auto done = std::move(on_stopped_);
  on_stopped_ = nullptr;
  // Later: we may be inside a hiredis or component callback here.
  QTimer::singleShot(0, &claim_timer_, [this, done] {
    for (auto& a : accounts_) a->client.Disconnect();
    cmd_.Stop();
    done();
  });
}

}  // namespace smppgw
