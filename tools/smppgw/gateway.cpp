#include "gateway.h"

#include <hiredis/hiredis.h>
#include <unistd.h>

#include <QRandomGenerator>
#include <cstdio>

namespace smppgw {

namespace {

// Marks a request as being sent by `owner` unless someone marked it before:
// a marker left by another owner means that owner may have submitted it,
// so the request ends as "unknown" instead of going out a second time.
// KEYS: progress, submit, result. ARGV: owner, group, entry, ttl, id.
const char* kBeginScript = R"(
local v = redis.call('GET', KEYS[1])
if (not v) or v == 'sending:' .. ARGV[1] then
  redis.call('SET', KEYS[1], 'sending:' .. ARGV[1], 'EX', ARGV[4])
  return 'go'
end
if v ~= 'done' then
  redis.call('XADD', KEYS[3], '*', 'id', ARGV[5], 'entry', ARGV[3],
    'outcome', 'unknown', 'gateway', ARGV[1],
    'detail', 'claimed from ' .. string.sub(v, 9) .. ', which may have submitted it')
  redis.call('SET', KEYS[1], 'done', 'EX', ARGV[4])
end
redis.call('XACK', KEYS[2], ARGV[2], ARGV[3])
if v == 'done' then return 'done' end
return 'unknown'
)";

// Writes the result and acks the request in one step, only while the
// request is still ours: a claimer that reported it already wins.
// KEYS: progress, submit, result. ARGV: owner, group, entry, ttl, fields...
const char* kFinishScript = R"(
if redis.call('GET', KEYS[1]) ~= 'sending:' .. ARGV[1] then return 0 end
redis.call('XADD', KEYS[3], '*', unpack(ARGV, 5))
redis.call('XACK', KEYS[2], ARGV[2], ARGV[3])
redis.call('SET', KEYS[1], 'done', 'EX', ARGV[4])
return 1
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

const redisReply* Element(const redisReply* r, size_t i) {
  if (r == nullptr || r->type != REDIS_REPLY_ARRAY || i >= r->elements)
    return nullptr;
  return r->element[i];
}

const char* OutcomeText(smpp::TQueuedOutcome o) {
  switch (o) {
    case smpp::TQueuedOutcome::Accepted:
      return "accepted";
    case smpp::TQueuedOutcome::Refused:
      return "refused";
    case smpp::TQueuedOutcome::Nacked:
      return "nacked";
    case smpp::TQueuedOutcome::TimedOut:
      return "timed-out";
    case smpp::TQueuedOutcome::LinkLost:
      return "link-lost";
    case smpp::TQueuedOutcome::Throttled:
      return "throttled";
    case smpp::TQueuedOutcome::Cancelled:
      return "cancelled";
  }
  return "?";
}

std::string Field(const std::map<std::string, std::string>& f,
                  const std::string& name, const std::string& otherwise = {}) {
  const auto it = f.find(name);
  return it == f.end() ? otherwise : it->second;
}

}  // namespace

TGateway::TGateway(TGatewayConfig config)
    : config_(std::move(config)),
      cmd_(config_.redis_host, config_.redis_port, "commands"),
      reader_(config_.redis_host, config_.redis_port, "reader") {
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
  cmd_.Command({"EVAL", kBeginScript, "3", Key("progress:" + entry),
                Key("submit"), Key("result"), owner_, config_.group, entry,
                std::to_string(config_.map_ttl_s), id},
               [this, entry](redisReply* r) {
                 const auto it = requests_.find(entry);
                 if (it == requests_.end()) return;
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
    // Before the result: a receipt may come on any gateway's receiver.
    Write({{"SET", Key("mid:" + a.config.name + ":" + r.message_id),
            req.entry + "\t" + Field(req.fields, "id") + "\t" + r.destination +
                "\t" + std::to_string(r.part),
            "EX", std::to_string(config_.map_ttl_s)},
           {}});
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
  std::vector<std::string> args{
      "EVAL",        kFinishScript,
      "3",           Key("progress:" + req.entry),
      Key("submit"), Key("result"),
      owner_,        config_.group,
      req.entry,     std::to_string(config_.map_ttl_s),
      "id",          Field(req.fields, "id", req.entry),
      "entry",       req.entry,
      "outcome",     outcome,
      "status",      std::to_string(status),
      "message_ids", ids,
      "parts",       parts,
      "gateway",     config_.name,
      "account",     account};
  if (!Field(req.fields, "detail").empty()) {
    args.push_back("detail");
    args.push_back(Field(req.fields, "detail"));
  }
  Write({std::move(args), req.entry});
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
        Write({{"XADD",
                Key("receipt"),
                "*",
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
  Write({{"XADD", Key("mo"), "*", "from", m.source_addr, "to",
          m.destination_addr, "text", text.toStdString(), "data_coding",
          std::to_string(m.data_coding), "parts", std::to_string(m.parts),
          "account", accounts_[static_cast<std::size_t>(account)]->config.name,
          "gateway", config_.name},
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
