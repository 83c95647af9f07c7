// A request from the submit stream, read and checked before anything is
// sent: a request with a field it cannot honour is refused, naming it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "smppclient/smppclient.h"

namespace smppgw {

// Destinations as they go out: split at commas, blanks trimmed. Empty, with
// `error` saying why, when one is empty, malformed or given twice.
std::vector<std::string> Destinations(std::string_view to, std::string& error);

struct TRequestFields {
  std::string from;
  std::string to;  // normalised, comma-separated
  std::vector<std::string> destinations;
  std::string text;
  smpp::TMessageOptions options;
  int64_t expires_ms = 0;  // 0: never
};

// Fills `out` from the stream entry `entry` (its id gives the time it was
// written, for the default expiry `ttl_s`, 0 for none); the reason it is
// refused, naming the field, or "" when it may be sent.
std::string ReadRequest(const std::map<std::string, std::string>& fields,
                        const std::string& entry, int ttl_s,
                        TRequestFields& out);

}  // namespace smppgw
