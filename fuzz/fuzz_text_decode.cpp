// libFuzzer: arbitrary bytes as a deliver_sm / data_sm, read for its message
// fields and decoded in each reading of data_coding 0, then fed to a small
// reassembler; and the same bytes as UTF-16 text planned and written as
// submit_sm parts. Nothing may read or write outside its buffers, and what
// comes out must hold together.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "framed_input.h"
#include "smppclient/pdu/incoming.h"
#include "smppclient/pdu/reassembly.h"
#include "smppclient/pdu/text.h"

namespace {

using fuzz::Check;

void Incoming(std::span<const uint8_t> bytes) {
  static smpp::TReassembler reassembler(4);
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
    smpp::TTextPart whole;
    std::vector<smpp::TTextPart> evicted;
    ++now;
    reassembler.Add(smpp::MakeTextPart(m, in, now), now, whole, evicted);
  }
  Check(reassembler.sets() <= 4);
  reassembler.Expire(now, 50);
}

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
  for (int part = 0; part < plan.parts; ++part) {
    const std::size_t n =
        smpp::EncodeSubmitSmPart(out, fields, text, plan, part, 1, 1);
    Check(n != 0 && n == smpp::SubmitSmPartLength(fields, plan, part));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  Incoming(bytes);
  Outgoing(bytes);
  return 0;
}
