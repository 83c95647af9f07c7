// The windowed sender's bookkeeping: parts waiting to leave, parts sent and
// not answered, the rate cap and the pauses an SMSC asks for. Plain values
// with time passed in, like the session table, so every rule is testable
// without sockets or real time. The component owns the socket side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace smpp {

// How Submit's parts leave; read whenever the queue moves.
struct TSendSettings {
  int Window = 1;          // parts sent and not answered, at most
  int QueueLimit = 10000;  // parts waiting, at most; beyond, refused
  double MaxPerSecond =
      0;  // parts leaving per second, resubmits too; 0: no cap
  int ThrottleRetries = 3;  // resubmits after ESME_RTHROTTLED / ESME_RMSGQFUL
  int ThrottleDelayMs =
      1000;  // the queue pauses this long after such an answer
  // Bytes written on the transmitter link that the network has not taken
  // yet, at most: past it the queue waits and the fixed-text sends are
  // refused, so a slow SMSC pushes back instead of filling memory.
  int MaxPendingBytes = 1 << 20;
};

// What became of a request: one enum for every send and every event.
enum class TOutcome : uint8_t {
  Accepted,   // answered with status 0
  Refused,    // answered with a non-zero status, retries used up if throttled
  Nacked,     // answered with generic_nack
  TimedOut,   // no answer before the deadline; not sent again
  LinkLost,   // the link went down before the answer; not sent again
  Throttled,  // ESME_RTHROTTLED / ESME_RMSGQFUL: it goes again after a pause
  Cancelled,  // taken out of the queue before it left
};
// The names the outcome had before the sends were folded together.
using TQueuedOutcome = TOutcome;
using TSubmitOutcome = TOutcome;

const char* OutcomeName(TOutcome outcome);
inline const char* QueuedOutcomeName(TOutcome outcome) {
  return OutcomeName(outcome);
}

// One submit_sm waiting or in flight.
struct TQueuedPart {
  uint64_t request = 0;  // Submit's number
  uint64_t ordinal = 0;  // queue order; resubmits keep theirs
  uint64_t first = 0;    // the ordinal of its request's first part
  std::string destination;
  int part = 1;  // 1-based, within its destination
  int parts = 1;
  std::vector<uint8_t> pdu;      // its sequence number is written as it leaves
  int attempts = 0;              // times sent so far
  uint32_t sequence_number = 0;  // of the latest attempt
  // Numbered when it was made (a fixed-text send): it keeps its number and
  // is never sent again.
  bool fixed = false;
};

// What became of one attempt of one part. Every part ends with exactly one
// final result; Throttled ones come before it, one per refused attempt.
struct TQueuedResult {
  uint64_t request = 0;
  std::string destination;
  int part = 1;
  int parts = 1;
  int attempt = 0;  // 1 for the first send; 0 for a part that never left
  uint32_t sequence_number = 0;  // of this attempt; 0 when it never left
  TQueuedOutcome outcome = TQueuedOutcome::Accepted;
  uint32_t command_status = 0;
  std::string message_id;
  bool Final() const { return outcome != TQueuedOutcome::Throttled; }
};

// One Submit request once every one of its parts has its final
// result: accepted with their message ids, or which part failed and how.
struct TMessageResult {
  uint64_t request = 0;
  // Each part's final result in the order they were queued: destination
  // after destination, part after part.
  std::vector<TQueuedResult> parts;
  bool Accepted() const { return Failed() == nullptr; }
  // The first part, in that order, that was not accepted; null when none.
  const TQueuedResult* Failed() const {
    for (const TQueuedResult& r : parts)
      if (r.outcome != TQueuedOutcome::Accepted) return &r;
    return nullptr;
  }
};

class TSendQueue {
 public:
  explicit TSendQueue(const TSendSettings& settings) : settings_(settings) {}

  // Queues every part of one request, or none when they would take the
  // queue past QueueLimit. They leave in the order they were added; parts
  // back from a throttling answer may pass the limit, by the window at most.
  bool Add(std::vector<TQueuedPart> parts);

  // 0 when a part may leave at `now_ms`; otherwise how many ms until one may
  // (a pause or the rate cap); -1 when nothing waits or the window is full,
  // so only an answer can move the queue.
  // `others`: submits in flight that went past the queue; they count in
  // the window too.
  int64_t Wait(int64_t now_ms, std::size_t others = 0);
  // For a submit that would go past the queue: true, taking its share of
  // the rate, when nothing waits and one may leave now. `at_once` (the
  // fixed-text sends, which never queued): only a pause holds it, and its
  // share of the rate is still taken, so the queue makes up for it.
  bool Pass(int64_t now_ms, std::size_t others, bool at_once = false);
  // Moves the next part to in flight with `sequence_number` written into
  // it (a fixed part keeps its own). Only after Wait gave 0. The reference
  // holds until the next call.
  TQueuedPart& Launch(int64_t now_ms, uint32_t sequence_number);

  // Settles the part in flight with `sequence_number`: nothing when it is
  // not one of ours. A throttling status with retries left puts the part
  // back in its place and pauses the queue; the result then says Throttled.
  std::optional<TQueuedResult> Answer(uint32_t sequence_number,
                                      TQueuedOutcome outcome, uint32_t status,
                                      std::string_view message_id,
                                      int64_t now_ms);

  // Removes the waiting parts (not those in flight, nor fixed ones, which
  // were promised to go), in queue order; with `unstarted_only`, only those
  // of requests none of whose parts has left.
  std::vector<TQueuedPart> TakeWaiting(bool unstarted_only = false);

  std::size_t Waiting() const { return waiting_.size(); }
  // Whether the next part to leave brings its own number.
  bool NextIsFixed() const {
    return !waiting_.empty() && waiting_.front().fixed;
  }
  std::size_t InFlight() const { return in_flight_.size(); }
  bool Paused(int64_t now_ms) const { return now_ms < paused_until_; }

  static bool IsThrottling(uint32_t status);

 private:
  void Refill(int64_t now_ms);

  const TSendSettings& settings_;
  std::deque<TQueuedPart> waiting_;
  // Answers mostly come in order: looked up from the front, which is
  // cheap to take from.
  std::deque<TQueuedPart> in_flight_;
  uint64_t next_ordinal_ = 0;
  int64_t paused_until_ = 0;
  // Token bucket for MaxPerSecond; refilled from the time passed in.
  double tokens_ = 0;
  int64_t refilled_ms_ = -1;
};

}  // namespace smpp
