/*
 * Converts between QString and octets for data_coding 0, 1, 3 and 8, and splits encoded octets
 * into parts without cutting a character. Coding 0 maps each character to one unpacked GSM 7-bit
 * octet, or to an escape plus code from the extension table; 1 and 3 map to one octet each; 8
 * writes UTF-16 code units high octet first. Encoding fails on a character the coding cannot hold,
 * while decoding puts U+FFFD in place of octets it cannot map. SplitEncoded relies on
 * CharacterStarts to know where a cut may fall.
 */
#include "smsc_text.h"

#include <algorithm>
#include <array>

namespace smscsim {

namespace {

constexpr uint8_t GSM_ESCAPE = 0x1B;
constexpr char16_t REPLACEMENT = 0xFFFD;

// GSM 03.38 default alphabet; 0x1B is the escape to the extension table.
// The simulator keeps its own table rather than the client's, so a wrong
// entry on either side shows up in the tests that pass text between them.
constexpr std::array<char16_t, 128> GSM_BASIC = {
    u'@',      u'\u00A3', u'$',      u'\u00A5', u'\u00E8', u'\u00E9', u'\u00F9',
    u'\u00EC', u'\u00F2', u'\u00C7', u'\n',     u'\u00D8', u'\u00F8', u'\r',
    u'\u00C5', u'\u00E5', u'\u0394', u'_',      u'\u03A6', u'\u0393', u'\u039B',
    u'\u03A9', u'\u03A0', u'\u03A8', u'\u03A3', u'\u0398', u'\u039E', 0xFFFF,
    u'\u00C6', u'\u00E6', u'\u00DF', u'\u00C9', u' ',      u'!',      u'"',
    u'#',      u'\u00A4', u'%',      u'&',      u'\'',     u'(',      u')',
    u'*',      u'+',      u',',      u'-',      u'.',      u'/',      u'0',
    u'1',      u'2',      u'3',      u'4',      u'5',      u'6',      u'7',
    u'8',      u'9',      u':',      u';',      u'<',      u'=',      u'>',
    u'?',      u'\u00A1', u'A',      u'B',      u'C',      u'D',      u'E',
    u'F',      u'G',      u'H',      u'I',      u'J',      u'K',      u'L',
    u'M',      u'N',      u'O',      u'P',      u'Q',      u'R',      u'S',
    u'T',      u'U',      u'V',      u'W',      u'X',      u'Y',      u'Z',
    u'\u00C4', u'\u00D6', u'\u00D1', u'\u00DC', u'\u00A7', u'\u00BF', u'a',
    u'b',      u'c',      u'd',      u'e',      u'f',      u'g',      u'h',
    u'i',      u'j',      u'k',      u'l',      u'm',      u'n',      u'o',
    u'p',      u'q',      u'r',      u's',      u't',      u'u',      u'v',
    u'w',      u'x',      u'y',      u'z',      u'\u00E4', u'\u00F6', u'\u00F1',
    u'\u00FC', u'\u00E0',
};

struct TExtension {
  uint8_t code;
  char16_t ch;
};
constexpr std::array<TExtension, 10> GSM_EXTENSION = {{
    {0x0A, u'\f'},
    {0x14, u'^'},
    {0x28, u'{'},
    {0x29, u'}'},
    {0x2F, u'\\'},
    {0x3C, u'['},
    {0x3D, u'~'},
    {0x3E, u']'},
    {0x40, u'|'},
    {0x65, u'\u20AC'},
}};

bool EncodeGsm(const QString& text, QByteArray& out) {
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    const auto basic = std::find(GSM_BASIC.begin(), GSM_BASIC.end(), u);
    // The 0xFFFF entry sits at index 0x1B, and excluding that index keeps a U+FFFF character from
    // encoding as the escape octet. Characters missing from the basic table go through the
    // extension table, so { becomes 1B 28, and one unmappable character fails the whole text.
    if (basic != GSM_BASIC.end() && basic - GSM_BASIC.begin() != GSM_ESCAPE) {
      out += static_cast<char>(basic - GSM_BASIC.begin());
      continue;
    }
    const auto ext =
        std::find_if(GSM_EXTENSION.begin(), GSM_EXTENSION.end(),
                     [u](const TExtension& e) { return e.ch == u; });
    if (ext == GSM_EXTENSION.end()) return false;
    out += static_cast<char>(GSM_ESCAPE);
    out += static_cast<char>(ext->code);
  }
  return true;
}

QString DecodeGsm(std::string_view octets) {
  QString text;
  for (std::size_t i = 0; i < octets.size(); ++i) {
    const auto o = static_cast<uint8_t>(octets[i]);
    // The table covers 7-bit octets only; anything from 0x80 up becomes U+FFFD.
    if (o >= 0x80) {
      text += QChar(REPLACEMENT);
    } else if (o != GSM_ESCAPE) {
      text += QChar(GSM_BASIC[o]);
    } else if (++i < octets.size()) {
      const auto code = static_cast<uint8_t>(octets[i]);
      const auto ext =
          std::find_if(GSM_EXTENSION.begin(), GSM_EXTENSION.end(),
                       [code](const TExtension& e) { return e.code == code; });
      text += QChar(ext != GSM_EXTENSION.end() ? ext->ch : REPLACEMENT);
    }
  }
  return text;
}

// Offsets where a piece may start: the first octet of each character.
std::vector<int> CharacterStarts(const QByteArray& octets, uint8_t dataCoding) {
  std::vector<int> starts;
  const int n = static_cast<int>(octets.size());
  for (int i = 0; i < n;) {
    starts.push_back(i);
    int width = 1;
    // A character is 2 octets for a GSM escape pair and 2 for a UCS-2 unit, or 4 when the high
    // octet 0xD8..0xDB opens a surrogate pair, and 1 otherwise. UCS-2 octets 00 41 D8 3D DE 00
    // give starts 0 and 2.
    if (dataCoding == 0 && static_cast<uint8_t>(octets[i]) == GSM_ESCAPE) {
      width = 2;
    } else if (dataCoding == 8) {
      const auto high = static_cast<uint8_t>(octets[i]);
      width = high >= 0xD8 && high <= 0xDB ? 4 : 2;  // a surrogate pair
    }
    i += width;
  }
  return starts;
}

}  // namespace

