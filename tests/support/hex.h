// Test bytes written by hand: two-digit hex octets, separated by blanks or
// '|' between field groups, and 'quoted' runs of ASCII for the readable parts
// of a PDU. Plain C++, so that tests without Qt can use it too.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace smpp::test {

// Throws on anything else, so that a mistyped vector fails loudly instead of
// shifting every octet after it.
inline std::vector<uint8_t> Bytes(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::invalid_argument("bad hex digit in test bytes");
  };
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == ' ' || c == '\n' || c == '\t' || c == '|') {
      ++i;
    } else if (c == '\'') {
      const std::size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos)
        throw std::invalid_argument("unclosed quote in test bytes");
      out.insert(out.end(), text.begin() + i + 1, text.begin() + close);
      i = close + 1;
    } else {
      if (i + 1 >= text.size())
        throw std::invalid_argument("odd hex in test bytes");
      out.push_back(static_cast<uint8_t>(digit(c) * 16 + digit(text[i + 1])));
      i += 2;
    }
  }
  return out;
}

// "00 0a ff" for failure messages and comparisons.
inline std::string ToHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The octets of a QByteArray or std::string, for the plain C++ readers. The
// span lives as long as `chars` is left alone.
template <typename Chars>
std::span<const uint8_t> Octets(const Chars& chars) {
  return {reinterpret_cast<const uint8_t*>(chars.data()),
          static_cast<std::size_t>(chars.size())};
}

}  // namespace smpp::test
