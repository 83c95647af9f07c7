// Inbound PDUs: one whole PDU in, one TPDU record out. Pure: no timers, no
// I/O, and never a read outside the bytes given.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "smppclient/pdu/pdu.h"

namespace smpp {

// Fills `out` from one PDU that starts at pdu[0], as DecodePduView reads
// it (the one reader of the wire; this copies its views). Only bytes before
// end = min(command_length, pdu.size()) are read.
//
// - Fewer than 16 bytes: no header; the four header words become 0 and
//   message_id is cleared (command_id 0 matches nothing the client acts on).
// - submit_sm_resp: message_id is the C-string from octet 16, up to its NUL
//   or end, kept byte for byte.
// - data_sm_resp: nothing beyond the header (the caller paces its queue).
// - deliver_sm: read field by field in SMPP 3.4 order (section 4.6.1), then
//   the TLVs. The text is short_message, or message_payload (0x0424) when
//   sm_length is 0. esm_class 0: a message, its text into short_message.
//   Exactly 4 or 0x20: a delivery receipt; its Appendix B fields are found
//   in the text by label, and receipted_message_id is the 0x001E TLV up to
//   its NUL, or the text's id when that TLV is missing or empty. Any other
//   esm_class leaves short_message empty. Whatever the esm_class,
//   data_coding and the text octets (`message`) are filled in.
// - submit_multi_resp: message_id and the unsuccessful destinations.
// - any other command: message_id is cleared.
//
// A short or malformed body yields what could be read: a C-string without
// its NUL, a short_message shorter than sm_length or a TLV value cut by end
// takes the bytes up to end; fields past end are left as they were.
void DecodePDU(std::span<const uint8_t> pdu, TPDU& out);

// TDeliver with every text field a view into the decoded bytes.
struct TDeliverView {
  std::string_view service_type;
  std::string_view source_addr;
  std::string_view destination_addr;
  std::string_view receipted_message_id;
  uint8_t esm_class = 0;
  uint8_t data_coding = 0;
  std::string_view message;
  std::string_view id;
  std::string_view sub;
  std::string_view dlvrd;
  std::string_view submit_date;
  std::string_view done_date;
  std::string_view stat;
  std::string_view err;
  std::string_view short_message;
  // The ton and npi before each address.
  uint8_t source_addr_ton = 0;
  uint8_t source_addr_npi = 0;
  uint8_t dest_addr_ton = 0;
  uint8_t dest_addr_npi = 0;
  // A message's (not a receipt's) sar_msg_ref_num, sar_total_segments and
  // sar_segment_seqnum: bits 1, 2 and 4 of `sar_fields` for each that came
  // whole.
  uint16_t sar_ref = 0;
  uint8_t sar_total = 0;
  uint8_t sar_seq = 0;
  uint8_t sar_fields = 0;
  // How far the fixed fields were read: 1 service_type, 2 source_addr,
  // 3 destination_addr, 4 esm_class, 5 data_coding, 6 through sm_length
  // (the text and the receipt fields after it were read too). A data_sm
  // (section 4.7.1) is read into the same fields: its text is the
  // message_payload, and it reaches 6 with its data_coding.
  uint8_t reached = 0;
};

// A PDU read in place. Every view points into the bytes given to
// DecodePduView and is valid only while they live and stay unchanged;
// copy what must outlive them.
struct TPduView {
  uint32_t command_length = 0;
  uint32_t command_id = 0;
  uint32_t command_status = 0;
  uint32_t sequence_number = 0;
  std::string_view message_id;
  // submit_multi_resp: no_unsuccess, and the octets of its entries from
  // the first one to the end (ReadUnsuccessful makes them records).
  uint8_t unsuccess_count = 0;
  std::span<const uint8_t> unsuccess;
  // query_sm_resp: the message's state as the SMSC holds it.
  std::string_view final_date;
  uint8_t message_state = 0;
  uint8_t error_code = 0;
  // query_sm_resp: 1 message_id, 2 final_date, 3 message_state,
  // 4 error_code read.
  uint8_t query_reached = 0;
  TDeliverView Deliver;
};

// The reader itself, without copying or allocating: `out` is reset and
// then gets exactly what DecodePDU gives a record fresh from ClearPDU, as
// views.
void DecodePduView(std::span<const uint8_t> pdu, TPduView& out);

// The unsuccessful destinations of a submit_multi_resp read by
// DecodePduView, as DecodePDU lists them.
void ReadUnsuccessful(const TPduView& pdu, std::vector<TUnsuccessfulDest>& out);

// Empties every field of `pdu` as a fresh record has them, keeping the
// strings' capacity, so a record reused for PDU after PDU stops allocating.
void ClearPDU(TPDU& pdu);

// A receipt's stat word as the SMPP 3.4 message_state digit; '1' (en route)
// for anything not in the table. Case-sensitive.
char StatToDigit(std::string_view stat);

// Drops every "/", then ":", then " ", then "AM", then "PM" from a locale
// date-time text, leaving its digits run together.
std::string CompactTimestamp(std::string text);

}  // namespace smpp
