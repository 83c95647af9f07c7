/*
 * Decodes SMPP requests by walking a TWireReader over the whole PDU span, starting just past the
 * header and reading each field in protocol order. The first short read becomes the status the
 * simulator answers with. Optional parameters are checked once into a TTlvs span and looked up by
 * tag later. ParseUserData then separates the text from concatenation data, which it takes from a
 * UDH or from the SAR TLVs. The encoders share EncodePdu, and the receipt helpers build message
 * ids, dates and the delivered-receipt text.
 */
#include "smsc_codec.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "smppclient/pdu/wire.h"

namespace smscsim {

using smpp::TWireReader;
using smpp::TWireWriter;

// ---------------------------------------------------------------- decoding

namespace {

bool ReadAddress(TWireReader& r, TAddress& a) {
  return r.u8(a.ton) && r.u8(a.npi) && r.cstring(a.addr);
}

// Whole tag-length-value triples up to the end of the PDU.
uint32_t ReadTlvs(TWireReader& r, std::span<const uint8_t> pdu, TTlvs& tlvs) {
  // Each pass needs four octets of tag and length plus `length` value octets: a 6-octet remainder
  // holding length 2 passes, while one holding length 3 fails in skip. An empty remainder gives an
  // empty span and ESME_ROK. The span that is kept runs from the first TLV to the end of the PDU.
  const std::size_t start = r.position();
  while (r.remaining() > 0) {
    uint16_t tag = 0, length = 0;
    if (!r.u16(tag) || !r.u16(length) || !r.skip(length))
      return smpp::ESME_RINVOPTPARSTREAM;
  }
  tlvs.bytes = pdu.subspan(start);
  return smpp::ESME_ROK;
}

// The body reader: starts after the header and ends at command_length (the
// framer has made sure that is the span's size).
TWireReader BodyReader(std::span<const uint8_t> pdu) {
  return TWireReader(pdu, smpp::HEADER_LENGTH);
}

// A missing sm_length means the body ended early (RINVCMDLEN), while one longer than what is left
// is a length error (RINVMSGLEN). On success `sm` views octets inside the PDU.
bool ReadShortMessage(TWireReader& r, std::string_view& sm, uint32_t& status) {
  uint8_t sm_length = 0;
  if (!r.u8(sm_length)) {
    status = smpp::ESME_RINVCMDLEN;
    return false;
  }
  if (!r.bytes(sm_length, sm)) {
    status = smpp::ESME_RINVMSGLEN;
    return false;
  }
  return true;
}

}  // namespace

bool TTlvs::Find(uint16_t tag, std::string_view& value) const {
  // Walks the triples from the start and stops at the first match, so with a repeated tag the
  // first one wins. An empty span finds nothing.
  TWireReader r(bytes);
  uint16_t t = 0, length = 0;
  while (r.u16(t) && r.u16(length)) {
    std::string_view v;
    if (!r.bytes(length, v)) return false;
    if (t == tag) {
      value = v;
      return true;
    }
  }
  return false;
}

bool ParseHeader(std::span<const uint8_t> pdu, THeader& h) {
  TWireReader r(pdu);
  return r.u32(h.command_length) && r.u32(h.command_id) &&
         r.u32(h.command_status) && r.u32(h.sequence_number);
}

uint32_t ParseBind(std::span<const uint8_t> pdu, TBind& b) {
  auto r = BodyReader(pdu);
  const bool ok = r.cstring(b.system_id) && r.cstring(b.password) &&
                  r.cstring(b.system_type) && r.u8(b.interface_version) &&
                  r.u8(b.addr_ton) && r.u8(b.addr_npi) &&
                  r.cstring(b.address_range);
  // A bind has no optional parameters in SMPP 3.4; trailing bytes are
  // tolerated as other SMSCs do.
  return ok ? smpp::ESME_ROK : smpp::ESME_RINVCMDLEN;
}

uint32_t ParseSubmitSm(std::span<const uint8_t> pdu, TSubmitSm& s) {
  auto r = BodyReader(pdu);
  const bool ok = r.cstring(s.service_type) && ReadAddress(r, s.source) &&
                  ReadAddress(r, s.destination) && r.u8(s.esm_class) &&
                  r.u8(s.protocol_id) && r.u8(s.priority_flag) &&
                  r.cstring(s.schedule_delivery_time) &&
                  r.cstring(s.validity_period) && r.u8(s.registered_delivery) &&
                  r.u8(s.replace_if_present_flag) && r.u8(s.data_coding) &&
                  r.u8(s.sm_default_msg_id);
  if (!ok) return smpp::ESME_RINVCMDLEN;
  uint32_t status = smpp::ESME_ROK;
  if (!ReadShortMessage(r, s.short_message, status)) return status;
  return ReadTlvs(r, pdu, s.tlvs);
}

uint32_t ParseSubmitMulti(std::span<const uint8_t> pdu, TSubmitMulti& m) {
  auto r = BodyReader(pdu);
  if (!r.cstring(m.service_type) || !ReadAddress(r, m.source) ||
      !r.u8(m.number_of_dests))
    return smpp::ESME_RINVCMDLEN;
  // Zero destinations is refused before the loop. At most 255 can follow, because the count is one
  // octet, which matches the size of dests.
  if (m.number_of_dests == 0) return smpp::ESME_RINVNUMDESTS;
  for (std::size_t i = 0; i < m.number_of_dests; ++i) {
    TDestAddress& d = m.dests[i];
    if (!r.u8(d.dest_flag)) return smpp::ESME_RINVCMDLEN;
    if (d.dest_flag == 1) {
      if (!ReadAddress(r, d.address)) return smpp::ESME_RINVCMDLEN;
    } else if (d.dest_flag == 2) {
      // A distribution list has only a name, so ton and npi are cleared; otherwise a reused
      // TSubmitMulti would keep an earlier entry's values.
      d.address = {};
      if (!r.cstring(d.address.addr)) return smpp::ESME_RINVCMDLEN;
    } else {
      return smpp::ESME_RINVNUMDESTS;
    }
  }
  const bool ok =
      r.u8(m.esm_class) && r.u8(m.protocol_id) && r.u8(m.priority_flag) &&
      r.cstring(m.schedule_delivery_time) && r.cstring(m.validity_period) &&
      r.u8(m.registered_delivery) && r.u8(m.replace_if_present_flag) &&
      r.u8(m.data_coding) && r.u8(m.sm_default_msg_id);
  if (!ok) return smpp::ESME_RINVCMDLEN;
  uint32_t status = smpp::ESME_ROK;
  if (!ReadShortMessage(r, m.short_message, status)) return status;
  return ReadTlvs(r, pdu, m.tlvs);
}

uint32_t ParseDataSm(std::span<const uint8_t> pdu, TDataSm& d) {
  auto r = BodyReader(pdu);
  const bool ok = r.cstring(d.service_type) && ReadAddress(r, d.source) &&
                  ReadAddress(r, d.destination) && r.u8(d.esm_class) &&
                  r.u8(d.registered_delivery) && r.u8(d.data_coding);
  if (!ok) return smpp::ESME_RINVCMDLEN;
  // data_sm has no short_message field, so any text it carries is among the TLVs.
  return ReadTlvs(r, pdu, d.tlvs);
}

uint32_t ParseQuerySm(std::span<const uint8_t> pdu, TQuerySm& q) {
  auto r = BodyReader(pdu);
  // Bytes after the source address are not checked, so trailing data is accepted.
  if (!r.cstring(q.message_id) || !ReadAddress(r, q.source))
    return smpp::ESME_RINVCMDLEN;
  return smpp::ESME_ROK;
}

bool ParseUserData(uint8_t esm_class, std::string_view message,
                   const TTlvs& tlvs, std::string_view& text, TConcat& concat) {
  // Both outputs are reset first, so a message without concatenation reports none and returns the
  // whole message as text.
  concat = {};
  text = message;
  if ((esm_class & ESM_CLASS_UDHI) == 0) {
    std::string_view ref, total, number;
    // The SAR triple counts only when all three TLVs are present with exact sizes. The reference
    // is big-endian, so value octets 0x12 0x34 give 0x1234.
    if (tlvs.Find(smpp::TAG_SAR_MSG_REF_NUM, ref) && ref.size() == 2 &&
        tlvs.Find(smpp::TAG_SAR_TOTAL_SEGMENTS, total) && total.size() == 1 &&
        tlvs.Find(smpp::TAG_SAR_SEGMENT_SEQNUM, number) && number.size() == 1)
      concat = {true,
                static_cast<uint16_t>(static_cast<uint8_t>(ref[0]) << 8 |
                                      static_cast<uint8_t>(ref[1])),
                static_cast<uint8_t>(total[0]),
                static_cast<uint8_t>(number[0])};
  } else {
    if (message.empty()) return false;
    // udhl counts the header octets after itself: a message 05 00 03 2A 02 01 followed by text has
    // udhl 5, a 6-octet header, and the text after that.
    const std::size_t udhl = static_cast<uint8_t>(message[0]);
    if (udhl + 1 > message.size()) return false;
    text = message.substr(udhl + 1);
    // The reader is confined to the header and starts after the udhl octet, so an element cannot
    // run into the text.
    TWireReader r(
        std::span(reinterpret_cast<const uint8_t*>(message.data()), udhl + 1),
        1);
    uint8_t iei = 0, length = 0;
    while (r.u8(iei) && r.u8(length)) {
      std::string_view ie;
      if (!r.bytes(length, ie)) return false;
      const auto at = [&](std::size_t i) {
        return static_cast<uint8_t>(ie[i]);
      };
      // In that example, element 0x00 of length 3 gives reference 0x2A, total 2 and number 1.
      // Other elements are skipped, and when several concatenation elements occur the last one
      // wins.
      if (iei == 0x00 && length == 3)
        concat = {true, at(0), at(1), at(2)};
      else if (iei == 0x08 && length == 4)
        concat = {true, static_cast<uint16_t>(at(0) << 8 | at(1)), at(2),
                  at(3)};
    }
    // An octet left over after the last whole element means the header does not divide into
    // elements, so the message is refused.
    if (r.remaining() != 0) return false;
  }
  // An absent concatenation already has number 0, so this reset leaves it absent.
  if (concat.number == 0 || concat.number > concat.total) concat = {};
  return true;
}

// ---------------------------------------------------------------- encoding

namespace {

// Writes the header with a zero length, then `body`, then patches the
// length in.
template <typename Body>
std::size_t EncodePdu(std::span<uint8_t> out, uint32_t command_id,
                      uint32_t command_status, uint32_t sequence_number,
                      Body&& body) {
  TWireWriter w(out);
  // command_length starts as 0 because the size is known only after the body; WriteBE32 stores it
  // at offset 0 once the body is written, and only if every write fit.
  w.u32(0);
  w.u32(command_id);
  w.u32(command_status);
  w.u32(sequence_number);
  body(w);
  if (!w.ok()) return 0;
  smpp::WriteBE32(out.data(), static_cast<uint32_t>(w.size()));
  return w.size();
}

}  // namespace

std::size_t EncodeHeaderOnly(std::span<uint8_t> out, uint32_t command_id,
                             uint32_t command_status,
                             uint32_t sequence_number) {
  return EncodePdu(out, command_id, command_status, sequence_number,
                   [](TWireWriter&) {});
}

std::size_t EncodeBindResp(std::span<uint8_t> out, uint32_t command_id,
                           uint32_t sequence_number,
                           std::string_view system_id) {
  return EncodePdu(out, command_id, smpp::ESME_ROK, sequence_number,
                   [&](TWireWriter& w) {
                     w.cstring(system_id, 15);
                     w.tlv_u8(smpp::TAG_SC_INTERFACE_VERSION, 0x34);
                   });
}

std::size_t EncodeMessageIdResp(std::span<uint8_t> out, uint32_t command_id,
                                uint32_t sequence_number,
                                std::string_view message_id) {
  return EncodePdu(out, command_id, smpp::ESME_ROK, sequence_number,
                   [&](TWireWriter& w) { w.cstring(message_id); });
}

std::size_t EncodeQuerySmResp(std::span<uint8_t> out, uint32_t sequence_number,
                              std::string_view message_id,
                              std::string_view final_date,
                              uint8_t message_state, uint8_t error_code) {
  return EncodePdu(out, smpp::QUERY_SM_RESP, smpp::ESME_ROK, sequence_number,
                   [&](TWireWriter& w) {
                     w.cstring(message_id);
                     w.cstring(final_date);
                     w.u8(message_state);
                     w.u8(error_code);
                   });
}

std::size_t EncodeSubmitMultiResp(std::span<uint8_t> out,
                                  uint32_t sequence_number,
                                  std::string_view message_id,
                                  std::span<const TUnsuccess> unsuccess) {
  // number_of_unsuccess is one octet, so more than 255 refused destinations cannot be encoded and
  // 0 is returned.
  if (unsuccess.size() > 255) return 0;
  return EncodePdu(out, smpp::SUBMIT_MULTI_RESP, smpp::ESME_ROK,
                   sequence_number, [&](TWireWriter& w) {
                     w.cstring(message_id);
                     w.u8(static_cast<uint32_t>(unsuccess.size()));
                     for (const TUnsuccess& u : unsuccess) {
                       w.address(u.address.ton, u.address.npi, u.address.addr);
                       w.u32(u.error_status);
                     }
                   });
}

std::size_t EncodeDeliverSm(std::span<uint8_t> out, uint32_t sequence_number,
                            const TDeliverSmOut& d) {
  // This is checked before any write because sm_length precedes the text; a longer text can go in
  // message_payload instead.
  if (d.short_message.size() > 254) return 0;
  return EncodePdu(
      out, smpp::DELIVER_SM, smpp::ESME_ROK, sequence_number,
      [&](TWireWriter& w) {
        w.cstring(d.service_type);
        w.address(d.source.ton, d.source.npi, d.source.addr);
        w.address(d.destination.ton, d.destination.npi, d.destination.addr);
        w.u8(d.esm_class);
        w.u8(0);  // protocol_id
        w.u8(0);  // priority_flag
        w.u8(0);  // schedule_delivery_time: empty
        w.u8(0);  // validity_period: empty
        w.u8(0);  // registered_delivery
        w.u8(0);  // replace_if_present_flag
        w.u8(d.data_coding);
        w.u8(0);  // sm_default_msg_id
        w.u8(static_cast<uint32_t>(d.short_message.size()));
        w.bytes(d.short_message);
        if (!d.receipted_message_id.empty())
          w.tlv_cstring(smpp::TAG_RECEIPTED_MESSAGE_ID, d.receipted_message_id);
        if (d.message_state != 0)
          w.tlv_u8(smpp::TAG_MESSAGE_STATE, d.message_state);
        if (!d.message_payload.empty())
          w.tlv(smpp::TAG_MESSAGE_PAYLOAD, d.message_payload);
        if (d.sar.present) {
          // sar_msg_ref_num carries a 16-bit value, so its tag, length 2 and reference are written
          // as three u16 fields. The other two SAR parameters are one octet each.
          w.u16(smpp::TAG_SAR_MSG_REF_NUM);
          w.u16(2);
          w.u16(d.sar.reference);
          w.tlv_u8(smpp::TAG_SAR_TOTAL_SEGMENTS, d.sar.total);
          w.tlv_u8(smpp::TAG_SAR_SEGMENT_SEQNUM, d.sar.number);
        }
      });
}

std::size_t FormatMessageId(uint64_t counter,
                            std::array<char, MAX_MESSAGE_ID>& out) {
  // Base-16 to_chars gives lower-case digits with no prefix: counter 255 yields ff and returns 2.
  // The largest uint64_t needs 16 digits.
  const auto result =
      std::to_chars(out.data(), out.data() + out.size(), counter, 16);
  return static_cast<std::size_t>(result.ptr - out.data());
}

TReceiptDate FormatReceiptDate(std::time_t when) {
  // tm_year counts from 1900 and tm_mon from 0, so %100 keeps the year's last two digits and +1
  // makes the month 1-based. Each %100 holds a field to two digits, so ten characters plus the NUL
  // fit in text.
  std::tm t{};
  localtime_r(&when, &t);
  char text[16];
  std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d", t.tm_year % 100,
                (t.tm_mon + 1) % 100, t.tm_mday % 100, t.tm_hour % 100,
                t.tm_min % 100);
  TReceiptDate date;
  std::memcpy(date.data(), text, date.size());
  return date;
}

std::size_t FormatReceiptText(std::span<char> out, std::string_view id,
                              const TReceiptDate& submit_date,
                              const TReceiptDate& done_date,
                              std::string_view text) {
  std::size_t n = 0;
  // put copies only what fits, so n never exceeds out.size(); a small buffer yields a cut-off
  // receipt.
  auto put = [&](std::string_view s) {
    const std::size_t k = std::min(s.size(), out.size() - n);
    std::memcpy(out.data() + n, s.data(), k);
    n += k;
  };
  const std::string_view sd(submit_date.data(), submit_date.size());
  const std::string_view dd(done_date.data(), done_date.size());
  put("id:");
  put(id);
  put(" sub:001 dlvrd:001 submit date:");
  put(sd);
  put(" done date:");
  put(dd);
  put(" stat:DELIVRD err:000 text:");
  put(text.substr(0, 20));
  return n;
}

}  // namespace smscsim
