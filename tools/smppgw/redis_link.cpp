/*
 * Keeps one asynchronous hiredis connection per link, driven by Qt socket notifiers instead of a
 * hiredis event loop. Before each connect it looks up the node to use, through CLUSTER SLOTS for
 * the slot of slot_key or through the Sentinels, and it authenticates when a password is set. The
 * path is Open, Connected, Authenticated, Ready, then Redo; a loss runs Disconnected,
 * ScheduleRetry and Open again, with a doubling backoff. A command sent while the link is down
 * fails at once with a null reply. A MOVED answer holds the command until the link reconnects to
 * the named node, and ASK or TRYAGAIN retries it after 100 ms.
 */
#include "redis_link.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <QSocketNotifier>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace smppgw {

namespace {
// The reconnect delay starts here and doubles on each failure: 100, 200, 400, 800, 1600, 3200,
// then 5000 for every later try. Ready sets it back to zero.
constexpr int kFirstRetryMs = 100;
constexpr int kLastRetryMs = 5000;
}  // namespace

// Only the text between the first '{' and the next '}' is hashed, and only when it is not empty.
// So "{smppgw.2}:submit" and "{smppgw.2}:result" land on one slot, while "a{}b" is hashed whole.
int KeySlot(const std::string& key) {
  std::string_view k = key;
  const std::size_t open = k.find('{');
  if (open != std::string_view::npos) {
    const std::size_t close = k.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1)
      k = k.substr(open + 1, close - open - 1);
  }
  // CRC16-CCITT (XMODEM), as Redis Cluster hashes keys.
  uint16_t crc = 0;
  for (const char c : k) {
    crc ^= static_cast<uint16_t>(static_cast<uint8_t>(c)) << 8;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
  }
  // Redis Cluster has 16384 slots, so the result is always 0..16383.
  return crc % 16384;
}

// Gives empty text for null, nil and array replies. Integers come back as decimal text.
std::string ReplyText(const redisReply* r) {
  if (r == nullptr) return {};
  if (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS ||
      r->type == REDIS_REPLY_ERROR)
    return std::string(r->str, r->len);
  if (r->type == REDIS_REPLY_INTEGER) return std::to_string(r->integer);
  return {};
}

// A null reply counts as an error: a dropped link and Stop both hand callbacks null.
bool ReplyIsError(const redisReply* r) {
  return r == nullptr || r->type == REDIS_REPLY_ERROR;
}

TRedisLink::TRedisLink(TRedisTarget target, std::string label)
    : target_(std::move(target)),
      host_(target_.host),
      port_(target_.port),
      label_(std::move(label)) {
  // cluster_ can also turn on later, when any reply says MOVED.
  cluster_ = target_.cluster;
  // Seeds the node list with the configured address. AskCluster adds every primary it sees.
  nodes_.emplace_back(target_.host, target_.port);
  retry_.setSingleShot(true);
  QObject::connect(&retry_, &QTimer::timeout, [this] { Open(); });
}

TRedisLink::~TRedisLink() {
  // The callbacks are cleared first because redisAsyncFree runs Disconnected, which would
  // otherwise call OnDown on an owner that is being destroyed.
  OnUp = nullptr;
  OnDown = nullptr;
  Stop();
}

void TRedisLink::Start() {
  stopped_ = false;
  if (ac_ == nullptr) Open();
}

void TRedisLink::Stop() {
  stopped_ = true;
  retry_.stop();
  // Commands held for a redo after MOVED are never sent; each one gets a null reply.
  for (auto& held : std::exchange(redo_, {}))
    if (held->done) held->done(nullptr);
  if (ac_ != nullptr) {
    redisAsyncContext* ac = ac_;
    // Free calls Disconnected, and every pending callback with null.
    redisAsyncFree(ac);
  }
  up_ = false;
}

