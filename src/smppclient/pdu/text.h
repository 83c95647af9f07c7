// Outgoing text: choosing the encoding, splitting into parts and writing
// each part as a submit_sm. Text comes in as UTF-16 (QString's form; see
// Utf8ToUtf16 for hosts that hold UTF-8). Pure: caller's buffers, no heap.
//
// Sending a long message:
//
//   TTextPlan plan;
//   const TTextOptions options{.encoding = TTextEncoding::Auto};
//   if (const TTextError e = PlanText(text, options, plan); e !=
//   TTextError::None)
//     return Refuse(TextErrorName(e), plan.bad_index);
//   for (int part = 0; part < plan.parts; ++part) {
//     std::array<uint8_t, SUBMIT_TEXT_PART_MAX> pdu;
//     const std::size_t n = EncodeSubmitSmPart(pdu, fields, text, plan, part,
//                                              reference, NextSequence());
//     if (n == 0) return Refuse(...);  // an address or validity too long
//     Send(std::span(pdu).first(n));
//   }
//
// With TSplit::Payload the one part can be far longer than
// SUBMIT_TEXT_PART_MAX: size the buffer from SubmitSmPartLength.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace smpp {

// The encodings a message can go in, with their data_coding (SMPP 3.4
// section 5.2.19).
enum class TTextEncoding : uint8_t {
  Auto,    // Gsm7 when every character has a GSM code, else Ucs2
  Gsm7,    // data_coding 0, the GSM 03.38 default alphabet
  Latin1,  // data_coding 3, ISO-8859-1: U+0000..U+00FF
  Ucs2,    // data_coding 8, UTF-16 big-endian, no byte order mark
  Octets,  // data_coding 4, 8-bit data: each unit U+0000..U+00FF one octet
};

// How a text longer than one short message is carried.
enum class TSplit : uint8_t {
  Udh8,     // user data header, IEI 0x00, 8-bit reference (23.040 9.2.3.24.1)
  Udh16,    // user data header, IEI 0x08, 16-bit reference (9.2.3.24.8)
  Sar,      // sar_msg_ref_num / sar_total_segments / sar_segment_seqnum TLVs
  Payload,  // one submit_sm, the whole text in message_payload (5.3.2.32)
};

enum class TTextError : uint8_t {
  None,
  Unencodable,   // a character the encoding has no code for (bad_index)
  TooManyParts,  // more than MAX_PARTS parts
  TooLong,       // message_payload over 65535 octets
  NoFlashClass,  // flash asked for Latin-1, which has no message class
};

// "unencodable character" and so on, for report lines.
const char* TextErrorName(TTextError error);

inline constexpr int MAX_PARTS = 255;  // total segments is one octet

struct TTextOptions {
  TTextEncoding encoding = TTextEncoding::Auto;
  TSplit split = TSplit::Udh8;
  // GSM 7-bit packed 8 septets to 7 octets, for SMSCs that want it so;
  // otherwise one septet per octet, as SMPP carries data_coding 0.
  bool gsm7_packed = false;
  // Message class 0, shown at once and not stored: data_coding 0x10 (GSM),
  // 0x14 (8-bit) or 0x18 (UCS-2), 23.038 section 4 general data coding.
  bool flash = false;
};

// What PlanText decided: the encoding, the data_coding and where each part
// starts in the text. Fixed size, no heap; about 2 KB.
struct TTextPlan {
  TTextEncoding encoding = TTextEncoding::Gsm7;  // never Auto once planned
  TSplit split = TSplit::Udh8;
  uint8_t data_coding = 0;
  bool packed = false;
  // False for one part sent whole: no header, no SAR TLVs.
  bool concatenated = false;
  int parts = 0;
  // With TTextError::Unencodable: the UTF-16 offset of the first character
  // refused (a lone surrogate counts as a character).
  std::size_t bad_index = 0;
  // Part i is text[start[i], start[i + 1]).
  std::array<uint32_t, MAX_PARTS + 1> start{};
  // Septets (Gsm7), octets (Latin1, Octets) or UTF-16 units (Ucs2) of each
  // part's text; packed, with the CRs packing adds after a final CR
  // (PackedExtraCrs in gsm7.h).
  std::array<uint32_t, MAX_PARTS> units{};
};

