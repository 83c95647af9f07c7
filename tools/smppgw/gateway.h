// TGateway: serves one or more SMSC accounts, each with its own component,
// from the request streams shared by every gateway in the consumer group.
// Keys live in shards: a shard's keys share one hash tag, so every script
// touches one slot (one Redis Cluster node). <s> is "{<prefix>}" with one
// shard, "{<prefix>.<n>}" for shard n of several.
//   <s>:submit             requests; consumer group <group>, one consumer a
//                          process
//   <s>:result             one entry per request, then the request is acked
//   <s>:receipt, <s>:mo    receipts (matched) and incoming messages
//   <s>:progress:<entry>   "sending:<owner>" before the submit, "done" once
//                          the result is written; how a claimer knows whether
//                          a request may have reached an SMSC already
//   <s>:mid:<account>:<id> message id -> request, for receipts that arrive on
//                          any process's receiver link, whatever its shard
//   <s>:ids:<entry>        destination/part -> account and message id, set
//                          with the map as each answer comes: lets a claimer
//                          ask the SMSC (query_sm) about what a dead gateway
//                          sent
//   <s>:seen:...           receipts and incoming messages already written
#pragma once

#include <QTimer>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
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
  // A request without its own `expires` expires this long after it was
  // written; 0: never.
  int request_ttl_s = 24 * 3600;
  // A receipt or incoming message not written to Redis this long after it
  // came is answered ESME_RX_T_APPN, so the SMSC sends it again.
  int ack_timeout_ms = 10000;
  // result, receipt and mo are capped near this many entries (XADD MAXLEN
  // ~), and submit is trimmed of acknowledged entries; 0 keeps everything.
  long long stream_maxlen = 1000000;
  std::string redis_user;      // ACL user name; empty for plain AUTH
  std::string redis_password;  // from a file or the environment; not logged
  std::vector<std::pair<std::string, int>> sentinels;
  std::string sentinel_master;
  bool cluster = false;  // Redis Cluster: each shard on its slot's node
  int shards = 1;
  std::vector<int> serve;    // shards read by this gateway; empty: all
  std::string metrics_host;  // empty: no metrics endpoint
  int metrics_port = 0;
  std::vector<TAccountConfig> accounts;
};

// The hash-tagged start of every key of shard `n` of `shards`.
std::string ShardTag(const std::string& prefix, int n, int shards);

class TGateway {
 public:
  explicit TGateway(TGatewayConfig config);
  ~TGateway();

  void Start();
  // Stops reading, lets what is in flight finish, hands back what never
  // left, writes what it took in, unbinds; `done` runs once all is settled
  // (or shutdown_ms passed).
  void Shutdown(std::function<void()> done);

  // How many requests it holds now.
  std::size_t Held() const { return requests_.size(); }
  // What it has done so far, in the Prometheus text format.
  std::string Metrics() const;

 private:
  using TKey = std::pair<int, std::string>;  // shard, stream entry
  struct TAccount {
    TAccountConfig config;
    smpp::TSmppClient client;
    std::map<uint64_t, TKey> by_number;  // Submit's number -> request
    // query_sm sequence number -> request and its query
    std::map<uint32_t, std::pair<TKey, std::size_t>> queries;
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
  };
  struct TRequest {
    TKey key;
    std::map<std::string, std::string> fields;
    bool begun = false;      // a begin script was sent for it by us
    bool beginning = false;  // one is on its way
    int begin_seq = 0;       // only the latest begin's answer counts
    bool submitted = false;  // the progress marker is set and it was queued
    bool settling = false;   // its result is on its way to Redis
    int account = -1;
    uint64_t number = 0;
    std::vector<TPartResult> results;  // final, as they come
    std::string claimed_from;          // set while resolving another's request
    std::vector<TQuery> queries;
  };
  // A write that must reach Redis; kept and sent again until it is taken.
  struct TPending {
    int shard = 0;
    std::vector<std::string> args;
    TKey settles{-1, {}};  // the request it settles, if any
    // Once Redis has taken it, with Redis's answer.
    std::function<void(const struct redisReply*)> done;
  };
  struct TShard {
    int index = 0;
    std::string tag;
    bool served = false;
    std::unique_ptr<TRedisLink> cmd;
    std::unique_ptr<TRedisLink> reader;  // served shards only
    bool reading = false;
    bool own_history_read = false;
    bool group_ready = false;
    std::deque<TPending> outbox;
  };

  std::string Key(int shard, const std::string& what) const;
  TShard& Shard(int n) { return *shards_[static_cast<std::size_t>(n)]; }
  bool Writable(int shard) const;
  void SetUpGroup(TShard& s);
  int Capacity() const;
  void ReadMore();
  void ReadMore(TShard& s);
  void ReadOwnHistory(TShard& s);
  void OnEntries(int shard, struct redisReply* entries);
  void Begin(int shard, const std::string& entry,
             std::map<std::string, std::string> fields);
  void Reserve(const TKey& key);
  void Submit(TRequest& req);
  void OnQueued(int account, const smpp::TQueuedResult& r);
  void OnMessageResult(int account, const smpp::TMessageResult& r);
  void Settle(TRequest& req);
  void Finish(TRequest& req, const std::string& outcome,
              std::vector<std::string> extra);
  void Resolve(const TKey& key, const struct redisReply* reply);
  void SendQuery(const TKey& key, std::size_t index);
  void OnQueryAnswer(int account, const smpp::TQueryResult& r);
  void QueryDone(TRequest& req, std::size_t index);
  void TrimSubmit(TShard& s);
  void HandBack(TRequest& req);
  void Write(TPending p);
  void Flush();
  void RetryLater();
  void Claim();
  void Heartbeat();
  void OnReceipt(int account, const smpp::TDeliveryReceipt& r, int tries);
  void WriteReceipt(int account, const smpp::TDeliveryReceipt& r, int shard,
                    const std::string& found);
  void OnMessage(int account, const smpp::TDeliveredMessage& m);
  void Delivered(int account, uint64_t ack);
  void RefuseDelivery(int account, uint64_t ack);
  void ForceSettle();
  void CheckShutdown();

  TGatewayConfig config_;
  std::string owner_;  // name and a per-process nonce
  std::vector<std::unique_ptr<TAccount>> accounts_;
  std::vector<std::unique_ptr<TShard>> shards_;
  std::map<TKey, TRequest> requests_;
  std::size_t deliveries_held_ = 0;  // taken in, not yet written
  bool stopping_ = false;
  bool refusing_deliveries_ = false;
  bool forced_ = false;
  int retry_ms_ = 0;
  std::function<void()> on_stopped_;
  struct TCounters {
    uint64_t read = 0;
    std::map<std::string, uint64_t> results;  // by outcome
    uint64_t receipts_matched = 0;
    uint64_t receipts_unmatched = 0;
    uint64_t mo = 0;
  } counters_;
  QTimer claim_timer_;
  QTimer heartbeat_timer_;
  QTimer stop_deadline_;
  QTimer retry_timer_;
};

}  // namespace smppgw
