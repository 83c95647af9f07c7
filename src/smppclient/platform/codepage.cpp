/*
 * Converts between bytes of one process-wide code page and UTF-16LE using a pair of iconv
 * descriptors held by a single Converter. The converter opens CP1252 on first use, and
 * SetAnsiCodePage replaces it. Every public entry point takes one mutex before touching the
 * converter, because the descriptors carry shift state that each call resets. Bad input never
 * stops a conversion: an undefined byte becomes U+FFFD going in, and a character the page lacks
 * becomes '?' going out.
 */
#include "smppclient/platform/codepage.h"

#include <iconv.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace smpp {

// char16_t buffers are handed to iconv as UTF-16LE bytes, so on a big-endian host every unit would
// come out byte-swapped.
static_assert(std::endian::native == std::endian::little,
              "UTF-16LE is the native char16_t layout here");

namespace {

// The caller guarantees four readable bytes; memcpy avoids assuming the byte pointer is aligned
// for char16_t.
bool IsSurrogatePair(const char* utf16le) {
  char16_t c[2];
  std::memcpy(c, utf16le, sizeof c);
  return c[0] >= 0xD800 && c[0] <= 0xDBFF && c[1] >= 0xDC00 && c[1] <= 0xDFFF;
}

class Converter {
 public:
  ~Converter() { Close(); }

  // Both directions are opened before the old ones close, so an unknown name leaves the current
  // page working.
  void Set(const std::string& name) {
    iconv_t to = iconv_open("UTF-16LE", name.c_str());
    if (to == reinterpret_cast<iconv_t>(-1))
      throw std::invalid_argument("unknown code page: " + name);
    // No //TRANSLIT: a look-alike letter would read as another message.
    iconv_t from = iconv_open(name.c_str(), "UTF-16LE");
    if (from == reinterpret_cast<iconv_t>(-1)) {
      iconv_close(to);
      throw std::invalid_argument("unknown code page: " + name);
    }
    Close();
    to_utf16_ = to;
    from_utf16_ = from;
    name_ = name;
  }

  std::size_t ToUtf16(std::string_view text, char16_t* out, std::size_t cap) {
    Ensure();
    // Resets the shift state that a previous, possibly cut, conversion may have left.
    iconv(to_utf16_, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(text.data());
    std::size_t in_left = text.size();
    char* dst = reinterpret_cast<char*>(out);
    // Capacity is in units of two bytes: cap 10 gives 20 bytes.
    std::size_t out_left = cap * 2;
    while (in_left > 0 && out_left >= 2) {
      if (iconv(to_utf16_, &in, &in_left, &dst, &out_left) !=
          static_cast<std::size_t>(-1))
        break;
      // Full: iconv may also stop on a bad byte just as the output fills,
      // and then there is no room for the mark either.
      if (errno == E2BIG || out_left < 2) break;
      // An undefined or cut byte: mark it and go on with the next one.
      const char16_t replacement = 0xFFFD;
      std::memcpy(dst, &replacement, 2);
      dst += 2;
      out_left -= 2;
      ++in;
      --in_left;
    }
    // Bytes written become units: with cap 10 and 14 bytes left, (20 - 14) / 2 = 3.
    return (cap * 2 - out_left) / 2;
  }

  std::string FromUtf16(std::u16string_view text) {
    Ensure();
    iconv(from_utf16_, nullptr, nullptr, nullptr, nullptr);
    // Four bytes per unit plus four spare covers the widest output; for 3 units that is 16 bytes,
    // trimmed at the end.
    std::string result(text.size() * 4 + 4, '\0');
    char* in = reinterpret_cast<char*>(const_cast<char16_t*>(text.data()));
    std::size_t in_left = text.size() * 2;
    char* dst = result.data();
    std::size_t out_left = result.size();
    while (in_left >= 2) {
      if (iconv(from_utf16_, &in, &in_left, &dst, &out_left) !=
          static_cast<std::size_t>(-1))
        break;
      if (errno == E2BIG || out_left == 0) break;
      // One '?' for the character the page lacks, a surrogate pair too.
      *dst++ = '?';
      --out_left;
      // A high surrogate followed by a low one is skipped as a pair, so it yields a single '?'.
      const std::size_t units = in_left >= 4 && IsSurrogatePair(in) ? 2 : 1;
      in += 2 * units;
      in_left -= 2 * units;
    }
    result.resize(result.size() - out_left);
    return result;
  }

  std::string name() {
    Ensure();
    return name_;
  }

 private:
  void Ensure() {
    if (!to_utf16_) Set("CP1252");
  }
  void Close() {
    if (to_utf16_) iconv_close(to_utf16_);
    if (from_utf16_) iconv_close(from_utf16_);
    to_utf16_ = from_utf16_ = nullptr;
  }

  iconv_t to_utf16_ = nullptr;
  iconv_t from_utf16_ = nullptr;
  std::string name_;
};

std::mutex g_mutex;
Converter g_converter;

std::string IconvName(std::string_view name) {
  std::string n(name);
  std::transform(n.begin(), n.end(), n.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  // An all-digit name gets the CP prefix: "1251" becomes "CP1251", while "windows-1251" becomes
  // "WINDOWS-1251".
  if (!n.empty() && std::all_of(n.begin(), n.end(), [](unsigned char c) {
        return std::isdigit(c);
      }))
    return "CP" + n;
  return n;
}

}  // namespace

void SetAnsiCodePage(std::string_view name) {
  std::lock_guard lock(g_mutex);
  g_converter.Set(IconvName(name));
}

std::string AnsiCodePage() {
  std::lock_guard lock(g_mutex);
  return g_converter.name();
}

std::size_t AnsiToUtf16(std::string_view text, char16_t* out,
                        std::size_t capacity) {
  std::lock_guard lock(g_mutex);
  return g_converter.ToUtf16(text, out, capacity);
}

std::u16string AnsiToUtf16(std::string_view text) {
  // Allows one unit per input byte; output past that is cut off by the capacity.
  std::u16string result(text.size(), u'\0');
  result.resize(AnsiToUtf16(text, result.data(), result.size()));
  return result;
}

std::string Utf16ToAnsi(std::u16string_view text) {
  std::lock_guard lock(g_mutex);
  return g_converter.FromUtf16(text);
}

}  // namespace smpp
