#include "smppclient/pdu/encode.h"

namespace smpp {

std::size_t EncodeLogoPart(std::span<uint8_t> out, const TPDU& pdu,
                           const TEncodeSettings& settings,
                           std::span<const uint8_t> bitmap, int part, int parts,
                           uint32_t sequence_number) {
  // Part 1 carries the OTA version "0", then MCC 510 / MNC 21 in
  // swapped-nibble BCD and a line feed, ahead of the bitmap.
  static constexpr uint8_t kOperator[] = {0x30, 0x15, 0xF0, 0x12, 0x0A};
  const std::size_t lead = part == 1 ? sizeof kOperator : 0;

  TWireWriter w(out, HEADER_LENGTH);
  w.u8(0);  // service_type
  w.address(settings.submit_source_addr_ton, settings.submit_source_addr_npi,
            pdu.Submit.source_addr.view());
  w.address(settings.submit_dest_addr_ton, settings.submit_dest_addr_npi,
            pdu.Submit.destination_addr);
  w.u8(0x40);  // esm_class: user data header present
  w.u8(0x11);  // registered_delivery
  w.u8(0x04);  // data_coding: 8-bit data
  w.u16(TAG_MESSAGE_PAYLOAD);
  w.u16(12 + lead + bitmap.size());
  w.u8(0x0B);  // UDH length
  w.u8(0x05);  // application port addressing, 16-bit
  w.u8(0x04);
  w.u16(5506);  // destination port: operator logo
  w.u16(0);     // originator port
  w.u8(0x00);   // concatenated short messages, 8-bit reference
  w.u8(0x03);
  w.u8(0x01);
  w.u8(parts);
  w.u8(part);
  if (lead) w.bytes(kOperator, lead);
  w.bytes(bitmap.data(), bitmap.size());
  w.tlv_u8(TAG_SOURCE_ADDR_SUBUNIT, 0x02);
  if (!w.ok()) return 0;

  TPDU header;
  header.command_id = DATA_SM;
  EncodeHeader(out, w.size(), header, sequence_number);
  return w.size();
}

}  // namespace smpp
