// libFuzzer: arbitrary bytes through TPduFramer, fed in chunk sizes taken
// from the input itself, and every whole PDU through DecodePDU. The framer is
// checked against a plain walk by command_length over the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "framed_input.h"
#include "smppclient/pdu/decode.h"
#include "smppclient/pdu/framer.h"
#include "smppclient/pdu/pdu.h"

namespace {

using fuzz::Check;
using fuzz::GoodLength;
using smpp::TPduFramer;

void Decode(std::span<const uint8_t> bytes) {
  smpp::TPDU pdu;
  smpp::DecodePDU(bytes, pdu);
  Check(smpp::StatToDigit(pdu.Deliver.stat) != 0);
  Check(smpp::CompactTimestamp(pdu.Deliver.short_message).size() <=
        pdu.Deliver.short_message.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The decoder alone, where command_length need not match the bytes.
  Decode({data, size});

  TPduFramer framer;
  const std::size_t taken =
      fuzz::FeedFramed(data, size, framer, [](auto pdu) { Decode(pdu); });

  // What is left must be exactly what the walk says: a bad length, or a
  // PDU that has not fully arrived (held whole; a broken framer drops input).
  const std::size_t left = size - taken;
  Check(framer.Broken() || framer.Pending() == left);
  if (left >= 4) {
    const uint32_t length = smpp::ReadBE32(data + taken);
    Check(framer.Broken() == !GoodLength(length));
    Check(framer.Broken() || left < length);
  } else {
    Check(!framer.Broken());
  }
  return 0;
}
