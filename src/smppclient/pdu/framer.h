// Cuts a TCP byte stream into whole PDUs by their command_length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace smpp {

class TPduFramer {
 public:
  // A command_length outside this range cannot be skipped safely: the
  // stream is out of step and the link has to close.
  static constexpr uint32_t MIN_LENGTH = 16;
  static constexpr uint32_t MAX_LENGTH = 65536;

  // Adds received bytes. Ignored once the framer is broken.
  void Append(std::span<const uint8_t> bytes);
  // The same without a copy: room for `n` bytes to read into, then Commit
  // with how many came (those are ignored once the framer is broken). The
  // room is valid until Commit.
  std::span<uint8_t> Space(std::size_t n);
  void Commit(std::size_t count);

  // Sets `pdu` to the next whole PDU and returns true; false when the next
  // one has not fully arrived or the stream is broken. `pdu` points into the
  // framer and stays valid until the next Append or Reset.
  bool Next(std::span<const uint8_t>& pdu);

  // True after a bad command_length; stays so until Reset.
  bool Broken() const { return broken_; }
  // The command_length that broke the stream.
  uint32_t BadLength() const { return bad_length_; }
  // Bytes held that no Next has returned yet.
  std::size_t Pending() const { return buffer_.size() - head_; }

  // Drops everything, for a new connection.
  void Reset();

 private:
  // Drops the PDUs returned so far; what is left starts the buffer.
  std::size_t Compact();

  std::vector<uint8_t> buffer_;
  std::size_t head_ = 0;    // first byte not yet returned
  std::size_t filled_ = 0;  // while a Space is out: the bytes before it
  bool broken_ = false;
  uint32_t bad_length_ = 0;
};

}  // namespace smpp
