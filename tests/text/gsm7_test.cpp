// The GSM 03.38 alphabet and septet packing against 3GPP 23.038: the
// default table as printed there, the extension table, and packed octets
// worked out by hand from section 6.1.2.1.
#include "smppclient/pdu/gsm7.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text_vectors.h"

namespace smpp {
namespace {

using test::Bytes;

// 23.038 section 6.2.1 read row by row, septets 0x00..0x7F; 0x1B (the
// escape) stands as '~' here and is skipped.
const std::u16string kTable =
    u"@\u00A3$\u00A5\u00E8\u00E9\u00F9\u00EC\u00F2\u00C7\n\u00D8\u00F8\r"
    u"\u00C5\u00E5\u0394_\u03A6\u0393\u039B\u03A9\u03A0\u03A8\u03A3\u0398"
    u"\u039E~\u00C6\u00E6\u00DF\u00C9 !\"#\u00A4%&'()*+,-./0123456789:;<=>?"
    u"\u00A1ABCDEFGHIJKLMNOPQRSTUVWXYZ\u00C4\u00D6\u00D1\u00DC\u00A7"
    u"\u00BFabcdefghijklmnopqrstuvwxyz\u00E4\u00F6\u00F1\u00FC\u00E0";

// Every septet except the escape must decode to the character at its place in kTable and encode
// back to that same single septet.
TEST(Gsm7, DefaultTableBothWays) {
  // The septet is used as an index into kTable, so a character missing from or added to the string
  // would shift every later check.
  ASSERT_EQ(kTable.size(), 128u);
  for (uint8_t septet = 0; septet < 128; ++septet) {
    // A lone escape decodes as a space, and the '~' at its place encodes as an escape pair, so
    // neither direction could match here.
    if (septet == GSM7_ESCAPE) continue;
    SCOPED_TRACE(septet);
    std::u16string decoded;
    DecodeGsm7(std::vector<uint8_t>{septet}, decoded);
    EXPECT_EQ(decoded, kTable.substr(septet, 1));
    // Two slots because Gsm7Code writes up to two septets and returns how many it wrote.
    uint8_t code[2] = {};
    EXPECT_EQ(Gsm7Code(kTable[septet], code), 1);
    EXPECT_EQ(code[0], septet);
  }
}

TEST(Gsm7, ExtensionTableBothWays) {
  struct Row {
    char16_t c;
    uint8_t septet;
  };
  // 23.038 section 6.2.1.1.
  const Row rows[] = {{u'\f', 0x0A},    {u'^', 0x14},  {u'{', 0x28},
                      {u'}', 0x29},     {u'\\', 0x2F}, {u'[', 0x3C},
                      {u'~', 0x3D},     {u']', 0x3E},  {u'|', 0x40},
                      {u'\u20AC', 0x65}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.septet);
    uint8_t code[2] = {};
    // ASSERT rather than EXPECT, since code[1] means nothing unless a pair was written.
    ASSERT_EQ(Gsm7Code(r.c, code), 2);
    EXPECT_EQ(code[0], 0x1B);
    EXPECT_EQ(code[1], r.septet);
    std::u16string decoded;
    DecodeGsm7(std::vector<uint8_t>{0x1B, r.septet}, decoded);
    EXPECT_EQ(decoded, std::u16string(1, r.c));
  }
}

TEST(Gsm7, LengthCountsEscapePairsTwiceAndFindsWhatHasNoCode) {
  struct Row {
    const char* name;
    std::u16string text;
    std::size_t septets;  // GSM7_NONE: refused
    std::size_t bad = 0;
  };
  const Row rows[] = {
      {"empty", u"", 0},
      {"plain", u"Hello", 5},
      {"escape pairs", u"{\u20AC}", 6},
      {"small c cedilla", u"ab\u00E7", GSM7_NONE, 2},
      {"grave accent", u"`", GSM7_NONE, 0},
      {"greek small alpha", u"x\u03B1", GSM7_NONE, 1},
      {"no-break space", u"\u00A0", GSM7_NONE, 0},
      {"surrogate pair", u"a\U0001F600", GSM7_NONE, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // 99 is not a valid index in any row, so the check below fails if Gsm7Length did not write the
    // index on refusal.
    std::size_t bad = 99;
    EXPECT_EQ(Gsm7Length(r.text, &bad), r.septets);
    if (r.septets == GSM7_NONE) {
      EXPECT_EQ(bad, r.bad);
    }
  }
}

// EncodeGsm7 writes one septet per octet and returns GSM7_NONE, not a partial count, whenever the
// whole text does not fit.
TEST(Gsm7, EncodeStopsAtTheEndOfItsBuffer) {
  // The 0xEE filler shows what was not overwritten.
  std::vector<uint8_t> out(3, 0xEE);
  // The escape pair would be the 3rd and 4th septet.
  EXPECT_EQ(EncodeGsm7(u"ab\u20AC", std::span(out).first(3)), GSM7_NONE);
  EXPECT_EQ(EncodeGsm7(u"abc", std::span(out).first(2)), GSM7_NONE);
  EXPECT_EQ(EncodeGsm7(u"ab\u20AC", std::span(out).first(0)), GSM7_NONE);
  out.resize(4);
  // With exactly 4 octets it fits: 'a', 'b', then the escape and 0x65 for the euro sign.
  EXPECT_EQ(EncodeGsm7(u"ab\u20AC", out), 4u);
  EXPECT_EQ(out, Bytes("61 62 1B 65"));
}

// An escape before a code missing from the extension table yields the default character, an escape
// with nothing usable after it yields a space, and a set top bit yields U+FFFD.
TEST(Gsm7, DecodeOddSeptets) {
  struct Row {
    const char* name;
    const char* septets;
    std::u16string text;
  };
  const Row rows[] = {
      {"escape before a code the extension lacks", "1B 41", u"A"},
      {"escape at the end", "41 1B", u"A "},
      {"two escapes", "1B 1B 41", u" A"},
      {"octet with the top bit", "41 C1", u"A\uFFFD"},
      {"escape before an octet with the top bit", "1B C1", u" \uFFFD"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::u16string text;
    DecodeGsm7(Bytes(r.septets), text);
    EXPECT_EQ(text, r.text);
  }
}

// Worked by hand: septet k takes bits fill + 7k .. fill + 7k + 6, least
// significant first.
struct PackRow {
  const char* name;
  const char* septets;
  int fill;
  const char* packed;
  const char* unpacked;   // "" when the same as septets
  std::size_t added = 0;  // CRs packing adds after a CR on a boundary
};
// Worked "one fill bit after a header": bit 0 is fill, 'h' 0x68 takes bits 1..7, giving 0x68<<1 =
// 0xD0, then 'i' 0x69 takes bits 8..14, giving 0x69. With 7 septets (49 bits in 7 octets), the
// spare 7 bits hold CR 0x0D<<1 = 0x1A, so unpacking reads no trailing '@'.
const PackRow kPackRows[] = {
    {"hellohello", "68 65 6C 6C 6F 68 65 6C 6C 6F", 0,
     "E8 32 9B FD 46 97 D9 EC 37", ""},
    {"7 septets: CR in the 7 spare bits", "31 32 33 34 35 36 37", 0,
     "31 D9 8C 56 B3 DD 1A", ""},
    {"8 septets fill 7 octets exactly", "31 32 33 34 35 36 37 38", 0,
     "31 D9 8C 56 B3 DD 70", ""},
    {"one fill bit after a header", "68 69", 1, "D0 69", ""},
    {"fill bit and CR padding", "61 61 61 61 61 61 68 69", 1,
     "C2 E1 70 38 1C 46 A7 1B", ""},
    {"one septet", "41", 0, "41", ""},
    {"nothing", "", 0, "", ""},
    // A CR that ends on an octet boundary would read as padding: one more
    // CR goes after it, with a 0 bit of padding (23.038 6.1.2.1.1).
    {"CR ending on the boundary: one more CR", "31 32 33 34 35 36 37 0D", 0,
     "31 D9 8C 56 B3 DD 1A 0D", "", 1},
    {"CR on the boundary after a fill bit", "61 61 61 61 61 61 61 61 0D", 1,
     "C2 E1 70 38 1C 0E 87 1B 0D", "", 1},
    {"a lone CR after a fill bit", "0D", 1, "1A 0D", "", 1},
    {"CR before the padding CR", "31 32 33 34 35 36 0D", 0,
     "31 D9 8C 56 B3 35 1A", ""},
    {"two CRs, the first on the boundary", "31 32 33 34 35 36 37 0D 0D", 0,
     "31 D9 8C 56 B3 DD 1A 8D 06", "", 1},
    {"seven CRs from the boundary: one added, then the padding",
     "31 32 33 34 35 36 37 0D 0D 0D 0D 0D 0D 0D", 0,
     "31 D9 8C 56 B3 DD 1A 8D 46 A3 D1 68 34 1A", "", 1},
    {"eight CRs from the boundary: the added CR needs another",
     "31 32 33 34 35 36 37 0D 0D 0D 0D 0D 0D 0D 0D", 0,
     "31 D9 8C 56 B3 DD 1A 8D 46 A3 D1 68 34 1A 0D", "", 2},
};

TEST(Gsm7, PackAndUnpack) {
  for (const PackRow& r : kPackRows) {
    SCOPED_TRACE(r.name);
    const std::vector<uint8_t> septets = Bytes(r.septets);
    const std::vector<uint8_t> packed = Bytes(r.packed);
    // added counts the CRs that packing inserts, so PackedLength must be given them to match the
    // packed size.
    ASSERT_EQ(PackedLength(septets.size() + r.added, r.fill), packed.size());
    // One spare 0xEE octet past the result catches a write beyond the returned length.
    std::vector<uint8_t> out(packed.size() + 1, 0xEE);
    EXPECT_EQ(PackSeptets(septets, out, r.fill), packed.size());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end() - 1), packed);
    EXPECT_EQ(out.back(), 0xEE);
    // A buffer one octet short must give 0; the empty row is skipped because packed.size() - 1
    // would wrap around.
    if (!packed.empty()) {
      EXPECT_EQ(
          PackSeptets(septets, std::span(out).first(packed.size() - 1), r.fill),
          0u);
    }

    // packed * 8 / 7 + 1 is at least the most septets the octets can hold. Getting back the
    // original septets shows that unpacking drops both the padding CR and any CR that packing
    // added.
    std::vector<uint8_t> back(packed.size() * 8 / 7 + 1, 0xEE);
    back.resize(UnpackSeptets(packed, back, r.fill));
    EXPECT_EQ(back, septets);
  }
}

TEST(Gsm7, UnpackKeepsATrailingAtSign) {
  // 8 septets, the last '@' (0), filling 7 octets: not padding.
  std::vector<uint8_t> out(8);
  // 56 bits hold exactly 8 septets with no spare bits, so the final 0 septet is data and must be
  // kept.
  ASSERT_EQ(UnpackSeptets(Bytes("31 D9 8C 56 B3 DD 00"), out), 8u);
  EXPECT_EQ(out, Bytes("31 32 33 34 35 36 37 00"));
}

}  // namespace
}  // namespace smpp
