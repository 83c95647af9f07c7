/*
 * Converts text between UTF-16 and GSM 03.38 septets, and septets between one-per-octet and packed
 * form. kDefault decodes a septet. kLatinCodes, built at compile time from kDefault and
 * kExtension, encodes units below U+0100, and CodeOf adds the few codes above, so Gsm7Code,
 * EncodeGsm7 and the septet counts share one lookup. kGsm7LatinSeptets precomputes each Latin
 * unit's septet count for the header's inline Gsm7Septets. Packing goes through TSeptetPacker, and
 * UnpackSeptets reverses it, dropping the CRs that packing adds as padding.
 */
#include "smppclient/pdu/gsm7.h"

#include <array>
#include <utility>

namespace smpp {
namespace {

// 23.038 section 6.2.1, septet by septet. 0x09 is the capital C cedilla the
// table shows; the small one is not folded into it, so it goes as UCS-2
// rather than arrive changed. 0x1B is the escape and decodes on its own as
// a space.
// clang-format off
constexpr std::array<char16_t, 128> kDefault = {
    u'@',      u'\u00A3', u'$',      u'\u00A5', u'\u00E8', u'\u00E9', u'\u00F9', u'\u00EC',  // 0x00
    u'\u00F2', u'\u00C7', u'\n',     u'\u00D8', u'\u00F8', u'\r',     u'\u00C5', u'\u00E5',  // 0x08
    u'\u0394', u'_',      u'\u03A6', u'\u0393', u'\u039B', u'\u03A9', u'\u03A0', u'\u03A8',  // 0x10
    u'\u03A3', u'\u0398', u'\u039E', u' ',      u'\u00C6', u'\u00E6', u'\u00DF', u'\u00C9',  // 0x18
    u' ',      u'!',      u'"',      u'#',      u'\u00A4', u'%',      u'&',      u'\'',  // 0x20
    u'(',      u')',      u'*',      u'+',      u',',      u'-',      u'.',      u'/',  // 0x28
    u'0',      u'1',      u'2',      u'3',      u'4',      u'5',      u'6',      u'7',  // 0x30
    u'8',      u'9',      u':',      u';',      u'<',      u'=',      u'>',      u'?',  // 0x38
    u'\u00A1', u'A',      u'B',      u'C',      u'D',      u'E',      u'F',      u'G',  // 0x40
    u'H',      u'I',      u'J',      u'K',      u'L',      u'M',      u'N',      u'O',  // 0x48
    u'P',      u'Q',      u'R',      u'S',      u'T',      u'U',      u'V',      u'W',  // 0x50
    u'X',      u'Y',      u'Z',      u'\u00C4', u'\u00D6', u'\u00D1', u'\u00DC', u'\u00A7',  // 0x58
    u'\u00BF', u'a',      u'b',      u'c',      u'd',      u'e',      u'f',      u'g',  // 0x60
    u'h',      u'i',      u'j',      u'k',      u'l',      u'm',      u'n',      u'o',  // 0x68
    u'p',      u'q',      u'r',      u's',      u't',      u'u',      u'v',      u'w',  // 0x70
    u'x',      u'y',      u'z',      u'\u00E4', u'\u00F6', u'\u00F1', u'\u00FC', u'\u00E0',  // 0x78
};
// clang-format on

// 23.038 section 6.2.1.1: the septet after an escape, and its character.
constexpr std::array<std::pair<uint8_t, char16_t>, 10> kExtension = {{
    {0x0A, u'\f'},
    {0x14, u'^'},
    {0x28, u'{'},
    {0x29, u'}'},
    {0x2F, u'\\'},
    {0x3C, u'['},
    {0x3D, u'~'},
    {0x3E, u']'},
    {0x40, u'|'},
    {0x65, u'\u20AC'},
}};

// The code of each character below U+0100: a septet, ESCAPED | septet for
// an extension pair, or NONE.
constexpr uint16_t ESCAPED = 0x100;
// NONE lies above any ESCAPED | septet (at most 0x17F), so it cannot collide with a real code.
// ESCAPED sits above the 8 bits a static_cast<uint8_t> keeps, so that cast yields the bare septet.
constexpr uint16_t NONE = 0xFFFF;

// Extensions are written first and default-table codes second, so a character in both would get
// its single-septet code. Units at U+0100 and above are left to CodeOf.
constexpr std::array<uint16_t, 256> MakeLatinCodes() {
  std::array<uint16_t, 256> codes{};
  codes.fill(NONE);
  for (const auto& [septet, c] : kExtension)
    if (c < 0x100) codes[c] = ESCAPED | septet;
  for (uint16_t septet = 0; septet < 128; ++septet)
    if (septet != GSM7_ESCAPE && kDefault[septet] < 0x100)
      codes[kDefault[septet]] = septet;
  return codes;
}
constexpr std::array<uint16_t, 256> kLatinCodes = MakeLatinCodes();

// The code of any UTF-16 unit, as in kLatinCodes.
uint16_t CodeOf(char16_t c) {
  // The Greek capitals of septets 0x10-0x1A and the euro are the only codes above U+00FF. A
  // surrogate or any other unit gets NONE.
  if (c < 0x100) return kLatinCodes[c];
  switch (c) {
    case u'\u0394':
      return 0x10;
    case u'\u03A6':
      return 0x12;
    case u'\u0393':
      return 0x13;
    case u'\u039B':
      return 0x14;
    case u'\u03A9':
      return 0x15;
    case u'\u03A0':
      return 0x16;
    case u'\u03A8':
      return 0x17;
    case u'\u03A3':
      return 0x18;
    case u'\u0398':
      return 0x19;
    case u'\u039E':
      return 0x1A;
    case u'\u20AC':
      return ESCAPED | 0x65;
    default:
      return NONE;
  }
}

// 0 means the septet has no extension character. No table entry is U+0000, so 0 cannot be confused
// with one.
char16_t ExtensionChar(uint8_t septet) {
  for (const auto& [code, c] : kExtension)
    if (code == septet) return c;
  return 0;
}

}  // namespace

int Gsm7Code(char16_t c, uint8_t (&out)[2]) {
  const uint16_t code = CodeOf(c);
  if (code == NONE) return 0;
  if (!(code & ESCAPED)) {
    out[0] = static_cast<uint8_t>(code);
    return 1;
  }
  // Example: the euro gives 0x165, so out becomes {0x1B, 0x65}, since the cast drops the ESCAPED
  // bit.
  out[0] = GSM7_ESCAPE;
  out[1] = static_cast<uint8_t>(code);
  return 2;
}

// Example: 'A' is 1, '{' (ESCAPED | 0x28) is 2, and U+00C0 has no code, so it is 0.
constexpr std::array<uint8_t, 256> kGsm7LatinSeptets = [] {
  std::array<uint8_t, 256> septets{};
  for (std::size_t c = 0; c < 256; ++c)
    septets[c] = kLatinCodes[c] == NONE       ? 0
                 : (kLatinCodes[c] & ESCAPED) ? 2
                                              : 1;
  return septets;
}();

int Gsm7SeptetsAbove0xFF(char16_t c) {
  const uint16_t code = CodeOf(c);
  return code == NONE ? 0 : (code & ESCAPED) ? 2 : 1;
}

std::size_t Gsm7Length(std::u16string_view text, std::size_t* bad) {
  std::size_t septets = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Example: u"a€" gives 1 + 2 = 3 septets.
    const int n = Gsm7Septets(text[i]);
    if (n == 0) {
      if (bad) *bad = i;
      return GSM7_NONE;
    }
    septets += static_cast<std::size_t>(n);
  }
  return septets;
}