// Tries each Sentinel in order and takes the first that names the master as two strings. A
// Sentinel that cannot be reached, or that answers anything else, is skipped.
bool TRedisLink::AskSentinels(std::string& host, int& port) {
  // Blocking, with a short time-out: this runs only before a connect.
  const timeval limit{0, 500 * 1000};
  for (const auto& [shost, sport] : target_.sentinels) {
    redisContext* c = redisConnectWithTimeout(shost.c_str(), sport, limit);
    if (c == nullptr) continue;
    if (c->err == 0) redisSetTimeout(c, limit);
    auto* r = c->err != 0 ? nullptr
                          : static_cast<redisReply*>(redisCommand(
                                c, "SENTINEL get-master-addr-by-name %s",
                                target_.master.c_str()));
    const bool found = r != nullptr && r->type == REDIS_REPLY_ARRAY &&
                       r->elements == 2 &&
                       r->element[0]->type == REDIS_REPLY_STRING &&
                       r->element[1]->type == REDIS_REPLY_STRING;
    if (found) {
      host.assign(r->element[0]->str, r->element[0]->len);
      // A port that is not numeric parses as 0.
      port = std::atoi(r->element[1]->str);
    }
    if (r != nullptr) freeReplyObject(r);
    redisFree(c);
    if (found) return true;
  }
  return false;
}

// Walks nodes_ by index and copies each entry, because emplace_back below can grow the vector.
// Nodes found in one reply are asked later in the same pass if this one has no answer.
bool TRedisLink::AskCluster(std::string& host, int& port, std::string& why) {
  const int slot = KeySlot(target_.slot_key);
  const timeval limit{0, 500 * 1000};
  why = "no cluster node answers";
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const auto [nhost, nport] = nodes_[i];
    redisContext* c = redisConnectWithTimeout(nhost.c_str(), nport, limit);
    if (c == nullptr) continue;
    // Frees the context on every continue below.
    std::unique_ptr<redisContext, void (*)(redisContext*)> hold(c, redisFree);
    if (c->err != 0) continue;
    redisSetTimeout(c, limit);
    if (!target_.password.empty()) {
      auto* a = static_cast<redisReply*>(
          target_.user.empty()
              ? redisCommand(c, "AUTH %s", target_.password.c_str())
              : redisCommand(c, "AUTH %s %s", target_.user.c_str(),
                             target_.password.c_str()));
      const bool ok = a != nullptr && a->type != REDIS_REPLY_ERROR;
      if (a != nullptr) freeReplyObject(a);
      // A node that refuses AUTH is skipped, not treated as fatal.
      if (!ok) continue;
    }
    auto* r = static_cast<redisReply*>(redisCommand(c, "CLUSTER SLOTS"));
    if (r == nullptr) continue;
    std::unique_ptr<redisReply, void (*)(void*)> rhold(r, freeReplyObject);
    if (r->type != REDIS_REPLY_ARRAY) {
      // For example, a server that is not in cluster mode answers with an error here.
      why = nhost + ":" + std::to_string(nport) +
            " gives no slot map: " + ReplyText(r);
      continue;
    }
    bool found = false;
    for (size_t k = 0; k < r->elements; ++k) {
      const redisReply* range = r->element[k];
      if (range->type != REDIS_REPLY_ARRAY || range->elements < 3) continue;
      const redisReply* primary = range->element[2];
      if (primary->type != REDIS_REPLY_ARRAY || primary->elements < 2) continue;
      std::string h = ReplyText(primary->element[0]);
      if (h.empty()) h = nhost;  // "": the node asked
      const int p = static_cast<int>(primary->element[1]->integer);
      // Every node seen is a place to ask next time.
      if (std::find(nodes_.begin(), nodes_.end(), std::pair(h, p)) ==
          nodes_.end())
        nodes_.emplace_back(h, p);
      // The range holds [start, end]. Slot 5000 with a range of 0..5460 picks that range's
      // primary, but the loop still reads every range to record their nodes.
      if (slot >= range->element[0]->integer &&
          slot <= range->element[1]->integer) {
        host = h;
        port = p;
        found = true;
      }
    }
    if (found) return true;
    // Only the last node's reason survives into the log.
    why = "no node serves slot " + std::to_string(slot) + " of " +
          target_.slot_key + " (CLUSTERDOWN?)";
  }
  return false;
}

