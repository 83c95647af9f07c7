// Feeds a fuzz input through TPduFramer in chunk sizes taken from the input
// itself and hands every whole PDU on, checking the framer against a plain
// walk by command_length over the same bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "smppclient/pdu/framer.h"
#include "smppclient/pdu/pdu.h"

namespace fuzz {

inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

inline bool GoodLength(uint32_t length) {
  return length >= smpp::TPduFramer::MIN_LENGTH &&
         length <= smpp::TPduFramer::MAX_LENGTH;
}

// Returns the framer as the input left it, and how many octets it handed on.
template <class OnPdu>
std::size_t FeedFramed(const uint8_t* data, std::size_t size,
                       smpp::TPduFramer& framer, OnPdu&& on_pdu) {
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
      on_pdu(pdu);
    }
  }
  Check(framer.Broken() || framer.Pending() == size - taken);
  return taken;
}

}  // namespace fuzz
