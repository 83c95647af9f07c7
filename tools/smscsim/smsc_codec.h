// Server-side SMPP 3.4 codec of the simulator: framing of the TCP stream,
// decoding of the requests an ESME sends and encoding of the SMSC's PDUs.
// Plain C++ over byte spans, no Qt and no I/O, so it can be fed arbitrary
// bytes. Decoders never read outside the span they are given; string views
// they return point into that span.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string_view>
#include <vector>

#include "smppclient/pdu/framer.h"
#include "smppclient/pdu/pdu.h"

namespace smscsim {

inline constexpr uint8_t MESSAGE_STATE_ENROUTE = 1;
inline constexpr uint8_t MESSAGE_STATE_DELIVERED = 2;
inline constexpr uint8_t ESM_CLASS_RECEIPT = 0x04;

inline constexpr uint32_t MIN_PDU_LENGTH = smpp::TPduFramer::MIN_LENGTH;
inline constexpr uint32_t MAX_PDU_LENGTH = smpp::TPduFramer::MAX_LENGTH;
inline constexpr std::size_t MAX_MESSAGE_ID = 64;

struct THeader {
  uint32_t command_length = 0;
  uint32_t command_id = 0;
  uint32_t command_status = 0;
  uint32_t sequence_number = 0;
};

// False when fewer than 16 bytes are given.
bool ParseHeader(std::span<const uint8_t> pdu, THeader& header);

// The decoders below take a whole PDU (header included) and return
// smpp::ESME_ROK or the status the SMSC answers with: smpp::ESME_RINVCMDLEN for
// a body cut short (a C-octet string without NUL, a missing fixed field),
// smpp::ESME_RINVMSGLEN when sm_length runs past the body,
// smpp::ESME_RINVOPTPARSTREAM for optional parameters that do not add up to the
// end of the PDU.

// bind_receiver, bind_transmitter and bind_transceiver (section 4.1).
struct TBind {
  std::string_view system_id;
  std::string_view password;
  std::string_view system_type;
  uint8_t interface_version = 0;
  uint8_t addr_ton = 0;
  uint8_t addr_npi = 0;
  std::string_view address_range;
};
uint32_t ParseBind(std::span<const uint8_t> pdu, TBind& bind);

struct TAddress {
  uint8_t ton = 0;
  uint8_t npi = 0;
  std::string_view addr;
};

// Optional parameters (section 3.2.1): the raw bytes after the mandatory
// fields, already checked to be whole tag-length-value triples.
struct TTlvs {
  std::span<const uint8_t> bytes;
  // The value of the first parameter with `tag`, if any.
  bool Find(uint16_t tag, std::string_view& value) const;
};

// submit_sm (section 4.4.1).
struct TSubmitSm {
  std::string_view service_type;
  TAddress source;
  TAddress destination;
  uint8_t esm_class = 0;
  uint8_t protocol_id = 0;
  uint8_t priority_flag = 0;
  std::string_view schedule_delivery_time;
  std::string_view validity_period;
  uint8_t registered_delivery = 0;
  uint8_t replace_if_present_flag = 0;
  uint8_t data_coding = 0;
  uint8_t sm_default_msg_id = 0;
  std::string_view short_message;  // sm_length octets
  TTlvs tlvs;
};
uint32_t ParseSubmitSm(std::span<const uint8_t> pdu, TSubmitSm& submit);

// submit_multi (section 4.5.1). A dest_address is an SME address
// (dest_flag 1) or a distribution list name (dest_flag 2, `addr` holds the
// name, ton and npi are 0).
struct TDestAddress {
  uint8_t dest_flag = 0;
  TAddress address;
};
struct TSubmitMulti {
  std::string_view service_type;
  TAddress source;
  uint8_t number_of_dests = 0;
  std::array<TDestAddress, 255> dests;
  uint8_t esm_class = 0;
  uint8_t protocol_id = 0;
  uint8_t priority_flag = 0;
  std::string_view schedule_delivery_time;
  std::string_view validity_period;
  uint8_t registered_delivery = 0;
  uint8_t replace_if_present_flag = 0;
  uint8_t data_coding = 0;
  uint8_t sm_default_msg_id = 0;
  std::string_view short_message;
  TTlvs tlvs;
};
// Also smpp::ESME_RINVNUMDESTS for number_of_dests 0 or a dest_flag other than
// 1 and 2.
uint32_t ParseSubmitMulti(std::span<const uint8_t> pdu, TSubmitMulti& multi);

// data_sm (section 4.7.1).
struct TDataSm {
  std::string_view service_type;
  TAddress source;
  TAddress destination;
  uint8_t esm_class = 0;
  uint8_t registered_delivery = 0;
  uint8_t data_coding = 0;
  TTlvs tlvs;
};
uint32_t ParseDataSm(std::span<const uint8_t> pdu, TDataSm& data);

// query_sm (section 4.8.1).
struct TQuerySm {
  std::string_view message_id;
  TAddress source;
};
uint32_t ParseQuerySm(std::span<const uint8_t> pdu, TQuerySm& query);

// Concatenation of a long message: a UDH information element (0x00 with an
// 8-bit reference, 0x08 with a 16-bit one) or the SAR TLVs.
struct TConcat {
  bool present = false;
  uint16_t reference = 0;
  uint8_t total = 0;
  uint8_t number = 0;  // 1 to total
};

inline constexpr uint8_t ESM_CLASS_UDHI = 0x40;

// The user data of a message. With UDHI in esm_class the header is taken off
// `text` and its concatenation element read; without it, the SAR TLVs. An
// element whose number is 0 or above its total is ignored (GSM 03.40).
// False when the header runs past the message.
bool ParseUserData(uint8_t esm_class, std::string_view message,
                   const TTlvs& tlvs, std::string_view& text, TConcat& concat);

// Low two bits of registered_delivery: an SMSC delivery receipt is wanted
// (section 5.2.17).
constexpr bool WantsReceipt(uint8_t registered_delivery) {
  return (registered_delivery & 0x03) != 0;
}

// Encoders: each writes one whole PDU into `out` and returns its length, or
// 0 when it does not fit (nothing is written past `out`).

// A PDU without a body: enquire_link_resp, unbind_resp, generic_nack and
// every response with a non-zero status (sections 4.1 to 4.7 return no body
// then).
std::size_t EncodeHeaderOnly(std::span<uint8_t> out, uint32_t command_id,
                             uint32_t command_status, uint32_t sequence_number);

// bind_*_resp with status 0: system_id and sc_interface_version 0x34.
std::size_t EncodeBindResp(std::span<uint8_t> out, uint32_t command_id,
                           uint32_t sequence_number,
                           std::string_view system_id);

// submit_sm_resp or data_sm_resp with status 0: the message_id.
std::size_t EncodeMessageIdResp(std::span<uint8_t> out, uint32_t command_id,
                                uint32_t sequence_number,
                                std::string_view message_id);

// query_sm_resp with status 0 (section 4.8.2).
std::size_t EncodeQuerySmResp(std::span<uint8_t> out, uint32_t sequence_number,
                              std::string_view message_id,
                              std::string_view final_date,
                              uint8_t message_state, uint8_t error_code);
// submit_multi_resp with status 0: message_id and the destinations that
// were refused (section 4.5.2).
struct TUnsuccess {
  TAddress address;
  uint32_t error_status = 0;
};
std::size_t EncodeSubmitMultiResp(std::span<uint8_t> out,
                                  uint32_t sequence_number,
                                  std::string_view message_id,
                                  std::span<const TUnsuccess> unsuccess = {});

// deliver_sm (section 4.6.1) with empty schedule_delivery_time and
// validity_period. Optional parameters are written in this order when set:
// receipted_message_id (C-octet string), message_state (one octet),
// message_payload, then the SAR TLVs; the order the client's receipt reader
// relies on.
struct TDeliverSmOut {
  std::string_view service_type;
  TAddress source;
  TAddress destination;
  uint8_t esm_class = 0;
  uint8_t data_coding = 0;
  std::string_view short_message;  // at most 254 octets
  std::string_view receipted_message_id;
  uint8_t message_state = 0;
  std::string_view message_payload;
  TConcat sar;  // written as sar_msg_ref_num, sar_total_segments, seqnum
};
std::size_t EncodeDeliverSm(std::span<uint8_t> out, uint32_t sequence_number,
                            const TDeliverSmOut& deliver);

// Lower-case hex of `counter` into `out`; returns the digits written.
std::size_t FormatMessageId(uint64_t counter,
                            std::array<char, MAX_MESSAGE_ID>& out);

// YYMMDDhhmm of `when` in local time, as the receipt text's dates.
using TReceiptDate = std::array<char, 10>;
TReceiptDate FormatReceiptDate(std::time_t when);

// The Appendix B receipt text for a delivered message: id, sub:001
// dlvrd:001, both dates, stat:DELIVRD err:000 and the first 20 octets of
// `text`. Returns the octets written (at most out.size()).
std::size_t FormatReceiptText(std::span<char> out, std::string_view id,
                              const TReceiptDate& submit_date,
                              const TReceiptDate& done_date,
                              std::string_view text);

}  // namespace smscsim