void TRedisLink::Open() {
  if (stopped_ || ac_ != nullptr) return;
  // Right after a MOVED, host_ and port_ already come from the reply, so the lookup is skipped
  // once. Clearing moved_ makes the next reconnect ask again.
  if (cluster_ && !moved_) {
    std::string host, why;
    int port = 0;
    if (!AskCluster(host, port, why)) {
      Lost(why.c_str());
      ScheduleRetry();
      return;
    }
    if (host != host_ || port != port_)
      std::fprintf(stderr, "smppgw: redis %s: slot %d of %s is at %s:%d\n",
                   label_.c_str(), KeySlot(target_.slot_key),
                   target_.slot_key.c_str(), host.c_str(), port);
    host_ = host;
    port_ = port;
  }
  moved_ = false;
  // When both are configured, the Sentinels' answer overrides the cluster lookup.
  if (!target_.sentinels.empty()) {
    std::string host;
    int port = 0;
    if (!AskSentinels(host, port)) {
      Lost(("no Sentinel answers for " + target_.master).c_str());
      ScheduleRetry();
      return;
    }
    if (host != host_ || port != port_)
      std::fprintf(stderr, "smppgw: redis %s: the primary %s is at %s:%d\n",
                   label_.c_str(), target_.master.c_str(), host.c_str(), port);
    host_ = host;
    port_ = port;
  }
  // A null context gets a retry without a logged reason.
  redisAsyncContext* ac = redisAsyncConnect(host_.c_str(), port_);
  if (ac == nullptr) {
    ScheduleRetry();
    return;
  }
  if (ac->err != 0) {
    Lost(ac->errstr);
    redisAsyncFree(ac);
    ScheduleRetry();
    return;
  }
  // Hooks hiredis's event callbacks onto the two notifiers. They start disabled, and hiredis
  // enables them through AddRead and AddWrite.
  ac_ = ac;
  ac->data = this;
  ac->ev.data = this;
  ac->ev.addRead = AddRead;
  ac->ev.delRead = DelRead;
  ac->ev.addWrite = AddWrite;
  ac->ev.delWrite = DelWrite;
  ac->ev.cleanup = Cleanup;
  read_ = std::make_unique<QSocketNotifier>(ac->c.fd, QSocketNotifier::Read);
  write_ = std::make_unique<QSocketNotifier>(ac->c.fd, QSocketNotifier::Write);
  read_->setEnabled(false);
  write_->setEnabled(false);
  QObject::connect(read_.get(), &QSocketNotifier::activated, [this] {
    if (ac_ != nullptr) redisAsyncHandleRead(ac_);
  });
  QObject::connect(write_.get(), &QSocketNotifier::activated, [this] {
    if (ac_ != nullptr) redisAsyncHandleWrite(ac_);
  });
  redisAsyncSetConnectCallback(ac, Connected);
  redisAsyncSetDisconnectCallback(ac, Disconnected);
  // The connect completes when the socket turns writable.
  write_->setEnabled(true);
}

void TRedisLink::Connected(const redisAsyncContext* ac, int status) {
  auto* self = static_cast<TRedisLink*>(ac->data);
  // Clearing ac_ lets Open build a new context on the retry.
  if (status != REDIS_OK) {
    // hiredis frees the context after this returns.
    self->ac_ = nullptr;
    self->Lost(ac->errstr);
    self->ScheduleRetry();
    return;
  }
  if (self->target_.password.empty()) {
    self->Ready();
    return;
  }
  // With a user name this is the ACL form, AUTH user password; without one it is plain AUTH
  // password.
  std::vector<const char*> argv{"AUTH"};
  if (!self->target_.user.empty()) argv.push_back(self->target_.user.c_str());
  argv.push_back(self->target_.password.c_str());
  redisAsyncCommandArgv(self->ac_, Authenticated, self,
                        static_cast<int>(argv.size()), argv.data(), nullptr);
}

