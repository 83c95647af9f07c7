// libFuzzer: arbitrary bytes as a deliver_sm / data_sm, read for its message
// fields and decoded in each reading of data_coding 0, then fed to a small
// reassembler, which must keep within its byte bound and never put parts of
// different kinds or references in one set; and the same bytes as UTF-16
// text planned and written as submit_sm parts, which must read back as the
// text. Nothing may read or write outside its buffers, and what comes out
// must hold together.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "framed_input.h"
#include "smppclient/pdu/incoming.h"
#include "smppclient/pdu/pdu.h"
#include "smppclient/pdu/reassembly.h"
#include "smppclient/pdu/text.h"
#include "smppclient/pdu/wire.h"

namespace {

using fuzz::Check;

// A set put back together holds one message's parts, each once, in order.
void CheckComplete(const std::vector<smpp::TTextPart>& parts) {
  Check(!parts.empty() && parts.size() == parts[0].concat.total);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const smpp::TTextPart& p = parts[i];
    Check(p.concat.seq == i + 1);
    Check(p.concat.kind == parts[0].concat.kind);
    Check(p.concat.kind != smpp::TConcatKind::None);
    Check(p.concat.reference == parts[0].concat.reference);
    Check(p.source_addr == parts[0].source_addr);
    Check(p.destination_addr == parts[0].destination_addr);
  }
}

void Incoming(std::span<const uint8_t> bytes) {
  // Small enough that the bound, not the set cap, pushes most sets out.
  static smpp::TReassembler reassembler(4, 2048);
  static uint64_t now = 0;
  smpp::TMessageFields m;
  if (!smpp::ReadMessageFields(bytes, m)) return;
  for (auto a : {smpp::TDefaultAlphabet::Latin1, smpp::TDefaultAlphabet::Gsm7,
                 smpp::TDefaultAlphabet::Gsm7Packed}) {
    smpp::TIncomingText in;
    smpp::DecodeMessageText(m, a, in);
    Check(in.octets.size() == m.user_data.size());
    Check(in.udh_length <= in.octets.size());
    Check(in.text.size() <= 2 * in.octets.size() + 1);
    std::vector<smpp::TTextPart> complete;
    std::vector<smpp::TTextPart> evicted;
    ++now;
    const std::size_t held = reassembler.bytes();
    const auto result =
        reassembler.Add(smpp::MakeTextPart(m, in, now), now, complete, evicted);
    Check(reassembler.bytes() <= reassembler.max_bytes());
    if (result == smpp::TReassembler::TResult::TooLarge)
      Check(evicted.empty() && reassembler.bytes() == held);
    if (result == smpp::TReassembler::TResult::Complete) {
      CheckComplete(complete);
      std::u16string text;
      std::string octets;
      smpp::JoinParts(complete, a, text, octets);
    }
    for (const smpp::TTextPart& p : evicted) {
      Check(p.concat.present());
      smpp::DecodePart(p, a, in);
    }
  }
  Check(reassembler.sets() <= 4);
  reassembler.Expire(now, 50);
}

// Each part written as a submit_sm is read as the deliver_sm it becomes
// (the bodies are laid out alike) and put back together: the text comes
// back as it was.
void Outgoing(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  std::u16string text(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  const uint8_t knobs = bytes.back();
  smpp::TTextOptions options;
  options.encoding = static_cast<smpp::TTextEncoding>(knobs % 5);
  options.split = static_cast<smpp::TSplit>((knobs >> 3) % 4);
  options.gsm7_packed = knobs & 0x20;
  options.flash = knobs & 0x40;
  smpp::TTextPlan plan;
  if (smpp::PlanText(text, options, plan) != smpp::TTextError::None) return;
  const smpp::TSubmitText fields = {.source_addr = "1234",
                                    .destination_addr = "5678"};
  std::vector<uint8_t> out(options.split == smpp::TSplit::Payload
                               ? 70000
                               : smpp::SUBMIT_TEXT_PART_MAX);
  const auto alphabet = plan.packed ? smpp::TDefaultAlphabet::Gsm7Packed
                                    : smpp::TDefaultAlphabet::Gsm7;
  smpp::TReassembler reassembler(1, 1u << 20);
  std::vector<smpp::TTextPart> complete;
  std::vector<smpp::TTextPart> evicted;
  std::u16string back;
  for (int part = 0; part < plan.parts; ++part) {
    const std::size_t n =
        smpp::EncodeSubmitSmPart(out, fields, text, plan, part, 1, 1);
    Check(n != 0 && n == smpp::SubmitSmPartLength(fields, plan, part));
    smpp::WriteBE32(out.data() + 4, smpp::DELIVER_SM);
    smpp::TMessageFields m;
    Check(smpp::ReadMessageFields(std::span(out).first(n), m));
    smpp::TIncomingText in;
    smpp::DecodeMessageText(m, alphabet, in);
    if (!in.concat.present()) {
      back = in.text;
    } else if (reassembler.Add(smpp::MakeTextPart(m, in, 0), 0, complete,
                               evicted) ==
               smpp::TReassembler::TResult::Complete) {
      std::string octets;
      smpp::JoinParts(complete, alphabet, back, octets);
    }
  }
  Check(evicted.empty());
  Check(back == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  Incoming(bytes);
  Outgoing(bytes);
  return 0;
}