std::size_t EncodeGsm7(std::u16string_view text, std::span<uint8_t> out) {
  std::size_t n = 0;
  for (char16_t c : text) {
    const uint16_t code = CodeOf(c);
    if (code == NONE) return GSM7_NONE;
    if (code & ESCAPED) {
      // n never exceeds out.size(), so the subtraction cannot wrap. An escape pair needs both
      // octets free, or the call fails rather than write half a pair.
      if (out.size() - n < 2) return GSM7_NONE;
      out[n++] = GSM7_ESCAPE;
    } else if (n == out.size()) {
      return GSM7_NONE;
    }
    out[n++] = static_cast<uint8_t>(code);
  }
  return n;
}

void DecodeGsm7(std::span<const uint8_t> septets, std::u16string& out) {
  for (std::size_t i = 0; i < septets.size(); ++i) {
    uint8_t s = septets[i];
    // The escape consumes the next octet only when it is a septet. At the end, or before an octet
    // with the top bit set, the escape itself falls through and reads as kDefault[0x1B], a space.
    // Example: {0x1B, 0x28} gives '{', while {0x1B, 0x41} has no extension and gives 'A'.
    if (s == GSM7_ESCAPE && i + 1 < septets.size() && septets[i + 1] < 0x80) {
      s = septets[++i];
      if (const char16_t c = ExtensionChar(s)) {
        out.push_back(c);
        continue;
      }
    }
    out.push_back(s < 0x80 ? kDefault[s] : u'\uFFFD');
  }
}

std::size_t PackSeptets(std::span<const uint8_t> septets,
                        std::span<uint8_t> out, int fill_bits) {
  // The packer writes nothing past out, and its finish returns 0 when out was short.
  TSeptetPacker packer(out, fill_bits);
  for (uint8_t s : septets) packer.put(s);
  return packer.finish();
}

std::size_t UnpackSeptets(std::span<const uint8_t> packed,
                          std::span<uint8_t> out, int fill_bits) {
  const std::size_t total_bits = packed.size() * 8;
  if (total_bits < static_cast<std::size_t>(fill_bits)) return 0;
  // Every whole septet after the fill bits is counted. Example: 7 octets with fill 0 hold 56 bits,
  // so 8 septets, and the last of them may be padding.
  std::size_t count = (total_bits - fill_bits) / 7;
  if (out.size() < count) return 0;
  uint32_t acc = 0;
  int bits = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < packed.size() && n < count; ++i) {
    acc |= uint32_t{packed[i]} << bits;
    bits += 8;
    // The first octet's low fill_bits bits are header fill, shifted out before any septet is read.
    // acc never holds more than 14 bits.
    if (i == 0) {
      acc >>= fill_bits;
      bits -= fill_bits;
    }
    for (; bits >= 7 && n < count; bits -= 7, acc >>= 7)
      out[n++] = static_cast<uint8_t>(acc & 0x7F);
  }
  std::size_t padding = 0;
  // Walks back over the trailing CRs, counting one dropped for each CR that ends on an octet
  // boundary. Example: 7 septets packed take 49 bits, and the 7 spare bits of octet 7 hold a CR.
  // Unpacking reads 8 septets, and septet 8 ends at bit 56, so it is dropped and 7 are returned.
  for (std::size_t i = count; i > 0 && out[i - 1] == '\r'; --i)
    padding += EndsOnOctet(i, fill_bits);
  return count - padding;
}

}  // namespace smpp
