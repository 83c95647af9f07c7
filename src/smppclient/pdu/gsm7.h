// The GSM 03.38 (3GPP 23.038 section 6.2.1) default alphabet and its
// extension table, between UTF-16 and septets. SMPP carries data_coding 0 as
// one septet per octet; some SMSCs want the septets packed as on the air
// (23.038 section 6.1.2.1), and packed text arrives from some. Pure: caller's
// buffers, no heap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace smpp {

inline constexpr uint8_t GSM7_ESCAPE = 0x1B;
// Returned by Gsm7Length for text the alphabet cannot carry.
inline constexpr std::size_t GSM7_NONE = static_cast<std::size_t>(-1);

// Septets of each unit below U+0100, 0 for none; inline below because
// splitting a text asks once per character.
extern const std::array<uint8_t, 256> kGsm7LatinSeptets;
int Gsm7SeptetsAbove0xFF(char16_t c);

// Septets that UTF-16 unit `c` takes: 1 in the default table, 2 as an escape
// pair (^ { } \ [ ~ ] | € and form feed), 0 when the alphabet has no code.
// Surrogates have no code.
inline int Gsm7Septets(char16_t c) {
  return c < 0x100 ? kGsm7LatinSeptets[c] : Gsm7SeptetsAbove0xFF(c);
}

// The septets of `c` into `out`: returns 1 (a default-table code), 2 (escape
// and extension code) or 0 (no code, nothing written).
int Gsm7Code(char16_t c, uint8_t (&out)[2]);

// Septets `text` takes, escape pairs counted 2, or GSM7_NONE with the UTF-16
// offset of the first character without a code in `*bad` (when given).
std::size_t Gsm7Length(std::u16string_view text, std::size_t* bad = nullptr);

// Writes `text` as septets, one per octet, into `out`. Returns the number
// written, or GSM7_NONE when a character has no code or `out` is too small
// (nothing is then promised about `out`).
std::size_t EncodeGsm7(std::u16string_view text, std::span<uint8_t> out);

// Appends the text of `septets` (one per octet) to `out`. An escape before a
// code the extension table lacks reads as that code in the default table, a
// final lone escape as a space (23.038 section 6.2.1.1); an octet with the top
// bit set is no septet and reads as U+FFFD.
void DecodeGsm7(std::span<const uint8_t> septets, std::u16string& out);

// Octets that `septets` septets take packed after `fill_bits` leading bits.
constexpr std::size_t PackedLength(std::size_t septets, int fill_bits = 0) {
  if (septets == 0) return 0;
  return (septets * 7 + static_cast<std::size_t>(fill_bits) + 7) / 8;
}

// Fill bits that bring a user data header of `udh_octets` octets (its length
// octet included) to a septet boundary (23.040 section 9.2.3.24).
constexpr int FillBits(std::size_t udh_octets) {
  return static_cast<int>((7 - (udh_octets * 8) % 7) % 7);
}

// True when `septets` septets after `fill_bits` end exactly on an octet.
constexpr bool EndsOnOctet(std::size_t septets, int fill_bits) {
  return (static_cast<std::size_t>(fill_bits) + 7 * septets) % 8 == 0;
}

// A CR that ends on an octet boundary at the end of packed text would read
// as the padding below and be dropped, so packing adds one more CR after it
// (23.038 section 6.1.2.1.1). The CRs added after `septets` septets whose
// trailing run of CRs holds `boundary_crs` such CRs: one each, and one more
// for an added CR that itself ends on a boundary.
constexpr std::size_t PackedExtraCrs(std::size_t septets, int fill_bits,
                                     std::size_t boundary_crs) {
  std::size_t added = 0;
  for (; added < boundary_crs; ++added)
    if (EndsOnOctet(septets + added + 1, fill_bits)) ++boundary_crs;
  return added;
}

// Packs septets (one per octet, low 7 bits used) into `out`, least
// significant bit first, after `fill_bits` zero bits, with the CRs of
// PackedExtraCrs after them. When 7 bits are left over in the last octet
// they are a CR, not zeros that would read as '@' (23.038 section
// 6.1.2.1.1). Returns the octets written (PackedLength of the septets and
// the CRs added), or 0 when `out` is short.
std::size_t PackSeptets(std::span<const uint8_t> septets,
                        std::span<uint8_t> out, int fill_bits = 0);

// Packs septets one at a time into caller-owned octets, so text can be
// packed as it is encoded without a septet buffer. Same layout as
// PackSeptets.
class TSeptetPacker {
 public:
  TSeptetPacker(std::span<uint8_t> out, int fill_bits)
      : out_(out), acc_(0), bits_(fill_bits) {}

  void put(uint8_t septet) {
    septet &= 0x7F;
    acc_ |= uint32_t{septet} << bits_;
    bits_ += 7;
    if (bits_ >= 8) {
      if (n_ < out_.size()) out_[n_] = static_cast<uint8_t>(acc_);
      ++n_;
      acc_ >>= 8;
      bits_ -= 8;
    }
    // No bits left over: this septet ended on an octet boundary.
    boundary_crs_ = septet == '\r' ? boundary_crs_ + (bits_ == 0) : 0;
  }
  // Adds the CRs a final CR needs, flushes the last bits (CR in 7 spare
  // bits) and returns the octets written, or 0 when they did not fit `out`
  // or no septet came.
  std::size_t finish() {
    if (!any()) return 0;
    for (std::size_t added = 0; added < boundary_crs_; ++added) put('\r');
    if (bits_ > 0) {
      if (bits_ == 1) acc_ |= uint32_t{'\r'} << 1;
      if (n_ < out_.size()) out_[n_] = static_cast<uint8_t>(acc_);
      ++n_;
      bits_ = 0;
    }
    return n_ <= out_.size() ? n_ : 0;
  }

 private:
  bool any() const { return n_ > 0 || bits_ >= 7; }

  std::span<uint8_t> out_;
  uint32_t acc_;
  int bits_;
  std::size_t n_ = 0;
  // CRs of the trailing run that ended on an octet boundary.
  std::size_t boundary_crs_ = 0;
};

// Unpacks every whole septet in `packed` after `fill_bits` bits, one per
// octet into `out` (which holds (8 * size - fill) / 7). Each CR of the
// trailing run of CRs that ends on an octet boundary stands for one CR
// fewer: the padding above, or a CR packing added; one is dropped for each,
// which is one at most unless the text ended in seven CRs or more. A 0 in
// the padding stays an '@', since 23.038 pads with CR only. Returns the
// number of septets kept, or 0 when `out` is short.
std::size_t UnpackSeptets(std::span<const uint8_t> packed,
                          std::span<uint8_t> out, int fill_bits = 0);

}  // namespace smpp
