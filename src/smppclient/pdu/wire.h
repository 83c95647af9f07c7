// Bounded big-endian writer and reader over caller-owned bytes. Neither ever
// touches a byte outside its span: an overflow or a short read latches a
// failure flag and every later call does nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "smppclient/pdu/pdu.h"

namespace smpp {

// The four header words into any record that has them; all 0, and false,
// when the octets are fewer than a header.
template <class TRecord>
inline bool ReadHeaderWords(std::span<const uint8_t> pdu, TRecord& out) {
  if (pdu.size() < HEADER_LENGTH) {
    out.command_length = 0;
    out.command_id = 0;
    out.command_status = 0;
    out.sequence_number = 0;
    return false;
  }
  out.command_length = ReadBE32(pdu.data());
  out.command_id = ReadBE32(pdu.data() + 4);
  out.command_status = ReadBE32(pdu.data() + 8);
  out.sequence_number = ReadBE32(pdu.data() + 12);
  return true;
}

class TWireWriter {
 public:
  explicit TWireWriter(std::span<uint8_t> out, std::size_t start = 0)
      : out_(out), pos_(start), ok_(start <= out.size()) {}

  void u8(uint32_t v) {
    if (room(1)) out_[pos_++] = static_cast<uint8_t>(v);
  }
  void u16(uint32_t v) {
    if (!room(2)) return;
    out_[pos_++] = static_cast<uint8_t>(v >> 8);
    out_[pos_++] = static_cast<uint8_t>(v);
  }
  void u32(uint32_t v) {
    if (!room(4)) return;
    for (int shift = 24; shift >= 0; shift -= 8)
      out_[pos_++] = static_cast<uint8_t>(v >> shift);
  }
  void bytes(const void* data, std::size_t n) {
    if (!room(n)) return;
    if (n) std::memcpy(out_.data() + pos_, data, n);
    pos_ += n;
  }
  void bytes(std::string_view s) { bytes(s.data(), s.size()); }
  // A C-octet string: at most `cap` characters, then NUL. A NUL inside `s`
  // ends it there, as a reader would, so the fields after it stay in place.
  void cstring(std::string_view s, std::size_t cap = std::string_view::npos) {
    s = s.substr(0, std::min(cap, s.find('\0')));
    bytes(s);
    u8(0);
  }

  // ton, npi and the address as a C-octet string (section 5.2.5 to 5.2.8).
  // Settings are held wider than the wire's octet; the low octet goes out.
  void address(uint32_t ton, uint32_t npi, std::string_view addr,
               std::size_t cap = std::string_view::npos) {
    u8(ton);
    u8(npi);
    cstring(addr, cap);
  }
  // One optional parameter: tag, length, value (section 3.2.1.1).
  void tlv(uint16_t tag, const void* value, std::size_t n) {
    if (n > 0xFFFF) return fail();
    u16(tag);
    u16(static_cast<uint32_t>(n));
    bytes(value, n);
  }
  void tlv(uint16_t tag, std::string_view value) {
    tlv(tag, value.data(), value.size());
  }
  void tlv_u8(uint16_t tag, uint8_t value) { tlv(tag, &value, 1); }
  // A C-octet string value; its NUL counts in the length.
  void tlv_cstring(uint16_t tag, std::string_view value) {
    value = value.substr(0, value.find('\0'));
    if (value.size() >= 0xFFFF) return fail();
    u16(tag);
    u16(static_cast<uint32_t>(value.size() + 1));
    cstring(value);
  }

  // The next n octets, for a caller that fills them in place (text encoded
  // straight into the PDU); empty, and the write failed, when they do not
  // fit.
  std::span<uint8_t> reserve(std::size_t n) {
    if (!room(n)) return {};
    pos_ += n;
    return out_.subspan(pos_ - n, n);
  }

  // Marks the write as failed: the encoder refuses what it cannot carry.
  void fail() { ok_ = false; }
  bool ok() const { return ok_; }
  std::size_t size() const { return pos_; }

 private:
  bool room(std::size_t n) {
    if (ok_ && n <= out_.size() - pos_) return true;
    ok_ = false;
    return false;
  }

  std::span<uint8_t> out_;
  std::size_t pos_;
  bool ok_;
};

class TWireReader {
 public:
  explicit TWireReader(std::span<const uint8_t> in, std::size_t start = 0)
      : in_(in), pos_(start), ok_(start <= in.size()) {}

  bool u8(uint8_t& v) {
    if (!need(1)) return false;
    v = in_[pos_++];
    return true;
  }
  bool u16(uint16_t& v) {
    if (!need(2)) return false;
    v = static_cast<uint16_t>((in_[pos_] << 8) | in_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    if (!need(4)) return false;
    v = (uint32_t{in_[pos_]} << 24) | (uint32_t{in_[pos_ + 1]} << 16) |
        (uint32_t{in_[pos_ + 2]} << 8) | uint32_t{in_[pos_ + 3]};
    pos_ += 4;
    return true;
  }
  // A C-octet string up to its NUL, which is consumed. A missing NUL fails.
  bool cstring(std::string_view& v) {
    if (!ok_) return false;
    const auto* start = in_.data() + pos_;
    const auto* nul =
        static_cast<const uint8_t*>(std::memchr(start, 0, in_.size() - pos_));
    if (!nul) return fail();
    v = {reinterpret_cast<const char*>(start),
         static_cast<std::size_t>(nul - start)};
    pos_ += v.size() + 1;
    return true;
  }
  bool cstring(std::string& v) {
    std::string_view sv;
    if (!cstring(sv)) return false;
    v.assign(sv);
    return true;
  }
  bool bytes(std::size_t n, std::string_view& v) {
    if (!need(n)) return false;
    v = {reinterpret_cast<const char*>(in_.data() + pos_), n};
    pos_ += n;
    return true;
  }
  bool skip(std::size_t n) {
    if (!need(n)) return false;
    pos_ += n;
    return true;
  }
  // The lenient reading of a C-octet string for what an SMSC sends: up to
  // its NUL (consumed) or, when the NUL is missing, up to the end. Strict
  // readers use cstring; the client reads what it can of a sloppy peer.
  // False only when no byte is left.
  bool cstring_lenient(std::string_view& v) {
    const std::size_t left = remaining();
    if (left == 0) return false;
    const auto* start = in_.data() + pos_;
    const auto* nul = static_cast<const uint8_t*>(std::memchr(start, 0, left));
    const std::size_t n = nul ? static_cast<std::size_t>(nul - start) : left;
    v = {reinterpret_cast<const char*>(start), n};
    pos_ += nul ? n + 1 : n;
    return true;
  }
  // n octets, or fewer when the end comes first.
  std::string_view up_to(std::size_t n) {
    std::string_view v;
    bytes(std::min(n, remaining()), v);
    return v;
  }

  bool ok() const { return ok_; }
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return ok_ ? in_.size() - pos_ : 0; }

 private:
  bool need(std::size_t n) {
    if (ok_ && n <= in_.size() - pos_) return true;
    return fail();
  }
  bool fail() {
    ok_ = false;
    return false;
  }

  std::span<const uint8_t> in_;
  std::size_t pos_;
  bool ok_;
};

}  // namespace smpp
