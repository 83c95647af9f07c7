// submit_sm and submit_multi bodies (SMPP 3.4, 4.4.1 and 4.5.1), written
// field by field in SMPP order. No heap: texts are read in place and the
// UCS-2 form is built in a local array.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "smppclient/pdu/encode.h"

namespace smpp {

namespace {

// sm_length is one octet, so 127 UTF-16 code units is the most it describes.
constexpr std::size_t MAX_UCS2_UNITS = 127;
// number_of_dests is one octet.
constexpr int MAX_DESTS = 255;

constexpr uint8_t DATA_CODING_UCS2 = 8;
// Final receipt on success or failure plus intermediate notifications.
constexpr uint8_t REGISTERED_DELIVERY = 0x11;
constexpr uint8_t DEST_FLAG_SME_ADDRESS = 1;

std::string_view TrimBlanks(std::string_view s) {
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }

// Without a converter the bytes are read as Latin-1, which agrees with
// Windows-1252 everywhere but 0x80..0x9F.
std::size_t ToUtf16(std::string_view text, char16_t* out, std::size_t cap,
                    const TEncodeSettings& s) {
  if (s.ansi_to_utf16) return std::min(s.ansi_to_utf16(text, out, cap), cap);
  const std::size_t n = std::min(text.size(), cap);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<unsigned char>(text[i]);
  return n;
}

int HexDigitValue(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return c - '0';
}

void EncodeSource(TWireWriter& w, const TPDU& pdu, const TEncodeSettings& s) {
  w.u8(0);  // service_type: SMSC default
  w.address(s.submit_source_addr_ton, s.submit_source_addr_npi,
            pdu.Submit.source_addr.view());
}

// A stored validity is relative: 15 digits and the 'R' (section 7.1.1).
void EncodeValidity(TWireWriter& w, const TShortString<21>& validity) {
  if (!validity.empty()) {
    // Positions 1-15 as stored, up to a NUL; a shorter text is padded with
    // the digit 0, since a NUL there would end the C-string early and shift
    // every field after it.
    const std::size_t n = std::min(
        {validity.size(), std::size_t{15}, validity.view().find('\0')});
    w.bytes(validity.chars.data(), n);
    for (std::size_t i = n; i < 15; ++i) w.u8('0');
    w.u8('R');
  }
  w.u8(0);
}

void EncodeUcs2Message(TWireWriter& w, std::string_view text,
                       const TEncodeSettings& s) {
  char16_t units[TShortString<160>::Capacity];
  std::size_t n = ToUtf16(text, units, std::size(units), s);
  if (n > MAX_UCS2_UNITS) {
    n = MAX_UCS2_UNITS;
    // Never leave half a surrogate pair at the end.
    if (IsHighSurrogate(units[n - 1])) --n;
  }
  // UTF-16 big-endian; the same octets HexPairToByte reads back from the
  // four-digit rendering of each unit, without building that text. Staged
  // locally so the writer checks its room once, not once per octet.
  uint8_t octets[2 * MAX_UCS2_UNITS];
  for (std::size_t i = 0; i < n; ++i) {
    octets[2 * i] = static_cast<uint8_t>(units[i] >> 8);
    octets[2 * i + 1] = static_cast<uint8_t>(units[i]);
  }
  w.u8(static_cast<uint32_t>(2 * n));  // sm_length
  w.bytes(octets, 2 * n);
}

std::string_view UpToNul(std::string_view s) {
  return s.substr(0, s.find('\0'));
}

// Copies n octets to p and returns the end. Addresses and short texts are
// a few octets: two overlapping moves beat a call to memcpy there.
uint8_t* Put(uint8_t* p, std::string_view v) {
  const char* s = v.data();
  const std::size_t n = v.size();
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(p, &a, 8);
    std::memcpy(p + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(p, &a, 4);
    std::memcpy(p + n - 4, &b, 4);
  } else if (n > 16) {
    std::memcpy(p, s, n);
  } else {
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(s[i]);
  }
  return p + n;
}

// A text submit_sm written with its length known first: one bounds check
// and straight copies, the same octets the field-by-field writer gives.
void EncodeTextSubmitSm(TWireWriter& w, const TSubmit& sub, int data_coding,
                        const TEncodeSettings& settings) {
  const std::string_view source = UpToNul(sub.source_addr.view());
  const std::string_view dest = UpToNul(sub.destination_addr);
  const std::string_view text = sub.short_message.view();
  const std::size_t validity = sub.validity_period.empty() ? 1 : 17;
  const std::span<uint8_t> out = w.reserve(3 + source.size() + 3 + dest.size() +
                                           4 + validity + 5 + text.size() + 1);
  if (out.empty()) return;  // the writer has failed
  uint8_t* p = out.data();
  const auto put = [&p](std::string_view v) { p = Put(p, v); };
  *p++ = 0;  // service_type: SMSC default
  *p++ = static_cast<uint8_t>(settings.submit_source_addr_ton);
  *p++ = static_cast<uint8_t>(settings.submit_source_addr_npi);
  put(source);
  *p++ = 0;
  *p++ = static_cast<uint8_t>(settings.submit_dest_addr_ton);
  *p++ = static_cast<uint8_t>(settings.submit_dest_addr_npi);
  put(dest);
  *p++ = 0;
  // esm_class, protocol_id, priority_flag, schedule_delivery_time.
  std::memset(p, 0, 4);
  p += 4;
  if (validity > 1) {
    // As EncodeValidity: 15 positions padded with '0', then 'R'.
    const std::string_view v =
        UpToNul(sub.validity_period.view()).substr(0, 15);
    put(v);
    std::memset(p, '0', 15 - v.size());
    p += 15 - v.size();
    *p++ = 'R';
  }
  *p++ = 0;
  *p++ = REGISTERED_DELIVERY;
  *p++ = 0;  // replace_if_present_flag
  *p++ = static_cast<uint8_t>(data_coding);
  *p++ = 0;  // sm_default_msg_id
  // sm_length and short_message; the record holds at most 160 characters.
  *p++ = static_cast<uint8_t>(text.size());
  put(text);
}

}  // namespace

void EncodeSubmitSm(TWireWriter& w, const TPDU& pdu, int data_coding,
                    const TEncodeSettings& settings) {
  const TSubmit& sub = pdu.Submit;
  if ((data_coding & 0xFF) != DATA_CODING_UCS2)
    return EncodeTextSubmitSm(w, sub, data_coding, settings);
  EncodeSource(w, pdu, settings);
  w.address(settings.submit_dest_addr_ton, settings.submit_dest_addr_npi,
            sub.destination_addr);
  w.u8(0);  // esm_class
  w.u8(0);  // protocol_id
  w.u8(0);  // priority_flag
  w.u8(0);  // schedule_delivery_time: immediate
  EncodeValidity(w, sub.validity_period);
  w.u8(REGISTERED_DELIVERY);
  w.u8(0);  // replace_if_present_flag
  w.u8(static_cast<uint32_t>(data_coding));
  w.u8(0);  // sm_default_msg_id
  EncodeUcs2Message(w, sub.short_message.view(), settings);
}

void EncodeSubmitMulti(TWireWriter& w, const TPDU& pdu,
                       const TEncodeSettings& settings) {
  const TSubmit& sub = pdu.Submit;
  const int count = CountNumbers(sub.destination_addr);
  if (count > MAX_DESTS) return w.fail();

  EncodeSource(w, pdu, settings);
  w.u8(static_cast<uint32_t>(count));  // number_of_dests
  // Exactly `count` entries: an empty item gives an empty number, a
  // trailing comma gives none.
  const uint8_t entry_head[3] = {
      DEST_FLAG_SME_ADDRESS,
      static_cast<uint8_t>(settings.submit_dest_addr_ton),   // low octet
      static_cast<uint8_t>(settings.submit_dest_addr_npi)};  // low octet
  std::string_view rest = sub.destination_addr;
  for (int i = 0; i < count; ++i) {
    const std::size_t comma = rest.find(',');
    w.bytes(entry_head, sizeof entry_head);  // dest_flag, dest_addr_ton/npi
    w.cstring(TrimBlanks(rest.substr(0, comma)));
    rest.remove_prefix(comma == rest.npos ? rest.size() : comma + 1);
  }
  w.u8(0);  // esm_class
  w.u8(0);  // protocol_id
  w.u8(0);  // priority_flag
  w.u8(0);  // schedule_delivery_time: immediate
  w.u8(0);  // validity_period: SMSC default
  w.u8(REGISTERED_DELIVERY);
  w.u8(0);  // replace_if_present_flag
  w.u8(0);  // data_coding: default alphabet only
  w.u8(0);  // sm_default_msg_id
  // sm_length and short_message; the record holds at most 160 characters.
  w.u8(sub.short_message.size());
  w.bytes(sub.short_message.view());
}

uint8_t HexPairToByte(std::string_view pair) {
  // A missing digit reads as 0 rather than past the text.
  const char hi = pair.size() > 0 ? pair[0] : '0';
  const char lo = pair.size() > 1 ? pair[1] : '0';
  return static_cast<uint8_t>(16 * HexDigitValue(hi) + HexDigitValue(lo));
}

int CountNumbers(std::string_view text) {
  std::size_t commas = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end &&
         (p = static_cast<const char*>(std::memchr(p, ',', end - p)))) {
    ++commas;
    ++p;
  }
  // A trailing comma ends the list; it opens no empty entry.
  if (!text.empty() && text.back() == ',') --commas;
  return static_cast<int>(std::min<std::size_t>(commas, INT_MAX - 1) + 1);
}

}  // namespace smpp
