// Outbound PDUs: the header, the session bodies and the submit bodies.
// Everything is written into the caller's buffer and never past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "smppclient/pdu/pdu.h"
#include "smppclient/pdu/wire.h"

namespace smpp {

// Writes the body of `pdu` from octet 16 and returns the total length of the
// PDU, header included. Returns 0, with nothing written past `out`, when the
// PDU would not fit or when `command_id` is not one the client builds
// (bind_receiver, bind_transmitter, enquire_link, submit_sm, submit_multi,
// and the answers deliver_sm_resp, data_sm_resp, enquire_link_resp,
// unbind_resp, generic_nack). Octets 0-15 are left for EncodeHeader.
std::size_t EncodeBody(std::span<uint8_t> out, const TPDU& pdu, int data_coding,
                       const TEncodeSettings& settings);

// Writes the 16-octet header. `out` holds at least 16 octets.
void EncodeHeader(std::span<uint8_t> out, std::size_t length, const TPDU& pdu,
                  uint32_t sequence_number);

// A response (deliver_sm_resp, data_sm_resp, ...) carries the number of the
// request it answers (section 2.6); every request the client makes takes a
// fresh one. Low byte 5 (deliver_sm) also keeps its number, as it always
// has for hosts that encode one through EncodePDU.
constexpr bool KeepsSequenceNumber(uint32_t command_id) {
  return IsResponse(command_id) || (command_id & 0xFF) == 5;
}

// Advances `counter` and returns the new value. After 0xFFFFFFFA comes 3.
// SMPP 3.4 (section 5.1.4) names 1..0x7FFFFFFF; the wider range and the odd
// wrap are kept as deployed, since SMSCs only echo the number and logs and
// hosts have long seen these values.
uint32_t NextSequenceNumber(uint32_t& counter);

// submit_sm / submit_multi bodies, from octet 16 on `w`. The writer's ok()
// tells whether the body fit.
void EncodeSubmitSm(TWireWriter& w, const TPDU& pdu, int data_coding,
                    const TEncodeSettings& settings);
void EncodeSubmitMulti(TWireWriter& w, const TPDU& pdu,
                       const TEncodeSettings& settings);

// One data_sm part of an operator logo (Smart Messaging): addresses from
// `pdu.Submit`, a message_payload with a user data header for port 5506 and
// concatenation (reference 1, `part` of `parts`), part 1 led by the OTA
// version and operator code, then `bitmap`, then source_addr_subunit.
// Returns the total length, or 0 when it does not fit `out`.
std::size_t EncodeLogoPart(std::span<uint8_t> out, const TPDU& pdu,
                           const TEncodeSettings& settings,
                           std::span<const uint8_t> bitmap, int part, int parts,
                           uint32_t sequence_number);

// A whole query_sm (section 4.8.1): message_id, then the source address
// the message was submitted with. Returns the total length, or 0 when an
// id or address is longer than its field or `out` is too small.
std::size_t EncodeQuerySm(std::span<uint8_t> out, std::string_view message_id,
                          uint32_t source_ton, uint32_t source_npi,
                          std::string_view source_addr,
                          uint32_t sequence_number);

// The octet spelled by the first two hexadecimal digits of `pair`.
uint8_t HexPairToByte(std::string_view pair);

// Number of comma-separated numbers: commas + 1, except that a trailing
// comma ends the list and opens no empty entry.
int CountNumbers(std::string_view text);

}  // namespace smpp
