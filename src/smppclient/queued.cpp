// The windowed sender on the transmitter link: QueueMessage's parts leave
// from TSendQueue as its window, rate and pauses allow; every answer,
// deadline or loss that the link reports for one of them settles it here.
#include "smppclient/platform/platform.h"
#include "smppclient/smppclient.h"

namespace smpp {

namespace {

TQueuedOutcome QueuedOutcome(TSubmitOutcome outcome) {
  switch (outcome) {
    case TSubmitOutcome::Accepted:
      return TQueuedOutcome::Accepted;
    case TSubmitOutcome::Refused:
      return TQueuedOutcome::Refused;
    case TSubmitOutcome::Nacked:
      return TQueuedOutcome::Nacked;
    case TSubmitOutcome::TimedOut:
      return TQueuedOutcome::TimedOut;
    case TSubmitOutcome::LinkLost:
      return TQueuedOutcome::LinkLost;
  }
  return TQueuedOutcome::Refused;
}

}  // namespace

uint64_t TSmppClient::QueueMessage(std::string_view SourceAddr,
                                   std::string_view DestAddrs,
                                   std::string_view Utf8Text,
                                   const TMessageOptions& Options) {
  std::vector<TQueuedPart> parts;
  last_send_error_ =
      EncodeMessage(SourceAddr, DestAddrs, Utf8Text, Options, parts);
  if (!last_send_error_.empty()) return 0;
  const uint64_t request = last_request_ + 1;
  for (TQueuedPart& p : parts) p.request = request;
  // The summary's slots, made before the queue takes the parts.
  const bool summary = static_cast<bool>(OnMessageResult);
  TTally tally;
  if (summary) {
    tally.left = parts.size();
    tally.settled.assign(parts.size(), false);
    for (const TQueuedPart& p : parts) {
      TQueuedResult& slot = tally.parts.emplace_back();
      slot.request = request;
      slot.destination = p.destination;
      slot.part = p.part;
      slot.parts = p.parts;
    }
  }
  if (!send_queue_.Add(std::move(parts))) {
    last_send_error_ = "the send queue is full";
    return 0;
  }
  last_request_ = request;
  if (summary) tallies_[request] = std::move(tally);
  PumpQueue();
  return request;
}

std::size_t TSmppClient::ClearQueue() {
  const std::weak_ptr<int> alive = alive_;
  send_timer_->Stop();
  const std::vector<TQueuedPart> dropped = send_queue_.TakeWaiting();
  for (const TQueuedPart& p : dropped) {
    TQueuedResult result;
    result.request = p.request;
    result.destination = p.destination;
    result.part = p.part;
    result.parts = p.parts;
    result.attempt = p.attempts;
    result.sequence_number = p.sequence_number;
    result.outcome = TQueuedOutcome::Cancelled;
    if (!ReportQueued(result)) break;
  }
  return dropped.size();
}

void TSmppClient::PumpQueue() {
  if (pump_hold_) {
    pump_deferred_ = true;
    return;
  }
  pump_deferred_ = false;
  send_timer_->Stop();
  pump_batch_.clear();
  // Bounded by what waits: every part that may leave now goes in one write.
  while (tcx_link_.state == TLinkState::Bound) {
    const int64_t now = platform::NowMs();
    const int64_t wait = send_queue_.Wait(now);
    if (wait < 0) break;  // an answer moves it on
    if (wait > 0) {
      send_timer_->Start(static_cast<int>(std::min<int64_t>(wait, 1 << 30)));
      break;
    }
    // In flight before the write, so a loss inside it finds the part.
    const TQueuedPart& part = send_queue_.Launch(now, NextSequenceNumber());
    Track(tcx_link_, part.sequence_number, SUBMIT_SM);
    pump_batch_.insert(pump_batch_.end(), part.pdu.begin(), part.pdu.end());
  }
  if (pump_batch_.empty()) return;
  tcx_.ClientSocket().SendBuf(pump_batch_.data(),
                              static_cast<int>(pump_batch_.size()));
}

bool TSmppClient::SettleQueued(const TSubmitResult& r) {
  const auto result =
      send_queue_.Answer(r.sequence_number, QueuedOutcome(r.outcome),
                         r.command_status, r.message_id, platform::NowMs());
  if (!result) return true;
  const std::weak_ptr<int> alive = alive_;
  if (!ReportQueued(*result)) return false;
  PumpQueue();
  return !alive.expired();
}

bool TSmppClient::ReportQueued(const TQueuedResult& r) {
  if (!FireTyped(OnQueuedResult, r)) return false;
  if (!r.Final()) return true;
  const auto it = tallies_.find(r.request);
  if (it == tallies_.end()) return true;
  TTally& tally = it->second;
  // The first open slot of this part: a destination may be listed twice.
  for (std::size_t i = 0; i < tally.parts.size(); ++i) {
    if (tally.settled[i] || tally.parts[i].destination != r.destination ||
        tally.parts[i].part != r.part)
      continue;
    tally.parts[i] = r;
    tally.settled[i] = true;
    --tally.left;
    break;
  }
  if (tally.left > 0) return true;
  TMessageResult message{r.request, std::move(tally.parts)};
  tallies_.erase(it);
  return FireTyped(OnMessageResult, message);
}

void TSmppClient::SendTick(void* UserData) {
  TSmppClient& self = Component(UserData);
  self.send_timer_->Stop();
  self.PumpQueue();
}

}  // namespace smpp