void TRedisLink::Authenticated(redisAsyncContext* ac, void* reply, void*) {
  auto* self = static_cast<TRedisLink*>(ac->data);
  const auto* r = static_cast<const redisReply*>(reply);
  if (r == nullptr) return;  // closed meanwhile: Disconnected has run
  if (r->type == REDIS_REPLY_ERROR) {
    // Redis's words name no password.
    std::fprintf(stderr, "smppgw: redis %s: AUTH refused: %s\n",
                 self->label_.c_str(), ReplyText(r).c_str());
    // Leads to Disconnected and a retry with backoff. With the same password it will be refused
    // again, so the log repeats at each step.
    redisAsyncDisconnect(ac);
    return;
  }
  self->Ready();
}

// Resets the backoff so the next loss starts again at 100 ms. Redo runs before OnUp, so commands
// held by MOVED go out ahead of any the owner sends from OnUp.
void TRedisLink::Ready() {
  up_ = true;
  ever_up_ = true;
  ++ups_;
  backoff_ms_ = 0;
  reported_down_ = false;
  std::fprintf(stderr, "smppgw: redis %s up (%s:%d)\n", label_.c_str(),
               host_.c_str(), port_);
  Redo();
  if (OnUp) OnUp();
}

void TRedisLink::Redo() {
  for (auto& held : std::exchange(redo_, {})) Send(std::move(held));
}

void TRedisLink::Disconnected(const redisAsyncContext* ac, int status) {
  auto* self = static_cast<TRedisLink*>(ac->data);
  self->ac_ = nullptr;
  const bool was_up = self->up_;
  self->up_ = false;
  if (status != REDIS_OK) self->Lost(ac->errstr);
  // OnDown fires only if the link had reached Ready. A failure during connect or AUTH reports
  // nothing to the owner.
  if (was_up && self->OnDown) self->OnDown();
  self->ScheduleRetry();
}

// last_error_ is always updated for the retry messages, but "down" is printed only once per
// outage. Ready re-arms it.
void TRedisLink::Lost(const char* why) {
  last_error_ = why != nullptr ? why : "closed";
  if (reported_down_) return;
  reported_down_ = true;
  std::fprintf(stderr, "smppgw: redis %s down (%s:%d): %s\n", label_.c_str(),
               host_.c_str(), port_, last_error_.c_str());
}

void TRedisLink::ScheduleRetry() {
  if (stopped_) return;
  backoff_ms_ = backoff_ms_ == 0 ? kFirstRetryMs
                                 : std::min(backoff_ms_ * 2, kLastRetryMs);
  // Said at each step, so an unreachable Redis is never silent; the
  // first steps are quick, so only from 400 ms on.
  if (backoff_ms_ >= 400 || !ever_up_)
    std::fprintf(stderr,
                 "smppgw: redis %s unreachable at %s:%d (%s); next try in "
                 "%d ms\n",
                 label_.c_str(), host_.c_str(), port_, last_error_.c_str(),
                 backoff_ms_);
  retry_.start(backoff_ms_);
}

bool TRedisLink::Command(const std::vector<std::string>& args, TReply done) {
  auto held = std::make_unique<THeld>();
  held->args = args;
  held->done = std::move(done);
  return Send(std::move(held));
}

