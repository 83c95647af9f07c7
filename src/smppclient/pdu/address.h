// The type of number and numbering plan an address is sent with, from how
// it is written. SMSCs refuse or misroute "MyShop" or "+447700900123" sent
// as 0/0, so every sender (smppcli, smppgw, the window) applies this rule.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace smpp {

inline constexpr uint8_t kTonUnknown = 0;
inline constexpr uint8_t kTonInternational = 1;
inline constexpr uint8_t kTonAlphanumeric = 5;
inline constexpr uint8_t kNpiUnknown = 0;
inline constexpr uint8_t kNpiIsdn = 1;

struct TAddress {
  uint8_t ton = kTonUnknown;
  uint8_t npi = kNpiUnknown;
  std::string address;  // as it goes in the PDU
};

// "+447700900123": international, ISDN (1/1), sent without the '+'.
// Anything holding a character other than a digit ("MyShop", "Info-24"):
// alphanumeric (5/0), as written. Digits alone: unknown (0/0), as written,
// since only the account's SMSC knows what they mean.
TAddress AddressType(std::string_view address);

}  // namespace smpp
