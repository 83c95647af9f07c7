// The windowed sender: QueueMessage's parts wait in the core's queue and
// leave as its window, rate and pauses allow.
#include "smppclient/platform/platform.h"
#include "smppclient/smppclient.h"

namespace smpp {

uint64_t TSmppClient::Submit(std::string_view SourceAddr,
                             std::string_view DestAddrs,
                             std::string_view Utf8Text,
                             const TMessageOptions& Options) {
  std::vector<TQueuedPart> parts;
  last_send_error_ =
      EncodeMessage(SourceAddr, DestAddrs, Utf8Text, Options, parts);
  if (!last_send_error_.empty()) return 0;
  const uint64_t request = last_request_ + 1;
  for (TQueuedPart& p : parts) p.request = request;
  // A summary only for requests queued while someone listens for it.
  const bool summary = static_cast<bool>(OnMessageResult);
  bool queued = false;
  Step([&](int64_t now) {
    queued = core_.Queue(std::move(parts), summary, now);
  });
  if (!queued) {
    last_send_error_ = "the send queue is full";
    return 0;
  }
  last_request_ = request;
  return request;
}

std::size_t TSmppClient::ClearQueue() {
  std::size_t cancelled = 0;
  Step([&](int64_t now) { cancelled = core_.ClearQueue(now); });
  return cancelled;
}

}  // namespace smpp

namespace smpp {

std::size_t TSmppClient::CancelUnstarted() {
  std::size_t cancelled = 0;
  Step([&](int64_t now) { cancelled = core_.ClearQueue(now, true); });
  return cancelled;
}

}  // namespace smpp
