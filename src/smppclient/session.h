// What a link knows about its SMPP session, apart from its socket: its
// state, the requests it waits on and how long to wait before the next
// attempt. Plain values with time passed in, so every state and deadline is
// testable without sockets or real time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace smpp {

enum class TLinkId { Rcx, Tcx };

// Closed -> Connecting -> Binding -> Bound -> Unbinding -> Closed; any state
// may fall back to Closed when the link is lost.
enum class TLinkState { Closed, Connecting, Binding, Bound, Unbinding };

const char* LinkName(TLinkId link);
const char* LinkStateName(TLinkState state);

// Deadlines and back-off, in milliseconds of the platform's (scaled) clock.
struct TSessionSettings {
  int RequestTimeoutMs = 30000;      // submit_sm, submit_multi, data_sm, bind
  int EnquireLinkTimeoutMs = 10000;  // no answer: the link is half-open
  int UnbindTimeoutMs = 2000;        // Disconnect waits at most this long
  int RetryDelayMs = 5000;           // first retry after a failure
  int RetryMaxMs = 60000;            // the back-off doubles up to this
};

// Who made a submit, so its answer settles the right count.
enum class TOrigin : uint8_t {
  Plain,   // any other request
  Direct,  // a numbered send that went past the queue
  Queued,  // a part the send queue holds in flight
};

struct TOutstanding {
  uint32_t sequence_number = 0;
  uint32_t command_id = 0;
  int64_t deadline_ms = 0;
  TOrigin origin = TOrigin::Plain;
};

// Requests sent on one link and not answered yet, by sequence number. Small
// and flat: answers mostly come in order, so lookups start at the front.
class TRequestTable {
 public:
  void Add(uint32_t sequence_number, uint32_t command_id, int64_t deadline_ms,
           TOrigin origin = TOrigin::Plain) {
    requests_.push_back({sequence_number, command_id, deadline_ms, origin});
  }
  // Removes and returns the request with `sequence_number`, if any; with a
  // `command_id`, only a request of that command, and never one of
  // `except` (numbers may repeat: the fixed unbind keeps its own).
  std::optional<TOutstanding> Take(uint32_t sequence_number,
                                   uint32_t command_id = 0,
                                   uint32_t except = 0) {
    const auto match = [&](const TOutstanding& r) {
      return r.sequence_number == sequence_number &&
             (command_id == 0 || r.command_id == command_id) &&
             (except == 0 || r.command_id != except);
    };
    // The usual case: the oldest is answered, and is the only one.
    if (requests_.size() == 1 && match(requests_.front())) {
      const TOutstanding found = requests_.front();
      requests_.clear();
      return found;
    }
    const auto it = std::find_if(requests_.begin(), requests_.end(), match);
    if (it == requests_.end()) return std::nullopt;
    const TOutstanding found = *it;
    requests_.erase(it);
    return found;
  }
  // Removes and returns the oldest request for `command_id`, if any.
  std::optional<TOutstanding> TakeCommand(uint32_t command_id) {
    const auto it = std::find_if(
        requests_.begin(), requests_.end(),
        [&](const TOutstanding& r) { return r.command_id == command_id; });
    if (it == requests_.end()) return std::nullopt;
    const TOutstanding found = *it;
    requests_.erase(it);
    return found;
  }
  // Removes every request whose deadline is at or before `now_ms` and
  // returns them, oldest first.
  std::vector<TOutstanding> Expire(int64_t now_ms) {
    std::vector<TOutstanding> expired;
    std::erase_if(requests_, [&](const TOutstanding& r) {
      if (r.deadline_ms > now_ms) return false;
      expired.push_back(r);
      return true;
    });
    return expired;
  }
  // Removes and returns everything, for a link that is gone.
  std::vector<TOutstanding> TakeAll() { return std::exchange(requests_, {}); }
  std::size_t Size() const { return requests_.size(); }

 private:
  std::vector<TOutstanding> requests_;
};

// Retry delays: the first after a failure, then doubling to a cap. A
// successful bind starts over.
class TBackoff {
 public:
  // The delay to use now; the one after it doubles.
  int Next(const TSessionSettings& s) {
    const int delay = std::clamp(next_ms_ > 0 ? next_ms_ : s.RetryDelayMs, 1,
                                 std::max(s.RetryMaxMs, 1));
    next_ms_ = delay > s.RetryMaxMs / 2 ? s.RetryMaxMs : delay * 2;
    return delay;
  }
  void Reset() { next_ms_ = 0; }

 private:
  int next_ms_ = 0;
};

}  // namespace smpp
