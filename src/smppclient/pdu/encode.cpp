/*
 * Builds outbound PDUs in the caller's buffer in two steps: EncodeBody writes the body after the
 * 16 header octets and reports the total length, and only then can EncodeHeader write that length
 * into octets 0-3. EncodeQuerySm does both steps itself, and NextSequenceNumber advances a counter
 * the caller keeps.
 */
#include "smppclient/pdu/encode.h"

namespace smpp {

namespace {

// The three binds share one body (SMPP 3.4, 4.1.1).
void EncodeBind(TWireWriter& w, const TEncodeSettings& s) {
  w.cstring(s.system_id, 15);
  w.cstring(s.password, 8);
  w.cstring(s.system_type, 12);
  w.u8(0x34);  // interface_version
  w.u8(s.bind_addr_ton);
  w.u8(s.bind_addr_npi);
  w.cstring(s.address_range, 40);
}

}  // namespace

std::size_t EncodeBody(std::span<uint8_t> out, const TPDU& pdu, int data_coding,
                       const TEncodeSettings& settings) {
  // The writer starts at HEADER_LENGTH, so octets 0-15 stay free for EncodeHeader.
  TWireWriter w(out, HEADER_LENGTH);
  switch (pdu.command_id) {
    case BIND_RECEIVER:
    case BIND_TRANSMITTER:
    case BIND_TRANSCEIVER:
      EncodeBind(w, settings);
      break;
    case ENQUIRE_LINK:
    case ENQUIRE_LINK_RESP:
    case UNBIND_RESP:
    case GENERIC_NACK:
      break;
    case DELIVER_SM_RESP:
    case DATA_SM_RESP:
      w.u8(0);  // message_id, empty
      break;
    case SUBMIT_SM:
      EncodeSubmitSm(w, pdu, data_coding, settings);
      break;
    case SUBMIT_MULTI:
      EncodeSubmitMulti(w, pdu, settings);
      break;
    default:
      return 0;
  }
  // A body that overran `out` leaves ok() false and gives 0, so the caller never writes a header
  // for a PDU that did not fit.
  return w.ok() ? w.size() : 0;
}

void EncodeHeader(std::span<uint8_t> out, std::size_t length, const TPDU& pdu,
                  uint32_t sequence_number) {
  WriteBE32(out.data(), static_cast<uint32_t>(length));
  WriteBE32(out.data() + 4, pdu.command_id);
  WriteBE32(out.data() + 8, pdu.command_status);
  WriteBE32(out.data() + 12, sequence_number);
}

uint32_t NextSequenceNumber(uint32_t& counter) {
  // For example, 5 becomes 6 and 0xFFFFFFF9 becomes 0xFFFFFFFA, but 0xFFFFFFFA becomes 3, so the
  // counter never reaches 0xFFFFFFFB or higher.
  counter = counter < 0xFFFFFFFAu ? counter + 1 : 3;
  return counter;
}

std::size_t EncodeQuerySm(std::span<uint8_t> out, std::string_view message_id,
                          uint32_t source_ton, uint32_t source_npi,
                          std::string_view source_addr,
                          uint32_t sequence_number) {
  // C-Octet Strings of 65 and 21 octets; a NUL inside would cut them short.
  if (message_id.empty() || message_id.size() > 64 || source_addr.size() > 20 ||
      message_id.find('\0') != std::string_view::npos ||
      source_addr.find('\0') != std::string_view::npos)
    return 0;
  TWireWriter w(out, HEADER_LENGTH);
  w.cstring(message_id);
  w.address(source_ton, source_npi, source_addr);
  // On overflow the header is left unwritten and 0 is returned.
  if (!w.ok()) return 0;
  // Only command_id is set here; EncodeHeader also copies the command_status this TPDU holds by
  // default.
  TPDU header;
  header.command_id = QUERY_SM;
  EncodeHeader(out, w.size(), header, sequence_number);
  return w.size();
}

}  // namespace smpp
