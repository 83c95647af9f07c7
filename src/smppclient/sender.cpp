/*
 * Keeps the send queue's bookkeeping. Add gives parts rising ordinals; they leave through Wait and
 * then Launch, while a submit that goes past the queue asks Pass. Answer settles a part in flight,
 * and it may put a throttled part back in ordinal order and pause the queue. TakeWaiting cancels
 * parts that are waiting. The window, limit, rate cap and throttle values are read from the
 * referenced TSendSettings on every call, and all times come from the caller in ms.
 */
#include "smppclient/sender.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "smppclient/pdu/pdu.h"
#include "smppclient/pdu/smpp.h"

namespace smpp {

// Each enumerator has its name, so "unknown" appears only for a value outside the enum.
const char* OutcomeName(TOutcome outcome) {
  switch (outcome) {
    case TQueuedOutcome::Accepted:
      return "accepted";
    case TQueuedOutcome::Refused:
      return "refused";
    case TQueuedOutcome::Nacked:
      return "nacked";
    case TQueuedOutcome::TimedOut:
      return "timed out";
    case TQueuedOutcome::LinkLost:
      return "link lost";
    case TQueuedOutcome::Throttled:
      return "throttled";
    case TQueuedOutcome::Cancelled:
      return "cancelled";
  }
  return "unknown";
}

bool TSendQueue::IsThrottling(uint32_t status) {
  return status == ESME_RTHROTTLED || status == ESME_RMSGQFUL;
}

bool TSendQueue::Add(std::vector<TQueuedPart> parts) {
  const std::size_t limit =
      static_cast<std::size_t>(std::max(settings_.QueueLimit, 0));
  // limit minus min(limit, size) cannot wrap when throttled parts have pushed the queue past the
  // limit: with limit 10 and 12 waiting, the room is 0. A negative QueueLimit counts as 0, so
  // every Add fails, and so does an empty Add.
  if (parts.empty() || parts.size() > limit - std::min(limit, waiting_.size()))
    return false;
  // With next_ordinal_ at 7, three parts get ordinals 8, 9 and 10, each with first set to 8.
  const uint64_t first = next_ordinal_ + 1;
  for (TQueuedPart& p : parts) {
    p.ordinal = ++next_ordinal_;
    p.first = first;
    waiting_.push_back(std::move(p));
  }
  return true;
}

void TSendQueue::Refill(int64_t now_ms) {
  const double rate = settings_.MaxPerSecond;
  if (rate <= 0) return;
  // A burst of at most 50 ms worth (one part at least): a late timer does
  // not lose rate, and an SMSC counting per second sees little above it.
  const double capacity = std::max(1.0, rate / 20.0);
  if (refilled_ms_ < 0) {
    tokens_ = capacity;
  } else if (now_ms > refilled_ms_) {
    tokens_ = std::min(
        capacity,
        tokens_ + static_cast<double>(now_ms - refilled_ms_) * rate / 1000.0);
  }
  // This clamp also covers a MaxPerSecond lowered since the last refill, which shrinks the
  // capacity.
  tokens_ = std::min(tokens_, capacity);
  refilled_ms_ = std::max(refilled_ms_, now_ms);
}

int64_t TSendQueue::Wait(int64_t now_ms, std::size_t others) {
  if (waiting_.empty()) return -1;
  // Direct submits in flight (others) share the window, and a Window below 1 acts as 1.
  if (in_flight_.size() + others >=
      static_cast<std::size_t>(std::max(settings_.Window, 1)))
    return -1;
  if (Paused(now_ms)) return paused_until_ - now_ms;
  if (settings_.MaxPerSecond > 0) {
    Refill(now_ms);
    // With a rate of 4 and 0.5 tokens the wait is ceil(0.5*1000/4) = 125 ms. The floor of 1 stops
    // a positive wait from reading as 0.
    if (tokens_ < 1.0)
      return std::max<int64_t>(
          1, static_cast<int64_t>(
                 std::ceil((1.0 - tokens_) * 1000.0 / settings_.MaxPerSecond)));
  }
  return 0;
}

bool TSendQueue::Pass(int64_t now_ms, std::size_t others, bool at_once) {
  if (at_once) {
    if (Paused(now_ms)) return false;
    if (settings_.MaxPerSecond > 0) {
      Refill(now_ms);
      // Tokens may drop below zero here, and Wait then asks for longer: at -1 tokens and a rate of
      // 4 the wait is 500 ms.
      tokens_ -= 1.0;
    }
    return true;
  }
  // Anything waiting refuses a direct submit, so it never overtakes queued parts.
  if (!waiting_.empty() || Paused(now_ms) ||
      in_flight_.size() + others >=
          static_cast<std::size_t>(std::max(settings_.Window, 1)))
    return false;
  if (settings_.MaxPerSecond > 0) {
    Refill(now_ms);
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
  }
  return true;
}

TQueuedPart& TSendQueue::Launch(int64_t now_ms, uint32_t sequence_number) {
  if (settings_.MaxPerSecond > 0) {
    Refill(now_ms);
    tokens_ -= 1.0;
  }
  TQueuedPart& part = in_flight_.emplace_back(std::move(waiting_.front()));
  waiting_.pop_front();
  // attempts is counted at every send, and Answer compares it with ThrottleRetries.
  if (!part.fixed) part.sequence_number = sequence_number;
  ++part.attempts;
  if (part.pdu.size() >= 16)
    WriteBE32(part.pdu.data() + 12, part.sequence_number);
  return part;
}

std::optional<TQueuedResult> TSendQueue::Answer(uint32_t sequence_number,
                                                TQueuedOutcome outcome,
                                                uint32_t status,
                                                std::string_view message_id,
                                                int64_t now_ms) {
  const auto it = std::find_if(in_flight_.begin(), in_flight_.end(),
                               [&](const TQueuedPart& p) {
                                 return p.sequence_number == sequence_number;
                               });
  if (it == in_flight_.end()) return std::nullopt;
  TQueuedResult result;
  result.request = it->request;
  result.part = it->part;
  result.parts = it->parts;
  result.attempt = it->attempts;
  result.sequence_number = sequence_number;
  result.outcome = outcome;
  result.command_status = status;
  result.message_id.assign(message_id);
  const bool answered =
      outcome == TQueuedOutcome::Refused || outcome == TQueuedOutcome::Nacked;
  // With 3 retries, throttling answers to attempts 1 to 3 requeue the part, and the 4th attempt's
  // answer is final. Fixed parts are never sent again.
  if (answered && IsThrottling(status) && !it->fixed &&
      it->attempts <= std::max(settings_.ThrottleRetries, 0)) {
    // Back in its place, so the order of parts holds across retries.
    result.outcome = TQueuedOutcome::Throttled;
    // The part goes back to waiting_ and keeps its destination, so it is copied; otherwise it is
    // moved out.
    result.destination = it->destination;
    // waiting_ stays sorted by ordinal, which the lower_bound here and TakeWaiting's binary_search
    // both rely on.
    const auto at = std::lower_bound(
        waiting_.begin(), waiting_.end(), it->ordinal,
        [](const TQueuedPart& p, uint64_t o) { return p.ordinal < o; });
    waiting_.insert(at, std::move(*it));
    // A pause is only ever extended, never cut short.
    paused_until_ = std::max(paused_until_,
                             now_ms + std::max(settings_.ThrottleDelayMs, 0));
  } else {
    result.destination = std::move(it->destination);
  }
  in_flight_.erase(it);
  return result;
}

std::vector<TQueuedPart> TSendQueue::TakeWaiting(bool unstarted_only) {
  // Parts leave in queue order and a throttled one comes back with its
  // attempt counted, so a request whose first part waits unsent has sent
  // nothing.
  std::vector<uint64_t> unstarted;
  // A request is unstarted when its first part still waits with no attempts. The list comes out
  // ascending because waiting_ is in ordinal order.
  for (const TQueuedPart& p : waiting_)
    if (p.ordinal == p.first && p.attempts == 0) unstarted.push_back(p.first);
  std::vector<TQueuedPart> out;
  std::deque<TQueuedPart> kept;
  for (TQueuedPart& p : waiting_) {
    // Fixed parts are always kept. A request whose first part has left keeps its remaining parts
    // when unstarted_only is set.
    const bool take =
        !p.fixed &&
        (!unstarted_only ||
         std::binary_search(unstarted.begin(), unstarted.end(), p.first));
    (take ? out.emplace_back(std::move(p)) : kept.emplace_back(std::move(p)));
  }
  waiting_ = std::move(kept);
  return out;
}

}  // namespace smpp
