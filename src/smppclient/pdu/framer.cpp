#include "smppclient/pdu/framer.h"

#include "smppclient/pdu/pdu.h"

namespace smpp {

void TPduFramer::Append(std::span<const uint8_t> bytes) {
  if (broken_ || bytes.empty()) return;
  // Returned PDUs are dropped here rather than in Next, so spans handed out
  // stay valid until now and each byte moves at most once.
  if (head_ > 0) {
    buffer_.erase(buffer_.begin(),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

bool TPduFramer::Next(std::span<const uint8_t>& pdu) {
  const std::size_t pending = Pending();
  if (broken_ || pending < 4) return false;
  // Checked as soon as the length is in, not when the PDU is complete, so a
  // bad length never makes us buffer up to it.
  const uint32_t length = ReadBE32(buffer_.data() + head_);
  if (length < MIN_LENGTH || length > MAX_LENGTH) {
    broken_ = true;
    bad_length_ = length;
    return false;
  }
  if (pending < length) return false;
  pdu = std::span<const uint8_t>(buffer_).subspan(head_, length);
  head_ += length;
  return true;
}

void TPduFramer::Reset() {
  buffer_.clear();
  // A burst may have grown the buffer far beyond one PDU; give that back.
  if (buffer_.capacity() > 4 * MAX_LENGTH) buffer_.shrink_to_fit();
  head_ = 0;
  broken_ = false;
  bad_length_ = 0;
}

}  // namespace smpp