bool EncodeText(const QString& text, uint8_t dataCoding, QByteArray& out) {
  // On false, out holds the octets of the characters before the one that failed.
  out.clear();
  switch (dataCoding) {
    case 0:
      return EncodeGsm(text, out);
    case 1:
    case 3: {
      const char16_t limit = dataCoding == 1 ? 0x7F : 0xFF;
      for (const QChar c : text) {
        if (c.unicode() > limit) return false;
        out += static_cast<char>(c.unicode());
      }
      return true;
    }
    case 8:
      // A surrogate pair goes out as its two units.
      for (const QChar c : text) {
        out += static_cast<char>(c.unicode() >> 8);
        out += static_cast<char>(c.unicode() & 0xFF);
      }
      return true;
    default:
      return false;
  }
}

QString DecodeText(std::string_view octets, uint8_t dataCoding) {
  switch (dataCoding) {
    case 0:
      return DecodeGsm(octets);
    case 1: {
      QString text;
      for (const char o : octets)
        text +=
            QChar(static_cast<uint8_t>(o) < 0x80 ? char16_t(o) : REPLACEMENT);
      return text;
    }
    case 8: {
      QString text;
      for (std::size_t i = 0; i + 1 < octets.size(); i += 2)
        text +=
            QChar(static_cast<char16_t>(static_cast<uint8_t>(octets[i]) << 8 |
                                        static_cast<uint8_t>(octets[i + 1])));
      // A trailing odd octet cannot form a unit and adds one U+FFFD.
      if (octets.size() % 2) text += QChar(REPLACEMENT);
      return text;
    }
    default:
      // Every other coding, including 3 (Latin-1), is read as Latin-1.
      return QString::fromLatin1(octets.data(),
                                 static_cast<qsizetype>(octets.size()));
  }
}

std::vector<QByteArray> SplitEncoded(const QByteArray& octets,
                                     uint8_t dataCoding, int parts,
                                     int maxPart) {
  // Returns no pieces when any piece would be empty or longer than maxPart, or when a cut before
  // the last piece reaches the end.
  if (parts < 1) return {};
  const std::vector<int> starts = CharacterStarts(octets, dataCoding);
  const int total = static_cast<int>(octets.size());
  std::vector<QByteArray> pieces;
  int from = 0;
  for (int i = 1; i <= parts; ++i) {
    int to = total;
    if (i < parts) {
      // The last character start at or before an even share.
      const int target =
          static_cast<int>(static_cast<int64_t>(total) * i / parts);
      // The share is computed in 64 bits so that total * i cannot overflow int. With total 10 and
      // parts 3 the targets are 3 and 6; for UCS-2 starts 0, 2, 4, 6, 8 the cuts fall at 2 and 6,
      // giving pieces of 2, 4 and 4 octets.
      auto it = std::upper_bound(starts.begin(), starts.end(), target);
      to = it == starts.begin() ? 0 : *std::prev(it);
      // A wide character at the share: cut after it instead.
      if (to <= from) {
        // This happens when a character wider than the share starts at `from`; the next start
        // after it, or the end, becomes the cut.
        it = std::upper_bound(starts.begin(), starts.end(), from);
        to = it == starts.end() ? total : *it;
      }
      // A non-final cut at the end would leave the later pieces empty.
      if (to >= total) return {};
    }
    if (to <= from || to - from > maxPart) return {};
    pieces.push_back(octets.mid(from, to - from));
    from = to;
  }
  return pieces;
}

}  // namespace smscsim
