/*
 * Turns the fields of one submit-stream entry into a TRequestFields, checking each field in a
 * fixed order and stopping at the first that fails, with that field's name at the start of the
 * returned reason. Destinations splits, trims and checks the to list. ReadRequest calls it after
 * from and text, then maps encoding, split, registered_delivery and validity onto the message
 * options and works out the expiry.
 */
#include "request.h"

#include <algorithm>
#include <charconv>
#include <set>

namespace smppgw {

namespace {

// Strips spaces, tabs, CR and LF from the ends only; inner blanks stay, so "1 2" later fails the
// digit check.
std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Digits only, the whole of `s`; false for empty or past `max`.
bool Number(std::string_view s, long long max, long long& out) {
  // Over 18 digits is refused before parsing, so from_chars never overflows long long. The end
  // check refuses trailing text such as "12a", and out >= 0 refuses the leading minus that
  // from_chars accepts.
  if (s.empty() || s.size() > 18) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= 0 &&
         out <= max;
}

const std::string* Find(const std::map<std::string, std::string>& f,
                        const char* name) {
  const auto it = f.find(name);
  return it == f.end() ? nullptr : &it->second;
}

}  // namespace

std::vector<std::string> Destinations(std::string_view to, std::string& error) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  std::size_t from = 0;
  // Using <= lets the piece after the last comma be read. An empty `to` or a trailing comma gives
  // an empty piece and the error below. Example: " 1, 2" gives "1", then "2", and from ends at 6.
  while (from <= to.size()) {
    const std::size_t comma = std::min(to.find(',', from), to.size());
    const std::string_view one = Trim(to.substr(from, comma - from));
    from = comma + 1;
    // An international number may start with +; an address is 20 octets
    // at most (21 with its terminating zero).
    const std::string_view digits = one.starts_with('+') ? one.substr(1) : one;
    if (one.empty()) {
      error = "to: an empty destination";
      return {};
    }
    if (digits.empty() || digits.size() > 20 ||
        !std::all_of(digits.begin(), digits.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      error = "to: \"" + std::string(one) + "\" is not a number";
      return {};
    }
    // Two parts of one request under one key would hide each other.
    if (!seen.insert(one).second) {
      error = "to: " + std::string(one) + " given twice";
      return {};
    }
    out.emplace_back(one);
  }
  return out;
}

std::string ReadRequest(const std::map<std::string, std::string>& fields,
                        const std::string& entry, int ttl_s,
                        TRequestFields& out) {
  for (const char* name : {"from", "to", "text"})
    if (Find(fields, name) == nullptr) return std::string(name) + ": missing";
  out.from = std::string(Trim(*Find(fields, "from")));
  if (out.from.empty()) return "from: empty";
  out.text = *Find(fields, "text");
  std::string error;
  out.destinations = Destinations(*Find(fields, "to"), error);
  if (!error.empty()) return error;
  // to is rebuilt from the trimmed destinations, so " 1, 2" is stored as "1,2".
  out.to.clear();
  for (const auto& d : out.destinations)
    out.to += (out.to.empty() ? "" : ",") + d;

  smpp::TMessageOptions& o = out.options;
  using E = smpp::TTextEncoding;
  static const std::map<std::string, E> encodings{{"auto", E::Auto},
                                                  {"gsm7", E::Gsm7},
                                                  {"latin1", E::Latin1},
                                                  {"ucs2", E::Ucs2}};
  using S = smpp::TSplit;
  static const std::map<std::string, S> splits{{"udh8", S::Udh8},
                                               {"udh16", S::Udh16},
                                               {"sar", S::Sar},
                                               {"payload", S::Payload}};
  if (const auto* v = Find(fields, "encoding")) {
    const auto it = encodings.find(*v);
    if (it == encodings.end())
      return "encoding: \"" + *v + "\" is not auto, gsm7, latin1 or ucs2";
    o.encoding = it->second;
  }
  if (const auto* v = Find(fields, "split")) {
    const auto it = splits.find(*v);
    if (it == splits.end())
      return "split: \"" + *v + "\" is not udh8, udh16, sar or payload";
    o.split = it->second;
  }
  o.registered_delivery = 1;
  if (const auto* v = Find(fields, "registered_delivery")) {
    long long n = 0;
    if (!Number(*v, 255, n))
      return "registered_delivery: \"" + *v + "\" is not 0..255";
    o.registered_delivery = static_cast<uint8_t>(n);
  }
  if (const auto* v = Find(fields, "validity")) {
    // SMPP time: 12 digits, tenths, quarter hours, and + - or R.
    const bool ok =
        v->empty() ||
        (v->size() == 16 &&
         std::all_of(v->begin(), v->begin() + 15,
                     [](char c) { return c >= '0' && c <= '9'; }) &&
         std::string_view("+-R").find(v->back()) != std::string_view::npos);
    // An empty validity is accepted and stored as it is; otherwise the first 15 characters must be
    // digits and the last one of + - R.
    if (!ok)
      return "validity: \"" + *v + "\" is not 16 characters of SMPP time";
    o.validity = *v;
  }
  // An explicit expires (Unix seconds, at most 2^40) wins over ttl_s. Without either, or when the
  // entry id does not start with a number, expires_ms stays 0.
  out.expires_ms = 0;
  if (const auto* v = Find(fields, "expires")) {
    long long s = 0;
    if (!Number(*v, 1LL << 40, s))
      return "expires: \"" + *v + "\" is not a Unix time in seconds";
    out.expires_ms = s * 1000;
  } else if (ttl_s > 0) {
    // The entry id starts with the time Redis wrote it, in ms.
    long long written = 0;
    // The text before the first '-' is parsed; with no '-', the whole id is tried. Example: entry
    // "1000-0" with ttl_s 30 gives 1000 + 30000 = 31000 ms.
    if (Number(std::string_view(entry).substr(0, entry.find('-')), 1LL << 50,
               written))
      out.expires_ms = written + ttl_s * 1000LL;
  }
  return {};
}

}  // namespace smppgw
