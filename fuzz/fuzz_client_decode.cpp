// libFuzzer: arbitrary bytes through TPduFramer, fed in chunk sizes taken
// from the input itself, and every whole PDU through DecodePDU. The framer is
// checked against a plain walk by command_length over the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "smppclient/pdu/decode.h"
#include "smppclient/pdu/framer.h"
#include "smppclient/pdu/pdu.h"

namespace {

using smpp::TPduFramer;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void Decode(std::span<const uint8_t> bytes) {
  smpp::TPDU pdu;
  smpp::DecodePDU(bytes, pdu);
  Check(smpp::StatToDigit(pdu.Deliver.stat) != 0);
  Check(smpp::CompactTimestamp(pdu.Deliver.short_message).size() <=
        pdu.Deliver.short_message.size());
}

bool GoodLength(uint32_t length) {
  return length >= TPduFramer::MIN_LENGTH && length <= TPduFramer::MAX_LENGTH;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The decoder alone, where command_length need not match the bytes.
  Decode({data, size});

  TPduFramer framer;
  std::size_t fed = 0;
  std::size_t taken = 0;  // where the next PDU must start
  for (std::size_t k = 0; fed < size; ++k) {
    // 1 to 256 octets; 0xFF feeds all that is left, as a burst would.
    const uint8_t pick = data[k % size];
    const std::size_t chunk =
        pick == 0xFF ? size - fed : std::min<std::size_t>(1 + pick, size - fed);
    framer.Append({data + fed, chunk});
    fed += chunk;
    std::span<const uint8_t> pdu;
    while (framer.Next(pdu)) {
      Check(pdu.size() >= 16 && taken + pdu.size() <= fed);
      Check(smpp::ReadBE32(pdu.data()) == pdu.size());
      Check(std::memcmp(pdu.data(), data + taken, pdu.size()) == 0);
      taken += pdu.size();
      Decode(pdu);
    }
  }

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
