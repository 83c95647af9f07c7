#include "redis_link.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <QSocketNotifier>
#include <cstdio>
#include <cstdlib>

namespace smppgw {

namespace {
constexpr int kFirstRetryMs = 100;
constexpr int kLastRetryMs = 5000;
}  // namespace

std::string ReplyText(const redisReply* r) {
  if (r == nullptr) return {};
  if (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS ||
      r->type == REDIS_REPLY_ERROR)
    return std::string(r->str, r->len);
  if (r->type == REDIS_REPLY_INTEGER) return std::to_string(r->integer);
  return {};
}

bool ReplyIsError(const redisReply* r) {
  return r == nullptr || r->type == REDIS_REPLY_ERROR;
}

TRedisLink::TRedisLink(TRedisTarget target, std::string label)
    : target_(std::move(target)),
      host_(target_.host),
      port_(target_.port),
      label_(std::move(label)) {
  retry_.setSingleShot(true);
  QObject::connect(&retry_, &QTimer::timeout, [this] { Open(); });
}

TRedisLink::~TRedisLink() {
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
  if (ac_ != nullptr) {
    redisAsyncContext* ac = ac_;
    // Free calls Disconnected, and every pending callback with null.
    redisAsyncFree(ac);
  }
  up_ = false;
}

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
      port = std::atoi(r->element[1]->str);
    }
    if (r != nullptr) freeReplyObject(r);
    redisFree(c);
    if (found) return true;
  }
  return false;
}

void TRedisLink::Open() {
  if (stopped_ || ac_ != nullptr) return;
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
    redisAsyncDisconnect(ac);
    return;
  }
  self->Ready();
}

void TRedisLink::Ready() {
  up_ = true;
  backoff_ms_ = 0;
  reported_down_ = false;
  std::fprintf(stderr, "smppgw: redis %s up (%s:%d)\n", label_.c_str(),
               host_.c_str(), port_);
  if (OnUp) OnUp();
}

void TRedisLink::Disconnected(const redisAsyncContext* ac, int status) {
  auto* self = static_cast<TRedisLink*>(ac->data);
  self->ac_ = nullptr;
  const bool was_up = self->up_;
  self->up_ = false;
  if (status != REDIS_OK) self->Lost(ac->errstr);
  if (was_up && self->OnDown) self->OnDown();
  self->ScheduleRetry();
}

void TRedisLink::Lost(const char* why) {
  if (reported_down_) return;
  reported_down_ = true;
  std::fprintf(stderr, "smppgw: redis %s down: %s\n", label_.c_str(),
               why != nullptr ? why : "closed");
}

void TRedisLink::ScheduleRetry() {
  if (stopped_) return;
  backoff_ms_ = backoff_ms_ == 0 ? kFirstRetryMs
                                 : std::min(backoff_ms_ * 2, kLastRetryMs);
  retry_.start(backoff_ms_);
}

bool TRedisLink::Command(const std::vector<std::string>& args, TReply done) {
  if (ac_ == nullptr || !up_) {
    if (done) done(nullptr);
    return false;
  }
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* held = new TReply(std::move(done));
  if (redisAsyncCommandArgv(ac_, Trampoline, held,
                            static_cast<int>(argv.size()), argv.data(),
                            lens.data()) != REDIS_OK) {
    TReply cb = std::move(*held);
    delete held;
    if (cb) cb(nullptr);
    return false;
  }
  return true;
}

void TRedisLink::Trampoline(redisAsyncContext* ac, void* reply,
                            void* privdata) {
  std::unique_ptr<TReply> held(static_cast<TReply*>(privdata));
  const auto* r = static_cast<const redisReply*>(reply);
  // A primary turned replica by a failover: ask the Sentinels again.
  const bool demoted = r != nullptr && r->type == REDIS_REPLY_ERROR &&
                       ReplyText(r).rfind("READONLY", 0) == 0;
  if (*held) (*held)(static_cast<redisReply*>(reply));
  auto* self = static_cast<TRedisLink*>(ac->data);
  if (demoted && !self->target_.sentinels.empty() && self->ac_ == ac)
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