// While the link is not up, done gets null and Send returns false; nothing is queued here.
bool TRedisLink::Send(std::unique_ptr<THeld> held) {
  if (ac_ == nullptr || !up_) {
    if (held->done) held->done(nullptr);
    return false;
  }
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(held->args.size());
  lens.reserve(held->args.size());
  for (const auto& a : held->args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  held->sent = std::chrono::steady_clock::now();
  // Ownership passes to hiredis as privdata and comes back in Trampoline, or right below if
  // hiredis refuses the command.
  THeld* raw = held.release();
  if (redisAsyncCommandArgv(ac_, Trampoline, raw, static_cast<int>(argv.size()),
                            argv.data(), lens.data()) != REDIS_OK) {
    std::unique_ptr<THeld> back(raw);
    if (back->done) back->done(nullptr);
    return false;
  }
  return true;
}

void TRedisLink::Trampoline(redisAsyncContext* ac, void* reply,
                            void* privdata) {
  // The held command is freed on return unless it is moved into redo_ or into the retry timer.
  std::unique_ptr<THeld> held(static_cast<THeld*>(privdata));
  const auto* r = static_cast<const redisReply*>(reply);
  auto* self = static_cast<TRedisLink*>(ac->data);
  if (r != nullptr) {
    // Only real replies add to the count and the summed round-trip seconds.
    ++self->answers_;
    self->rtt_s_ += std::chrono::duration<double>(
                        std::chrono::steady_clock::now() - held->sent)
                        .count();
  }
  const std::string error =
      r != nullptr && r->type == REDIS_REPLY_ERROR ? ReplyText(r) : "";
  if (error.rfind("MOVED ", 0) == 0 && !self->stopped_) {
    // "MOVED <slot> <host>:<port>": the slot lives on another node now.
    const std::size_t space = error.rfind(' '), colon = error.rfind(':');
    if (space != std::string::npos && colon != std::string::npos &&
        colon > space && self->ac_ == ac) {
      const std::string host = error.substr(space + 1, colon - space - 1);
      const int port = std::atoi(error.c_str() + colon + 1);
      if (host != self->host_ || port != self->port_)
        std::fprintf(stderr, "smppgw: redis %s: %s; following it\n",
                     self->label_.c_str(), error.c_str());
      self->host_ = host;
      self->port_ = port;
      self->moved_ = true;
      self->cluster_ = true;
      if (std::find(self->nodes_.begin(), self->nodes_.end(),
                    std::pair(host, port)) == self->nodes_.end())
        self->nodes_.emplace_back(host, port);
      // Kept for Ready to resend. The disconnect leads to Disconnected, ScheduleRetry and Open,
      // which with moved_ set connects straight to the named node.
      self->redo_.push_back(std::move(held));
      redisAsyncDisconnect(ac);
      return;
    }
  }
  // Up to 100 tries 100 ms apart, about ten seconds in all. After that the error goes to done.
  if ((error.rfind("ASK ", 0) == 0 || error.rfind("TRYAGAIN", 0) == 0) &&
      held->tries < 100 && !self->stopped_) {
    // A slot being moved: once it has, MOVED names its new node.
    ++held->tries;
    // The timer's context is retry_, so a pending retry dies with the link. shared_ptr is needed
    // because the lambda must be copyable.
    QTimer::singleShot(100, &self->retry_,
                       [self, h = std::shared_ptr<THeld>(std::move(held))] {
                         auto again = std::make_unique<THeld>(std::move(*h));
                         self->Send(std::move(again));
                       });
    return;
  }
  // A primary turned replica by a failover: ask the Sentinels again.
  const bool demoted = error.rfind("READONLY", 0) == 0;
  if (held->done) held->done(static_cast<redisReply*>(reply));
  if (demoted && (!self->target_.sentinels.empty() || self->cluster_) &&
      self->ac_ == ac)
    redisAsyncDisconnect(ac);
}

void TRedisLink::AddRead(void* data) {
  auto* self = static_cast<TRedisLink*>(data);
  if (self->read_) self->read_->setEnabled(true);
}
void TRedisLink::DelRead(void* data) {
  auto* self = static_cast<TRedisLink*>(data);
  if (self->read_) self->read_->setEnabled(false);
}
void TRedisLink::AddWrite(void* data) {
  auto* self = static_cast<TRedisLink*>(data);
  if (self->write_) self->write_->setEnabled(true);
}
void TRedisLink::DelWrite(void* data) {
  auto* self = static_cast<TRedisLink*>(data);
  if (self->write_) self->write_->setEnabled(false);
}
// release() nulls read_ and write_ at once, so any AddRead or DelWrite that comes later does
// nothing, while deleteLater keeps the objects alive until control returns to the event loop.
void TRedisLink::Cleanup(void* data) {
  auto* self = static_cast<TRedisLink*>(data);
  // Called from inside hiredis; the notifiers may be on the stack.
  if (self->read_) {
    self->read_->setEnabled(false);
    self->read_.release()->deleteLater();
  }
  if (self->write_) {
    self->write_->setEnabled(false);
    self->write_.release()->deleteLater();
  }
}

}  // namespace smppgw
