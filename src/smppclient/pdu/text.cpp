/*
 * Turns UTF-16 text into submit_sm PDUs in two stages. PlanText picks the encoding, and under Auto
 * tries GSM 7-bit first, then UCS-2 only when a character is unencodable. CutAs walks the text
 * once, pricing each character and closing a part whenever the next character would overflow, and
 * records each part's start offset and unit count in TTextPlan. UserDataLength, EncodeUserData and
 * EncodeSubmitSmPart then work from that plan and the same text, so the text must not change
 * between planning and encoding. RelativeValidity, IsSmppTime and Utf8ToUtf16 are standalone
 * helpers for validity strings and UTF-8 input.
 */
#include "smppclient/pdu/text.h"

#include <algorithm>

#include "smppclient/pdu/gsm7.h"
#include "smppclient/pdu/pdu.h"
#include "smppclient/pdu/wire.h"

namespace smpp {
namespace {

// Units of text per message: whole, beside an 8-bit reference header (6
// octets), beside a 16-bit one (7 octets) or SAR.
struct TCapacity {
  uint32_t whole;
  uint32_t udh8;
  uint32_t udh16;
};
// The header costs come out of 140 octets. With a 6-octet header, 134 octets remain: 1072 bits,
// which hold 153 septets or 67 UCS-2 units. With 7 octets, 133 octets remain: 1064 bits, holding
// 152 septets or 66 units.
constexpr TCapacity kSeptets = {160, 153, 152};
constexpr TCapacity kOctets = {140, 134, 133};
constexpr TCapacity kUcs2Units = {70, 67, 66};

constexpr uint8_t ESM_UDHI = 0x40;
constexpr std::size_t UDH8_LENGTH = 6;   // 05 00 03 ref total seq
constexpr std::size_t UDH16_LENGTH = 7;  // 06 08 04 ref ref total seq
constexpr std::size_t MAX_ADDRESS = 20;  // 21 with the NUL (section 4.4.1)
constexpr std::size_t MAX_SERVICE_TYPE = 5;
constexpr std::size_t MAX_PAYLOAD = 0xFFFF;

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

const TCapacity& CapacityOf(TTextEncoding e) {
  switch (e) {
    case TTextEncoding::Gsm7:
      return kSeptets;
    case TTextEncoding::Ucs2:
      return kUcs2Units;
    default:
      return kOctets;
  }
}

// Flash sets the class-0 bits, turning 0x00 into 0x10, 0x04 into 0x14 and 0x08 into 0x18. Latin-1
// (0x03) has no flash form, and PlanText refuses that combination before this is reached. The
// default branch covers Octets.
uint8_t DataCodingOf(TTextEncoding e, bool flash) {
  switch (e) {
    case TTextEncoding::Gsm7:
      return flash ? 0x10 : 0x00;
    case TTextEncoding::Latin1:
      return 0x03;
    case TTextEncoding::Ucs2:
      return flash ? 0x18 : 0x08;
    default:
      return flash ? 0x14 : 0x04;
  }
}

// One character at text[i]: the units it costs in encoding `e` and the
// UTF-16 units it spans; cost 0 when `e` cannot carry it.
struct TMeasure {
  uint32_t cost;
  uint32_t span;
};

// A cost of 0 stops the cut as Unencodable. A valid UCS-2 surrogate pair costs 2 units and spans
// 2, so the loop never splits it, while a lone surrogate costs 0. Latin-1 and Octets accept any
// unit below 0x100.
template <TTextEncoding E>
TMeasure Measure(std::u16string_view text, std::size_t i) {
  const char16_t c = text[i];
  if constexpr (E == TTextEncoding::Gsm7) {
    return {static_cast<uint32_t>(Gsm7Septets(c)), 1};
  } else if constexpr (E == TTextEncoding::Ucs2) {
    if (IsHighSurrogate(c) && i + 1 < text.size() &&
        IsLowSurrogate(text[i + 1]))
      return {2, 2};
    return {IsHighSurrogate(c) || IsLowSurrogate(c) ? 0u : 1u, 1};
  } else {
    return {c < 0x100 ? 1u : 0u, 1};
  }
}

// SAR and Payload carry no in-band header, and a single unconcatenated part has none either, so
// their user data is text alone.
std::size_t HeaderLength(const TTextPlan& plan) {
  if (!plan.concatenated) return 0;
  switch (plan.split) {
    case TSplit::Udh8:
      return UDH8_LENGTH;
    case TSplit::Udh16:
      return UDH16_LENGTH;
    default:
      return 0;
  }
}

// Cuts `text` for one encoding; every field of `plan` but data_coding.
// One instance per encoding keeps the per-character test out of the loop.
// Packed GSM counts the CRs packing adds after a part's final CRs
// (PackedExtraCrs), so a part with them still fits.
template <TTextEncoding E, bool Packed = false>
TTextError CutAs(std::u16string_view text, TSplit split, TTextPlan& plan) {
  constexpr TTextEncoding e = E;
  const TCapacity& cap = CapacityOf(e);
  const uint32_t per_part = split == TSplit::Udh8 ? cap.udh8 : cap.udh16;
  // Only an 8-bit reference header leaves the septets off a boundary; the
  // 16-bit one is 7 octets, and SAR and payload parts have no header.
  const int fill = split == TSplit::Udh8 ? FillBits(UDH8_LENGTH) : 0;
  plan.encoding = e;
  plan.split = split;
  plan.start[0] = 0;
  int parts = 1;
  uint32_t used = 0;
  uint32_t total = 0;
  // CRs ending on an octet boundary in the trailing run of CRs: of the part
  // so far, and of the whole text as one message (no header).
  uint32_t part_crs = 0;
  uint32_t whole_crs = 0;
  const auto extra = [&](uint32_t septets, int fill_bits, uint32_t crs) {
    return static_cast<uint32_t>(PackedExtraCrs(septets, fill_bits, crs));
  };
  // i advances by the character's span, so a surrogate pair is measured once, at its high half.
  for (std::size_t i = 0; i < text.size();) {
    const TMeasure m = Measure<E>(text, i);
    if (m.cost == 0) {
      plan.bad_index = i;
      return TTextError::Unencodable;
    }
    const bool cr = Packed && text[i] == u'\r';
    uint32_t crs = cr ? part_crs + EndsOnOctet(used + 1, fill) : 0;
    // The character goes whole into the next part when it would overflow this one. For example,
    // with 152 of 153 septets used, an escape character costing 2 makes 154, so the part closes at
    // 152 and the character opens the next part.
    if (used + m.cost + (Packed ? extra(used + m.cost, fill, crs) : 0) >
        per_part) {
      // Past MAX_PARTS the walk goes on only to find unencodable text.
      if (parts < MAX_PARTS) {
        plan.units[parts - 1] =
            used + (Packed ? extra(used, fill, part_crs) : 0);
        plan.start[parts] = static_cast<uint32_t>(i);
      }
      ++parts;
      used = 0;
      // A CR that opens a new part starts its own trailing run, counted from septet position 1.
      crs = cr ? EndsOnOctet(1, fill) : 0;
    }
    if constexpr (Packed)
      whole_crs = cr ? whole_crs + EndsOnOctet(total + 1, 0) : 0;
    used += m.cost;
    total += m.cost;
    part_crs = crs;
    i += m.span;
  }
  if constexpr (Packed) total += extra(total, 0, whole_crs);
  // The whole-message choice is made only after the walk. 160 GSM characters give total 160, which
  // fits, so the text goes as one part even though the walk cut at 153. 161 characters give two
  // parts of 153 and 8.
  if (split == TSplit::Payload || total <= cap.whole) {
    plan.parts = 1;
    plan.concatenated = false;
    plan.units[0] = total;
  } else {
    // Checked only when concatenating: 256 or more parts is refused.
    if (parts > MAX_PARTS) return TTextError::TooManyParts;
    plan.parts = parts;
    plan.concatenated = true;
    plan.units[parts - 1] = used + (Packed ? extra(used, fill, part_crs) : 0);
  }
  // The closing offset sits at index parts, at most 255, so start[i + 1] is valid for every part.
  plan.start[plan.parts] = static_cast<uint32_t>(text.size());
  return TTextError::None;
}

TTextError Cut(std::u16string_view text, TTextEncoding e, TSplit split,
               bool packed, TTextPlan& plan) {
  switch (e) {
    case TTextEncoding::Gsm7:
      return packed ? CutAs<TTextEncoding::Gsm7, true>(text, split, plan)
                    : CutAs<TTextEncoding::Gsm7>(text, split, plan);
    case TTextEncoding::Ucs2:
      return CutAs<TTextEncoding::Ucs2>(text, split, plan);
    case TTextEncoding::Latin1:
      return CutAs<TTextEncoding::Latin1>(text, split, plan);
    default:
      return CutAs<TTextEncoding::Octets>(text, split, plan);
  }
}

// Keeps only the last decimal digit. The caller passes fields of at most 99 (years capped) or 12
// (months of 30 days), so the tens digit comes from a separate call with v / 10.
char Digit(uint32_t v) { return static_cast<char>('0' + v % 10); }

}  // namespace

const char* TextErrorName(TTextError error) {
  switch (error) {
    case TTextError::None:
      return "no error";
    case TTextError::Unencodable:
      return "unencodable character";
    case TTextError::TooManyParts:
      return "more than 255 parts";
    case TTextError::TooLong:
      return "message_payload over 65535 octets";
    case TTextError::NoFlashClass:
      return "no flash class for Latin-1";
  }
  return "unknown";
}

TTextError PlanText(std::u16string_view text, const TTextOptions& options,
                    TTextPlan& plan) {
  // Refused before any cut, so plan is left untouched.
  if (options.flash && options.encoding == TTextEncoding::Latin1)
    return TTextError::NoFlashClass;
  plan.packed = options.gsm7_packed;
  TTextError error = TTextError::None;
  const bool packed = options.gsm7_packed;
  if (options.encoding == TTextEncoding::Auto) {
    error = Cut(text, TTextEncoding::Gsm7, options.split, packed, plan);
    // Only an unencodable character triggers the UCS-2 retry. TooManyParts under GSM is returned
    // as is, and after a retry bad_index comes from the UCS-2 walk.
    if (error == TTextError::Unencodable)
      error = Cut(text, TTextEncoding::Ucs2, options.split, packed, plan);
  } else {
    error = Cut(text, options.encoding, options.split, packed, plan);
  }
  if (error != TTextError::None) return error;
  // Packing applies only to GSM, so a UCS-2 result of Auto clears it.
  plan.packed = options.gsm7_packed && plan.encoding == TTextEncoding::Gsm7;
  plan.data_coding = DataCodingOf(plan.encoding, options.flash);
  // Only a single long part can exceed 0xFFFF, in practice a Payload split, since concatenated
  // parts hold at most 140 octets.
  if (UserDataLength(plan, 0) > MAX_PAYLOAD) return TTextError::TooLong;
  return TTextError::None;
}

// For example, UCS-2 with 67 units and an 8-bit header gives 6 + 134 = 140 octets. Packed GSM
// delegates to PackedLength, with the fill bits the header leaves.
std::size_t UserDataLength(const TTextPlan& plan, int part) {
  const std::size_t header = HeaderLength(plan);
  const std::size_t units = plan.units[static_cast<std::size_t>(part)];
  switch (plan.encoding) {
    case TTextEncoding::Gsm7:
      return header +
             (plan.packed ? PackedLength(units, FillBits(header)) : units);
    case TTextEncoding::Ucs2:
      return header + 2 * units;
    default:
      return header + units;
  }
}

std::size_t EncodeUserData(std::u16string_view text, const TTextPlan& plan,
                           int part, uint16_t reference,
                           std::span<uint8_t> out) {
  const std::size_t length = UserDataLength(plan, part);
  if (out.size() < length) return 0;
  const std::size_t header = HeaderLength(plan);
  const auto total = static_cast<uint8_t>(plan.parts);
  const auto seq = static_cast<uint8_t>(part + 1);
  const auto ref_hi = static_cast<uint8_t>(reference >> 8);
  const auto ref_lo = static_cast<uint8_t>(reference);
  // Udh8 writes only the low octet of the reference. SAR and Payload write no header, because
  // HeaderLength returned 0.
  if (header == UDH8_LENGTH) {
    const uint8_t udh[] = {0x05, 0x00, 0x03, ref_lo, total, seq};
    std::copy(std::begin(udh), std::end(udh), out.begin());
  } else if (header == UDH16_LENGTH) {
    const uint8_t udh[] = {0x06, 0x08, 0x04, ref_hi, ref_lo, total, seq};
    std::copy(std::begin(udh), std::end(udh), out.begin());
  }

  const auto p = static_cast<std::size_t>(part);
  const std::u16string_view body =
      text.substr(plan.start[p], plan.start[p + 1] - plan.start[p]);
  // dst is exactly the planned size. If a GSM encoder writes any other count, the result is 0,
  // which catches text that differs from the planned text.
  const std::span<uint8_t> dst = out.subspan(header, length - header);
  switch (plan.encoding) {
    case TTextEncoding::Gsm7:
      if (plan.packed) {
        TSeptetPacker packer(dst, FillBits(header));
        uint8_t septets[2];
        for (char16_t c : body)
          for (int k = 0, n = Gsm7Code(c, septets); k < n; ++k)
            packer.put(septets[k]);
        if (packer.finish() != dst.size()) return 0;
      } else if (EncodeGsm7(body, dst) != dst.size()) {
        return 0;
      }
      break;
    case TTextEncoding::Ucs2:
      // Each UTF-16 unit becomes two octets, big-endian. A surrogate pair was counted as 2 units,
      // so 2 * body.size() matches dst.
      for (std::size_t i = 0; i < body.size(); ++i) {
        dst[2 * i] = static_cast<uint8_t>(body[i] >> 8);
        dst[2 * i + 1] = static_cast<uint8_t>(body[i]);
      }
      break;
    default:
      std::transform(body.begin(), body.end(), dst.begin(),
                     [](char16_t c) { return static_cast<uint8_t>(c); });
      break;
  }
  return length;
}

// The fixed octets are service_type+NUL, TON/NPI 2, source+NUL, TON/NPI 2, destination+NUL, then
// esm_class, protocol_id and priority_flag (3), schedule 1, validity+NUL, then four one-octet
// fields and sm_length 1. Payload adds a TLV head of 4, and SAR adds 6 + 5 + 5 = 16.
std::size_t SubmitSmPartLength(const TSubmitText& fields, const TTextPlan& plan,
                               int part) {
  const bool sar = plan.concatenated && plan.split == TSplit::Sar;
  const bool payload = plan.split == TSplit::Payload;
  return HEADER_LENGTH + fields.service_type.size() + 1 + 2 +
         fields.source_addr.size() + 1 + 2 + fields.destination_addr.size() +
         1 + 3 + 1 + fields.validity_period.size() + 1 + 4 + 1 +
         (payload ? 4 : 0) + UserDataLength(plan, part) + (sar ? 16 : 0);
}

std::size_t EncodeSubmitSmPart(std::span<uint8_t> out,
                               const TSubmitText& fields,
                               std::u16string_view text, const TTextPlan& plan,
                               int part, uint16_t reference,
                               uint32_t sequence) {
  // The part range is checked here, because EncodeUserData indexes the plan without checking.
  if (fields.source_addr.size() > MAX_ADDRESS ||
      fields.destination_addr.size() > MAX_ADDRESS ||
      fields.service_type.size() > MAX_SERVICE_TYPE ||
      !IsSmppTime(fields.validity_period) || part < 0 || part >= plan.parts)
    return 0;
  const std::size_t length = UserDataLength(plan, part);
  const bool payload = plan.split == TSplit::Payload;

  // Writing starts past the 16-octet header, which is filled in last, once w.size() is known.
  TWireWriter w(out, HEADER_LENGTH);
  w.cstring(fields.service_type);
  w.address(fields.source_addr_ton, fields.source_addr_npi, fields.source_addr);
  w.address(fields.dest_addr_ton, fields.dest_addr_npi,
            fields.destination_addr);
  w.u8(HeaderLength(plan) ? ESM_UDHI : 0);  // esm_class
  w.u8(0);                                  // protocol_id
  w.u8(0);                                  // priority_flag
  w.u8(0);                                  // schedule_delivery_time: immediate
  w.cstring(fields.validity_period);
  w.u8(fields.registered_delivery);
  w.u8(0);  // replace_if_present_flag
  w.u8(plan.data_coding);
  w.u8(0);  // sm_default_msg_id
  if (payload) {
    w.u8(0);  // sm_length: the text is in message_payload
    w.u16(TAG_MESSAGE_PAYLOAD);
    // PlanText already refused user data over 0xFFFF, so the 16-bit length cannot truncate.
    w.u16(static_cast<uint32_t>(length));
  } else {
    w.u8(static_cast<uint32_t>(length));
  }
  // Room is reserved first and filled in place, so the user data lands between the fixed fields
  // and the SAR TLVs.
  const std::span<uint8_t> user_data = w.reserve(length);
  if (!w.ok() ||
      EncodeUserData(text, plan, part, reference, user_data) != length)
    return 0;
  // A one-part SAR plan is not concatenated, so it sends no SAR TLVs.
  if (plan.concatenated && plan.split == TSplit::Sar) {
    w.u16(TAG_SAR_MSG_REF_NUM);
    w.u16(2);
    w.u16(reference);
    w.tlv_u8(TAG_SAR_TOTAL_SEGMENTS, static_cast<uint8_t>(plan.parts));
    w.tlv_u8(TAG_SAR_SEGMENT_SEQNUM, static_cast<uint8_t>(part + 1));
  }
  if (!w.ok()) return 0;
  WriteBE32(out.data(), static_cast<uint32_t>(w.size()));
  WriteBE32(out.data() + 4, SUBMIT_SM);
  WriteBE32(out.data() + 8, ESME_ROK);
  WriteBE32(out.data() + 12, sequence);
  return w.size();
}

// For example, 90061 seconds is 1 day, 1 hour, 1 minute and 1 second, giving "000001010101000R".
std::array<char, 16> RelativeValidity(uint32_t seconds) {
  constexpr uint32_t DAY = 86400;
  const uint32_t years = seconds / (365 * DAY);
  // 100 years or more becomes 99 years with every other field zero.
  if (years > 99)
    return {'9', '9', '0', '0', '0', '0', '0', '0',
            '0', '0', '0', '0', '0', '0', '0', 'R'};
  seconds %= 365 * DAY;
  const uint32_t fields[6] = {years,
                              seconds / (30 * DAY),
                              seconds % (30 * DAY) / DAY,
                              seconds % DAY / 3600,
                              seconds % 3600 / 60,
                              seconds % 60};
  std::array<char, 16> out{};
  for (int i = 0; i < 6; ++i) {
    out[2 * i] = Digit(fields[i] / 10);
    out[2 * i + 1] = Digit(fields[i]);
  }
  out[12] = out[13] = out[14] = '0';
  out[15] = 'R';
  return out;
}

bool IsSmppTime(std::string_view time) {
  if (time.empty()) return true;
  // Only the shape is checked, digits and the last character; values such as month 13 pass.
  if (time.size() != 16) return false;
  for (std::size_t i = 0; i < 15; ++i)
    if (time[i] < '0' || time[i] > '9') return false;
  return time[15] == '+' || time[15] == '-' || time[15] == 'R';
}

bool Utf8ToUtf16(std::string_view utf8, std::u16string& out) {
  out.clear();
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    int extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // Lead bytes from 0x80 to 0xBF and from 0xF8 upward fall through to false.
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, cp = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // The sequence must have all its continuation bytes before the end of the input, or it is cut
    // short.
    if (utf8.size() - i <= static_cast<std::size_t>(extra)) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(utf8[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // min rejects overlong forms: C0 80 decodes to 0, which is below 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    // For example, U+1F600 minus 0x10000 is 0xF600. Its top 10 bits give D83D and its low 10 bits
    // give DE00.
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

}  // namespace smpp
