// libFuzzer: arbitrary bytes through TPduFramer, as the simulator reads a
// client's stream, then every server-side parser on every whole PDU and the
// answers the simulator would build from what they parsed. Encoders write
// into buffers of exactly the size they need (and one less), so ASan sees
// any write past the end; a receipt is read back with the client's decoder.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "framed_input.h"
#include "smppclient/pdu/decode.h"
#include "smppclient/pdu/framer.h"
#include "smppclient/pdu/pdu.h"
#include "smsc_codec.h"

namespace {

using smpp::TPduFramer;
using namespace smscsim;

using fuzz::Check;
using Bytes = std::span<const uint8_t>;

const uint8_t* At(std::string_view v) {
  return reinterpret_cast<const uint8_t*>(v.data());
}

bool Inside(Bytes pdu, const uint8_t* p, std::size_t n) {
  return p >= pdu.data() && n <= pdu.size() &&
         p - pdu.data() <= static_cast<std::ptrdiff_t>(pdu.size() - n);
}

// A C-octet string view: inside the PDU, no NUL in it, and its NUL right
// after it, also inside.
void CheckCString(Bytes pdu, std::string_view v) {
  Check(Inside(pdu, At(v), v.size() + 1));
  Check(std::memchr(v.data(), 0, v.size()) == nullptr);
  Check(At(v)[v.size()] == 0);
}

void CheckAddress(Bytes pdu, const TAddress& a) {
  CheckCString(pdu, a.addr);
  // ton and npi are the two octets in front of the address.
  Check(At(a.addr) - pdu.data() >= 2);
  Check(At(a.addr)[-2] == a.ton && At(a.addr)[-1] == a.npi);
}

// sm_length is the octet in front of the text.
void CheckShortMessage(Bytes pdu, std::string_view sm) {
  Check(Inside(pdu, At(sm), sm.size()));
  Check(At(sm) - pdu.data() >= 1 && At(sm)[-1] == sm.size());
}

// The TLVs run to the end of the PDU in whole triples, and Find agrees
// with a plain walk: the first value of each tag.
void CheckTlvs(Bytes pdu, const TTlvs& tlvs) {
  Check(Inside(pdu, tlvs.bytes.data(), tlvs.bytes.size()));
  Check(tlvs.bytes.data() + tlvs.bytes.size() == pdu.data() + pdu.size());
  std::size_t at = 0;
  int walked = 0;
  while (at < tlvs.bytes.size()) {
    Check(tlvs.bytes.size() - at >= 4);
    const uint8_t* p = tlvs.bytes.data() + at;
    const uint16_t tag = static_cast<uint16_t>(p[0] << 8 | p[1]);
    const std::size_t length = static_cast<std::size_t>(p[2] << 8 | p[3]);
    Check(tlvs.bytes.size() - at - 4 >= length);
    // Find is linear; a few tags per PDU keep the run fast.
    if (walked++ < 8) {
      std::string_view value;
      Check(tlvs.Find(tag, value));
      Check(Inside(pdu, At(value), value.size()));
      if (At(value) == p + 4) Check(value.size() == length);
      Check(At(value) <= p + 4);  // the first one of this tag
    }
    at += 4 + length;
  }
  std::string_view none;
  if (walked == 0) Check(!tlvs.Find(0, none));
}

// The user data as the simulator reads it for reassembly: the text is the
// end of the message, and a concatenation it reports is a valid one.
void CheckUserData(uint8_t esm_class, std::string_view message,
                   const TTlvs& tlvs) {
  std::string_view text;
  TConcat concat;
  if (!ParseUserData(esm_class, message, tlvs, text, concat)) return;
  Check(text.size() <= message.size() &&
        text.data() == message.data() + (message.size() - text.size()));
  if ((esm_class & ESM_CLASS_UDHI) == 0) Check(text.data() == message.data());
  if (concat.present)
    Check(concat.number >= 1 && concat.number <= concat.total);
}

// Status codes the parsers are documented to give.
bool ParseStatus(uint32_t s, bool multi) {
  return s == smpp::ESME_ROK || s == smpp::ESME_RINVCMDLEN ||
         s == smpp::ESME_RINVMSGLEN || s == smpp::ESME_RINVOPTPARSTREAM ||
         (multi && s == smpp::ESME_RINVNUMDESTS);
}

// Encodes through `encode(span)` into a buffer of exactly the needed size
// and into one octet less; the short one must be refused untouched past
// its end, the exact one must give the same bytes.
template <typename Encode>
std::vector<uint8_t> EncodeExact(Encode&& encode) {
  static std::vector<uint8_t> big(MAX_PDU_LENGTH + 512);
  const std::size_t n = encode(std::span<uint8_t>(big));
  if (n == 0) return {};
  Check(n >= 16 && n <= big.size());
  Check(smpp::ReadBE32(big.data()) == n);
  std::vector<uint8_t> exact(n);
  Check(encode(std::span<uint8_t>(exact)) == n);
  Check(std::memcmp(exact.data(), big.data(), n) == 0);
  std::vector<uint8_t> shorter(n - 1);
  Check(encode(std::span<uint8_t>(shorter)) == 0);
  return exact;
}

void CheckHeader(Bytes out, uint32_t id, uint32_t status, uint32_t seq) {
  THeader h;
  Check(ParseHeader(out, h));
  Check(h.command_length == out.size() && h.command_id == id &&
        h.command_status == status && h.sequence_number == seq);
}

std::string_view MessageId(uint64_t counter,
                           std::array<char, MAX_MESSAGE_ID>& text) {
  const std::size_t n = FormatMessageId(counter, text);
  Check(n > 0 && n <= 16);
  uint64_t back = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    Check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    back = back * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  Check(back == counter);
  return {text.data(), n};
}

// The receipt the simulator sends for a submit: addresses swapped, the
// receipt text in short_message or message_payload. The client's decoder
// must read back what was written.
void Receipt(std::string_view id, const TAddress& source,
             const TAddress& destination, std::string_view text, uint32_t seq,
             bool payload) {
  static const TReceiptDate date = FormatReceiptDate(0);
  char buffer[256];
  const std::size_t n = FormatReceiptText(buffer, id, date, date, text);
  Check(n <= sizeof buffer);
  const std::string_view body(buffer, n);
  const std::string_view cut = text.substr(0, 20);
  Check(body.ends_with(cut) && body.starts_with("id:"));

  // A text cut anywhere stays within its buffer.
  char small[40];
  Check(FormatReceiptText(std::span<char>(small, seq % sizeof small), id, date,
                          date, text) == seq % sizeof small);

  TDeliverSmOut d;
  d.source = destination;
  d.destination = source;
  d.esm_class = ESM_CLASS_RECEIPT;
  d.receipted_message_id = id;
  d.message_state = MESSAGE_STATE_DELIVERED;
  if (payload)
    d.message_payload = body;
  else
    d.short_message = body;
  const auto out = EncodeExact(
      [&](std::span<uint8_t> o) { return EncodeDeliverSm(o, seq, d); });
  // Addresses come from one PDU of at most 64 KiB: the receipt always fits.
  Check(!out.empty());
  CheckHeader(out, smpp::DELIVER_SM, smpp::ESME_ROK, seq);

  smpp::TPDU back;
  smpp::DecodePDU(out, back);
  Check(back.Deliver.esm_class == ESM_CLASS_RECEIPT);
  Check(back.Deliver.source_addr == destination.addr);
  Check(back.Deliver.destination_addr == source.addr);
  Check(back.Deliver.receipted_message_id == id);
  Check(back.Deliver.id == id);
  Check(back.Deliver.stat == "DELIVRD");
  // The client ends receipt fields at a NUL, as some SMSCs count one.
  const std::string_view head = text.substr(0, 20);
  Check(back.Deliver.short_message == head.substr(0, head.find('\0')));
}

// Every parser on the PDU, whatever its command id, with the layout checks;
// the answers only when the command id is the parser's own, as the
// simulator does.
void Serve(Bytes pdu, uint64_t& next_id) {
  THeader h;
  Check(ParseHeader(pdu, h) == (pdu.size() >= 16));
  if (pdu.size() >= 16) Check(smpp::CommandName(h.command_id) != nullptr);
  const uint32_t seq = h.sequence_number;
  std::array<char, MAX_MESSAGE_ID> id_text;

  {
    TBind b;
    const uint32_t s = ParseBind(pdu, b);
    Check(s == smpp::ESME_ROK || s == smpp::ESME_RINVCMDLEN);
    if (s == smpp::ESME_ROK) {
      CheckCString(pdu, b.system_id);
      CheckCString(pdu, b.password);
      CheckCString(pdu, b.system_type);
      CheckCString(pdu, b.address_range);
      Check(At(b.address_range)[-3] == b.interface_version &&
            At(b.address_range)[-2] == b.addr_ton &&
            At(b.address_range)[-1] == b.addr_npi);
    }
    const bool bind = h.command_id == smpp::BIND_RECEIVER ||
                      h.command_id == smpp::BIND_TRANSMITTER ||
                      h.command_id == smpp::BIND_TRANSCEIVER;
    if (bind && s == smpp::ESME_ROK) {
      // The simulator names itself; echoing the client's id tests the cut.
      for (std::string_view name : {std::string_view("smscsim"), b.system_id}) {
        const auto out = EncodeExact([&](std::span<uint8_t> o) {
          return EncodeBindResp(o, smpp::ResponseOf(h.command_id), seq, name);
        });
        Check(out.size() ==
              16 + std::min<std::size_t>(name.size(), 15) + 1 + 5);
        CheckHeader(out, smpp::ResponseOf(h.command_id), smpp::ESME_ROK, seq);
      }
    } else if (bind) {
      const auto out = EncodeExact([&](std::span<uint8_t> o) {
        return EncodeHeaderOnly(o, smpp::ResponseOf(h.command_id), s, seq);
      });
      Check(out.size() == 16);
    }
  }

  {
    TSubmitSm m;
    const uint32_t s = ParseSubmitSm(pdu, m);
    Check(ParseStatus(s, false));
    if (s == smpp::ESME_ROK) {
      CheckCString(pdu, m.service_type);
      CheckAddress(pdu, m.source);
      CheckAddress(pdu, m.destination);
      CheckCString(pdu, m.schedule_delivery_time);
      CheckCString(pdu, m.validity_period);
      CheckShortMessage(pdu, m.short_message);
      Check(At(m.short_message)[-2] == m.sm_default_msg_id &&
            At(m.short_message)[-3] == m.data_coding);
      CheckTlvs(pdu, m.tlvs);
      CheckUserData(m.esm_class, m.short_message, m.tlvs);
      if (h.command_id == smpp::SUBMIT_SM) {
        const std::string_view id = MessageId(next_id++, id_text);
        const auto out = EncodeExact([&](std::span<uint8_t> o) {
          return EncodeMessageIdResp(o, smpp::SUBMIT_SM_RESP, seq, id);
        });
        CheckHeader(out, smpp::SUBMIT_SM_RESP, smpp::ESME_ROK, seq);
        if (WantsReceipt(m.registered_delivery)) {
          std::string_view text = m.short_message;
          if (text.empty()) m.tlvs.Find(smpp::TAG_MESSAGE_PAYLOAD, text);
          Receipt(id, m.source, m.destination, text, seq, seq & 1);
        }
      }
    }
  }

  {
    // Too big for a comfortable stack frame, as in the simulator.
    auto m = std::make_unique<TSubmitMulti>();
    const uint32_t s = ParseSubmitMulti(pdu, *m);
    Check(ParseStatus(s, true));
    if (s == smpp::ESME_ROK) {
      CheckCString(pdu, m->service_type);
      CheckAddress(pdu, m->source);
      Check(m->number_of_dests >= 1);
      for (std::size_t i = 0; i < m->number_of_dests; ++i) {
        const TDestAddress& d = m->dests[i];
        Check(d.dest_flag == 1 || d.dest_flag == 2);
        if (d.dest_flag == 1) CheckAddress(pdu, d.address);
        if (d.dest_flag == 2) {
          CheckCString(pdu, d.address.addr);
          Check(d.address.ton == 0 && d.address.npi == 0);
          Check(At(d.address.addr)[-1] == 2);
        }
      }
      CheckCString(pdu, m->schedule_delivery_time);
      CheckCString(pdu, m->validity_period);
      CheckShortMessage(pdu, m->short_message);
      CheckTlvs(pdu, m->tlvs);
      if (h.command_id == smpp::SUBMIT_MULTI) {
        const std::string_view id = MessageId(next_id++, id_text);
        const auto out = EncodeExact([&](std::span<uint8_t> o) {
          return EncodeSubmitMultiResp(o, seq, id);
        });
        CheckHeader(out, smpp::SUBMIT_MULTI_RESP, smpp::ESME_ROK, seq);
        Check(out.back() == 0);  // no_unsuccess
        // Every destination refused, as --refuse-dest may list them.
        std::vector<TUnsuccess> refused;
        for (std::size_t i = 0; i < m->number_of_dests; ++i)
          refused.push_back({m->dests[i].address, smpp::ESME_RINVDSTADR});
        const auto listed = EncodeExact([&](std::span<uint8_t> o) {
          return EncodeSubmitMultiResp(o, seq, id, refused);
        });
        if (!listed.empty()) {
          CheckHeader(listed, smpp::SUBMIT_MULTI_RESP, smpp::ESME_ROK, seq);
          Check(listed[16 + id.size() + 1] == m->number_of_dests);
        }
        if (WantsReceipt(m->registered_delivery)) {
          // A few receipts are enough; each one is the same code path.
          int receipts = 0;
          for (std::size_t i = 0; i < m->number_of_dests && receipts < 4; ++i) {
            if (m->dests[i].dest_flag != 1) continue;
            ++receipts;
            std::array<char, MAX_MESSAGE_ID> each;
            Receipt(MessageId(next_id++, each), m->source, m->dests[i].address,
                    m->short_message, seq + static_cast<uint32_t>(i), i & 1);
          }
        }
      }
    }
  }

  {
    TDataSm d;
    const uint32_t s = ParseDataSm(pdu, d);
    Check(ParseStatus(s, false) && s != smpp::ESME_RINVMSGLEN);
    if (s == smpp::ESME_ROK) {
      CheckCString(pdu, d.service_type);
      CheckAddress(pdu, d.source);
      CheckAddress(pdu, d.destination);
      CheckTlvs(pdu, d.tlvs);
      std::string_view payload;
      d.tlvs.Find(smpp::TAG_MESSAGE_PAYLOAD, payload);
      CheckUserData(d.esm_class, payload, d.tlvs);
      if (h.command_id == smpp::DATA_SM) {
        const std::string_view id = MessageId(next_id++, id_text);
        const auto out = EncodeExact([&](std::span<uint8_t> o) {
          return EncodeMessageIdResp(o, smpp::DATA_SM_RESP, seq, id);
        });
        CheckHeader(out, smpp::DATA_SM_RESP, smpp::ESME_ROK, seq);
      }
    }
  }

  // What every other request gets, and the refusals.
  if (pdu.size() >= 16) {
    const auto out = EncodeExact([&](std::span<uint8_t> o) {
      return EncodeHeaderOnly(o, smpp::GENERIC_NACK, smpp::ESME_RINVCMDID, seq);
    });
    CheckHeader(out, smpp::GENERIC_NACK, smpp::ESME_RINVCMDID, seq);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t next_id = size;  // any start; the ids only have to round-trip

  // The parsers alone, where command_length need not match the bytes.
  Serve({data, size}, next_id);

  TPduFramer framer;
  fuzz::FeedFramed(data, size, framer, [&](auto pdu) { Serve(pdu, next_id); });
  return 0;
}
