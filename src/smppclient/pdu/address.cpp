/*
 * The '+' form is checked first, so "+" alone or "+12a" falls through to alphanumeric; an empty
 * address is caught explicitly and stays 0/0.
 */
#include "smppclient/pdu/address.h"

#include <algorithm>

namespace smpp {

namespace {
bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

TAddress AddressType(std::string_view address) {
  if (address.size() > 1 && address[0] == '+' && Digits(address.substr(1)))
    return {kTonInternational, kNpiIsdn, std::string(address.substr(1))};
  if (address.empty() || Digits(address))
    return {kTonUnknown, kNpiUnknown, std::string(address)};
  return {kTonAlphanumeric, kNpiUnknown, std::string(address)};
}

}  // namespace smpp
