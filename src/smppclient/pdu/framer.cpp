#include "smppclient/pdu/framer.h"

#include <cstring>

#include "smppclient/pdu/pdu.h"

namespace smpp {

std::size_t TPduFramer::Compact() {
  // Returned PDUs are dropped here rather than in Next, so spans handed out
  // stay valid until new bytes come and each byte moves at most once.
  const std::size_t kept = buffer_.size() - head_;
  if (head_ > 0 && kept > 0)
    std::memmove(buffer_.data(), buffer_.data() + head_, kept);
  head_ = 0;
  return kept;
}

void TPduFramer::Append(std::span<const uint8_t> bytes) {
  if (broken_ || bytes.empty()) return;
  const std::span<uint8_t> room = Space(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  Commit(bytes.size());
}

std::span<uint8_t> TPduFramer::Space(std::size_t n) {
  filled_ = Compact();
  // Grown only past what it already holds: the room is written, not
  // cleared, every time.
  if (buffer_.size() < filled_ + n) buffer_.resize(filled_ + n);
  return std::span(buffer_).subspan(filled_, n);
}

void TPduFramer::Commit(std::size_t count) {
  if (broken_) count = 0;
  buffer_.resize(std::min(filled_ + count, buffer_.size()));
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
