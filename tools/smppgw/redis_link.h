// TRedisLink: one asynchronous hiredis connection driven by the Qt event
// loop through two QSocketNotifiers. It reconnects by itself with back-off;
// commands given while it is down fail at once (a null reply), so the caller
// decides what to keep and send again.
#pragma once

#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct redisAsyncContext;
struct redisReply;
class QSocketNotifier;

namespace smppgw {

// Where Redis is and how to log in.
struct TRedisTarget {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string user;      // ACL user; empty for the default one
  std::string password;  // empty: no AUTH. Never logged.
  // When given, asked for the primary's address before each connect.
  std::vector<std::pair<std::string, int>> sentinels;
  std::string master;
  // Redis Cluster: before each connect, the node serving the slot of
  // `slot_key` is found in the slot map (CLUSTER SLOTS) of a known node.
  // A MOVED answer turns this on by itself.
  bool cluster = false;
  std::string slot_key;
};

// The cluster slot of `key` (its hash tag, when it has one).
int KeySlot(const std::string& key);

class TRedisLink {
 public:
  // The reply is null when the link went down before it came. A MOVED
  // answer is not given to the caller: the link goes to the node it names
  // and sends the command again there; ASK and TRYAGAIN (a slot moving)
  // send it again shortly, for up to ten seconds.
  using TReply = std::function<void(redisReply*)>;

  TRedisLink(TRedisTarget target, std::string label);
  ~TRedisLink();
  TRedisLink(const TRedisLink&) = delete;
  TRedisLink& operator=(const TRedisLink&) = delete;

  void Start();
  // Closes now, without reconnecting; pending replies come back null.
  void Stop();
  bool Up() const { return up_; }
  // False, with `done` called with null, when the link is down.
  bool Command(const std::vector<std::string>& args, TReply done);

  // Seconds from command to answer, summed over the answers so far.
  double RoundTripSeconds() const { return rtt_s_; }
  uint64_t Answers() const { return answers_; }
  // Connections made after the first.
  uint64_t Reconnects() const { return ups_ > 0 ? ups_ - 1 : 0; }

  std::function<void()> OnUp;
  std::function<void()> OnDown;

 private:
  static void Connected(const redisAsyncContext* ac, int status);
  static void Disconnected(const redisAsyncContext* ac, int status);
  static void Trampoline(redisAsyncContext* ac, void* reply, void* privdata);
  static void AddRead(void* data);
  static void DelRead(void* data);
  static void AddWrite(void* data);
  static void DelWrite(void* data);
  static void Cleanup(void* data);
  void Open();
  // The primary's address from the first Sentinel that knows it.
  bool AskSentinels(std::string& host, int& port);
  // The address of the primary serving our slot, from the first known
  // node that answers CLUSTER SLOTS; `why` says what went wrong.
  bool AskCluster(std::string& host, int& port, std::string& why);
  struct THeld {
    std::vector<std::string> args;
    TReply done;
    int tries = 0;
    std::chrono::steady_clock::time_point sent;
  };
  bool Send(std::unique_ptr<THeld> held);
  void Redo();
  static void Authenticated(redisAsyncContext* ac, void* reply, void* privdata);
  void Ready();
  void Lost(const char* why);
  void ScheduleRetry();

  TRedisTarget target_;
  std::string host_;  // connected to, or trying
  int port_;
  std::string label_;
  redisAsyncContext* ac_ = nullptr;
  std::unique_ptr<QSocketNotifier> read_;
  std::unique_ptr<QSocketNotifier> write_;
  QTimer retry_;
  int backoff_ms_ = 0;
  bool up_ = false;
  bool stopped_ = true;
  bool reported_down_ = false;
  bool ever_up_ = false;
  double rtt_s_ = 0;
  uint64_t answers_ = 0;
  uint64_t ups_ = 0;
  std::string last_error_;
  bool cluster_ = false;
  bool moved_ = false;  // host_ and port_ come from a MOVED answer
  std::vector<std::pair<std::string, int>> nodes_;  // known cluster nodes
  std::vector<std::unique_ptr<THeld>> redo_;        // sent again once connected
};

// A reply's text (status, string or error), or "" for anything else.
std::string ReplyText(const redisReply* r);
bool ReplyIsError(const redisReply* r);

}  // namespace smppgw
