// TGateway: serves one or more SMSC accounts, each with its own component,
// from the request stream shared by every gateway in the consumer group.
// What is kept where (all keys start with the prefix):
//   <p>:submit             requests; consumer group <group>, one consumer a
//                          process
//   <p>:result             one entry per request, then the request is acked
//   <p>:receipt, <p>:mo    receipts (matched) and incoming messages
//   <p>:progress:<entry>   "sending:<owner>" before the submit, "done" once
//                          the result is written; how a claimer knows whether
//                          a request may have reached an SMSC already
//   <p>:mid:<account>:<id> message id -> request, for receipts that arrive on
//                          any process's receiver link
//   <p>:ids:<entry>        destination/part -> account and message id, set
//                          with the map as each answer comes: lets a claimer
//                          ask the SMSC (query_sm) about what a dead gateway
//                          sent
//   <p>:seen:...           receipts and incoming messages already written
#pragma once

#include <QTimer>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "redis_link.h"
#include "smppclient/smppclient.h"

namespace smppgw {

struct TAccountConfig {
  std::string name;  // shared by every gateway on the same SMSC account
  std::string host = "127.0.0.1";
  int port = 2775;
  std::string system_id;
  std::string password;  // from a file or the environment; never logged
  std::string bind_mode = "pair";
  int window = 10;
  double max_rate = 0;
};

struct TGatewayConfig {
  std::string redis_host = "127.0.0.1";
  int redis_port = 6379;
  std::string name;
  std::string prefix = "smppgw";
  std::string group = "gateways";
  int claim_idle_ms = 30000;
  int block_ms = 1000;
  int map_ttl_s = 2 * 24 * 3600;
  int shutdown_ms = 15000;
  // result, receipt and mo are capped near this many entries (XADD MAXLEN
  // ~), and submit is trimmed of acknowledged entries; 0 keeps everything.
  long long stream_maxlen = 1000000;
  std::string redis_user;      // ACL user name; empty for plain AUTH
  std::string redis_password;  // from a file or the environment; not logged
  std::vector<std::pair<std::string, int>> sentinels;
  std::string sentinel_master;
  std::vector<TAccountConfig> accounts;
};

class TGateway {
 public:
  explicit TGateway(TGatewayConfig config);
  ~TGateway();

  void Start();
  // Stops reading, lets what is in flight finish, hands back what never
  // left, unbinds; `done` runs once all is settled (or shutdown_ms passed).
  void Shutdown(std::function<void()> done);

  // How many requests it holds now.
  std::size_t Held() const { return requests_.size() + outbox_.size(); }

 private:
  struct TAccount {
    TAccountConfig config;
    smpp::TSmppClient client;
    std::map<uint64_t, std::string> by_number;  // QueueMessage's -> entry
    // query_sm sequence number -> request entry and its query
    std::map<uint32_t, std::pair<std::string, std::size_t>> queries;
  };
  // A part another gateway sent and recorded; asked about with query_sm.
  struct TQuery {
    int account = -1;
    std::string to;
    int part = 1;
    std::string message_id;
    std::string state;  // the SMSC's answer, or empty
    std::string error;  // why there is no state
    int tries = 0;
    bool done = false;
  };
  struct TPartResult {
    std::string to;
    int part = 1;
    int parts = 1;
    smpp::TQueuedOutcome outcome = smpp::TQueuedOutcome::Accepted;
    uint32_t status = 0;
    std::string message_id;
    int attempt = 0;
  };
  struct TRequest {
    std::string entry;
    std::map<std::string, std::string> fields;
    bool submitted = false;  // the progress marker is set and it was queued
    int account = -1;
    uint64_t number = 0;
    std::map<std::string, int> parts_expected;  // per destination
    std::vector<TPartResult> results;
    std::string claimed_from;  // set while resolving another's request
    std::vector<TQuery> queries;
  };
  // A write that must reach Redis; kept and sent again while it is down.
  struct TPending {
    std::vector<std::string> args;
    std::string entry;  // the request it settles, if any
  };

  std::string Key(const std::string& what) const;
  void SetUpGroup();
  int Capacity() const;
  void ReadMore();
  void ReadOwnHistory();
  void OnEntries(struct redisReply* entries);
  void Begin(const std::string& entry,
             std::map<std::string, std::string> fields);
  void Submit(TRequest& req);
  void OnQueued(int account, const smpp::TQueuedResult& r);
  void Settle(TRequest& req);
  void Resolve(const std::string& entry, const struct redisReply* reply);
  void SendQuery(const std::string& entry, std::size_t index);
  void OnQueryAnswer(int account, const smpp::TQueryResult& r);
  void QueryDone(TRequest& req, std::size_t index);
  void TrimSubmit();
  void HandBack(const std::string& entry);
  void Write(TPending p);
  void Flush();
  void Claim();
  void Heartbeat();
  void OnReceipt(int account, const smpp::TDeliveryReceipt& r, int tries);
  void OnMessage(int account, const smpp::TDeliveredMessage& m);
  void CheckShutdown();

  TGatewayConfig config_;
  std::string owner_;  // name and a per-process nonce
  std::vector<std::unique_ptr<TAccount>> accounts_;
  TRedisLink cmd_;
  TRedisLink reader_;
  std::map<std::string, TRequest> requests_;
  std::deque<TPending> outbox_;
  bool reading_ = false;
  bool own_history_read_ = false;
  bool group_ready_ = false;
  bool stopping_ = false;
  std::function<void()> on_stopped_;
  QTimer claim_timer_;
  QTimer heartbeat_timer_;
  QTimer stop_deadline_;
};

}  // namespace smppgw