// Chooses the encoding and cuts `text` into parts. One part when the text
// fits one message (160 septets, 140 octets, 70 UCS-2 units); otherwise
// parts of at most 153 / 134 / 67 (8-bit reference), or 152 / 133 / 66
// (16-bit reference and SAR: the SMSC builds the air header from the 16-bit
// sar_msg_ref_num, and a part must still fit with it). An escape pair and a
// surrogate pair never straddle two parts; packed, a part keeps room for
// the CR packing adds after a final CR. Payload: always one part.
// Returns None, or the reason the text is refused; nothing is replaced.
TTextError PlanText(std::u16string_view text, const TTextOptions& options,
                    TTextPlan& plan);

// Octets of part `part`'s user data: header and text.
std::size_t UserDataLength(const TTextPlan& plan, int part);

// Writes part `part` (0-based) of `text` as planned: the concatenation
// header when the plan has one (Udh8 uses the low octet of `reference`),
// then the text in the plan's encoding. Returns UserDataLength, or 0 when
// `out` is short. `text` must be the one planned.
std::size_t EncodeUserData(std::u16string_view text, const TTextPlan& plan,
                           int part, uint16_t reference,
                           std::span<uint8_t> out);

// The submit_sm fields beside the text (SMPP 3.4 section 4.4.1).
struct TSubmitText {
  std::string_view service_type = {};  // "" for the SMSC default
  uint8_t source_addr_ton = 0;
  uint8_t source_addr_npi = 0;
  std::string_view source_addr = {};  // at most 20 characters
  uint8_t dest_addr_ton = 0;
  uint8_t dest_addr_npi = 0;
  std::string_view destination_addr = {};  // at most 20 characters
  // "" for the SMSC default, or the 16 characters of section 7.1.1: an
  // absolute time "YYMMDDhhmmsstnn+" / "-", or relative "YYMMDDhhmmss000R".
  std::string_view validity_period = {};
  uint8_t registered_delivery = 0;
};

// A buffer this large holds any part but a Payload one, with the longest
// fields above: header 16, service_type 6, addresses 2 x 23, 7 one-octet
// fields, schedule 1, validity 17, sm_length 1, then user data 152 and SAR
// TLVs 16 (or user data 160 alone).
inline constexpr std::size_t SUBMIT_TEXT_PART_MAX = 262;

// The whole submit_sm of one part, header included.
std::size_t SubmitSmPartLength(const TSubmitText& fields, const TTextPlan& plan,
                               int part);

// Writes the whole submit_sm for part `part`, header included, with
// `sequence`. esm_class is 0x40 (UDHI) when the part carries a header;
// sar_msg_ref_num is `reference`. Returns the total length, or 0 when it
// does not fit `out` or a field is refused: an address over 20 characters,
// a service_type over 5, a validity that is not 0 or 16 characters of the
// form above.
std::size_t EncodeSubmitSmPart(std::span<uint8_t> out,
                               const TSubmitText& fields,
                               std::u16string_view text, const TTextPlan& plan,
                               int part, uint16_t reference, uint32_t sequence);

// A relative validity period of `seconds` (section 7.1.1.2): YY MM DD hh mm
// ss, then "000R". Years count 365 days and months 30; past 99 years it
// is 99 years.
std::array<char, 16> RelativeValidity(uint32_t seconds);

// True for "" and for 16 characters: 12 digits, a tenths digit, two
// digits and one of '+', '-', 'R' (section 7.1.1).
bool IsSmppTime(std::string_view time);

// UTF-8 to UTF-16; false, with `out` unspecified, on a malformed sequence
// (overlong, a surrogate code point, past U+10FFFF, cut short).
bool Utf8ToUtf16(std::string_view utf8, std::u16string& out);

}  // namespace smpp
