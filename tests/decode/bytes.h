// Test input written by hand: two-digit hex octets separated by blanks, and
// 'quoted' runs of ASCII for the readable parts of a PDU.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

inline std::vector<uint8_t> Bytes(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::invalid_argument("bad hex digit in test bytes");
  };
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ' || text[i] == '\n') {
      ++i;
    } else if (text[i] == '\'') {
      const std::size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos)
        throw std::invalid_argument("unclosed quote in test bytes");
      out.insert(out.end(), text.begin() + i + 1, text.begin() + close);
      i = close + 1;
    } else {
      if (i + 1 >= text.size())
        throw std::invalid_argument("odd hex in test bytes");
      out.push_back(
          static_cast<uint8_t>(digit(text[i]) * 16 + digit(text[i + 1])));
      i += 2;
    }
  }
  return out;
}
