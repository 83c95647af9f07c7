// Incoming text: the message fields of a deliver_sm or data_sm, the text
// decoded by data_coding into UTF-16 with the raw octets kept, a user data
// header stripped and its concatenation read. Pure: never reads outside the
// bytes given.
//
// Decoding an incoming message:
//
//   TMessageFields m;
//   if (!ReadMessageFields(pdu, m)) return;  // not a deliver_sm / data_sm
//   TIncomingText in;
//   DecodeMessageText(m, settings.default_alphabet, in);
//   if (!in.concat.present()) return Report(m, in);
//   std::vector<TTextPart> complete, evicted;  // see reassembly.h
//   const auto result = reassembler.Add(MakeTextPart(m, in, now_ms), now_ms,
//                                       complete, evicted);
//   ReportEachAlone(evicted);  // and, on a timer, reassembler.Expire(...)
//   if (result == TReassembler::TResult::Complete) Report(complete);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "smppclient/pdu/decode.h"

namespace smpp {

// Where a part's concatenation came from. References of different kinds
// are different messages: 8-bit reference 5 is not 16-bit reference 5.
enum class TConcatKind : uint8_t {
  None,
  Udh8,   // user data header IEI 0x00, 8-bit reference
  Udh16,  // user data header IEI 0x08, 16-bit reference
  Sar,    // sar_msg_ref_num, sar_total_segments, sar_segment_seqnum
};

// Concatenation of one part, from a user data header (IEI 0x00 or 0x08) or
// the SAR TLVs. seq is 1-based; total 0 means none.
struct TConcat {
  uint16_t reference = 0;
  uint8_t total = 0;
  uint8_t seq = 0;
  TConcatKind kind = TConcatKind::None;
  bool present() const { return total != 0; }
};

// The fields of a deliver_sm (SMPP 3.4 section 4.6.1) or data_sm (4.7.1)
// that carry a message. Views into the PDU's bytes.
struct TMessageFields {
  uint32_t command_id = 0;
  uint32_t sequence_number = 0;
  std::string_view service_type;
  uint8_t source_addr_ton = 0;
  uint8_t source_addr_npi = 0;
  std::string_view source_addr;
  uint8_t dest_addr_ton = 0;
  uint8_t dest_addr_npi = 0;
  std::string_view destination_addr;
  uint8_t esm_class = 0;
  uint8_t data_coding = 0;
  // short_message, or message_payload when sm_length is 0 (always for
  // data_sm).
  std::span<const uint8_t> user_data;
  // From sar_msg_ref_num, sar_total_segments and sar_segment_seqnum, when
  // all three came and seq is within 1..total.
  TConcat sar;
};

// The message fields of a deliver_sm or data_sm as DecodePduView read
// them (views into the same bytes): false for any other command or a body
// cut before data_coding. Lenient as that reader is: a short_message or
// message_payload cut short gives the octets there.
bool MessageFieldsOf(const TPduView& pdu, TMessageFields& out);
// The same from the bytes of a whole PDU starting at pdu[0].
bool ReadMessageFields(std::span<const uint8_t> pdu, TMessageFields& out);

// How data_coding 0 ("SMSC default alphabet") is read, since SMSCs differ.
enum class TDefaultAlphabet : uint8_t {
  Latin1,      // the octets as they stand, as the client always read them
  Gsm7,        // GSM 03.38 septets, one per octet
  Gsm7Packed,  // GSM 03.38 septets packed 8 in 7 octets
};

enum class TUdhState : uint8_t {
  None,       // no UDHI in esm_class
  Stripped,   // header removed from the text
  Malformed,  // UDHI set but the header runs past the data: nothing removed
};

struct TIncomingText {
  std::u16string text;         // the message text, header removed
  std::string octets;          // the user data as it came, header included
  std::size_t udh_length = 0;  // octets of header at the front of `octets`
  TUdhState udh = TUdhState::None;
  // True when the octets were not text to this decoder (8-bit data and the
  // character sets it does not know): `text` then holds each octet as
  // U+0000..U+00FF.
  bool binary = false;
  // True when the GSM default alphabet was read as the octets stand
  // (TDefaultAlphabet::Latin1): they are shown as they came.
  bool verbatim = false;
  // The header's concatenation, else the SAR TLVs'.
  TConcat concat;
};

// Decodes user data by data_coding (SMPP 3.4 section 5.2.19): 0 by
// `alphabet`; 1 IA5 (ASCII, U+FFFD for octets over 0x7F); 3 Latin-1; 8 UCS-2
// big-endian (an odd last octet reads as U+FFFD); the GSM 03.38 data coding
// groups 0x10-0x7F, 0xC0-0xEF and 0xF0-0xFF by their alphabet: the default
// alphabet of the general groups (0x10-0x1F, 0x40-0x5F) and of 0xF0-0xFF by
// `alphabet` as 0 is, that of the message waiting groups (0xC0-0xDF) as GSM
// 7-bit (packed when `alphabet` is Gsm7Packed); 2, 4, compressed text and
// anything else binary. With UDHI (esm_class 0x40) the header is parsed: IEI
// 0x00 (8-bit reference) and 0x08 (16-bit) give `concat`, ignored when seq is 0
// or over total (23.040 section 9.2.3.24.1).
void DecodeUserData(std::span<const uint8_t> user_data, uint8_t data_coding,
                    uint8_t esm_class, TDefaultAlphabet alphabet,
                    TIncomingText& out);

// DecodeUserData on a message's fields, with the SAR TLVs as the
// concatenation when no header gives one.
void DecodeMessageText(const TMessageFields& m, TDefaultAlphabet alphabet,
                       TIncomingText& out);

}  // namespace smpp
