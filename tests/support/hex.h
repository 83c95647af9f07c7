// Test bytes written by hand: two-digit hex octets; 'quoted' runs of ASCII
// for the readable parts of a PDU; a run of hex followed by *N stands N times
// ("0416*3" is 04 16 04 16 04 16); blanks and '|' only separate. Plain C++,
// so that tests without Qt can use it too.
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
  // Where the hex run just read starts in `out`; npos after anything else.
  std::size_t run = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == ' ' || c == '\n' || c == '\t' || c == '|') {
      run = std::string_view::npos;
      ++i;
    } else if (c == '\'') {
      const std::size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos)
        throw std::invalid_argument("unclosed quote in test bytes");
      out.insert(out.end(), text.begin() + i + 1, text.begin() + close);
      run = std::string_view::npos;
      i = close + 1;
    } else if (c == '*') {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      if (run == std::string_view::npos || end == i + 1)
        throw std::invalid_argument("* without hex before or count after");
      const std::size_t times =
          std::stoul(std::string(text.substr(i + 1, end - i - 1)));
      const std::vector<uint8_t> group(out.begin() + run, out.end());
      out.resize(run);
      for (std::size_t k = 0; k < times; ++k)
        out.insert(out.end(), group.begin(), group.end());
      run = std::string_view::npos;
      i = end;
    } else {
      if (i + 1 >= text.size())
        throw std::invalid_argument("odd hex in test bytes");
      if (run == std::string_view::npos) run = out.size();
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
std::span<const uint8_t> Span(const Chars& chars) {
  return {reinterpret_cast<const uint8_t*>(chars.data()),
          static_cast<std::size_t>(chars.size())};
}

}  // namespace smpp::test
