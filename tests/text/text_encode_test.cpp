// Outgoing text: the plan (encoding, data_coding, where parts are cut,
// what is refused) and each part's submit_sm against octets written by hand
// in text_vectors.h.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smppclient/pdu/gsm7.h"
#include "smppclient/pdu/text.h"
#include "text_vectors.h"

namespace smpp {
namespace {

using test::Bytes;
using test::Repeat;
using test::ToHex;
using E = TTextEncoding;
using S = TSplit;

// Each vector is one part of a planned message. The plan must give the row's part count, and
// SubmitSmPartLength must equal the hand-written length, because callers size the buffer from it
// before EncodeSubmitSmPart writes. A single-part GSM row of five characters shows the sum: 40
// fixed octets with the shared fields, then the sm_length octet and five octets of text, 46 in
// all, the 0x2E in its header.
TEST(SubmitText, PartsMatchHandWrittenOctets) {
  for (const test::TSubmitVector& v : test::SubmitVectors()) {
    SCOPED_TRACE(v.name);
    TTextPlan plan;
    ASSERT_EQ(PlanText(v.text, v.options, plan), TTextError::None);
    ASSERT_EQ(plan.parts, v.parts);
    const std::vector<uint8_t> expected = Bytes(v.octets);
    ASSERT_EQ(SubmitSmPartLength(*v.fields, plan, v.part), expected.size());

    // Exactly the room it needs, then a guard octet that must stay.
    std::vector<uint8_t> out(expected.size() + 1, 0xEE);
    // Sequence number 7 matches the 00000007 that every hand-written header carries. The row's
    // reference feeds the concatenation header or the SAR TLVs of split rows.
    const std::size_t n = EncodeSubmitSmPart(out, *v.fields, v.text, plan,
                                             v.part, v.reference, 7);
    ASSERT_EQ(n, expected.size());
    // Compared as hex text, so a failing row prints the octets.
    EXPECT_EQ(ToHex(std::span(out).first(n)), ToHex(expected));
    EXPECT_EQ(out.back(), 0xEE);

    // One octet short: refused, nothing written past the span.
    std::fill(out.begin(), out.end(), 0xEE);
    // n is never 0 here, since every vector has a header, so n - 1 is a valid span. A result of 0
    // means the part was refused as not fitting.
    EXPECT_EQ(EncodeSubmitSmPart(std::span(out).first(n - 1), *v.fields, v.text,
                                 plan, v.part, v.reference, 7),
              0u);
    // out[n - 1] lies just past the shortened span, so it must keep its guard value.
    EXPECT_EQ(out[n - 1], 0xEE);
  }
}

// One row of PlanText expectations. data_coding and units are checked only when error is None, and
// bad_index only when it is Unencodable.
struct PlanRow {
  const char* name;
  std::u16string text;
  TTextOptions options;
  TTextError error = TTextError::None;
  uint8_t data_coding = 0;
  std::vector<uint32_t> units = {};  // per part; its size is the count
  // Offset, in UTF-16 units, of the first unit the chosen encoding cannot carry.
  std::size_t bad_index = 0;
};

// Cut points follow from 140 octets of user data. A 6-octet 8-bit concatenation header takes 7 of
// the 160 septets, leaving 153; the 7-octet 16-bit one takes 8, leaving 152. Latin-1 and octets
// keep 134 or 133, and UCS-2 keeps 67 or 66 units. 81 euro signs need 162 septets: 76 fill 152,
// and a 77th would reach 154, so part 2 holds five pairs, 10 septets. Packed units include the
// added CR: 1234567 and CR fill 7 octets exactly, so 9 are counted.
const PlanRow kPlanRows[] = {
    // Where a text stops fitting one message, and what each part then holds.
    {"160 septets: one part", Repeat(u"a", 160), {}, {}, 0x00, {160}},
    {"161 septets: two", Repeat(u"a", 161), {}, {}, 0x00, {153, 8}},
    {"escape pairs count two", Repeat(u"\u20AC", 80), {}, {}, 0x00, {160}},
    {"an escape pair is not cut",
     Repeat(u"\u20AC", 81),
     {},
     {},
     0x00,
     {152, 10}},
    {"140 latin-1 octets: one part",
     Repeat(u"\u00E9", 140),
     {.encoding = E::Latin1},
     {},
     0x03,
     {140}},
    {"141 latin-1 octets: two",
     Repeat(u"\u00E9", 141),
     {.encoding = E::Latin1},
     {},
     0x03,
     {134, 7}},
    {"70 ucs-2 units: one part", Repeat(u"\u0416", 70), {}, {}, 0x08, {70}},
    {"71 ucs-2 units: two", Repeat(u"\u0416", 71), {}, {}, 0x08, {67, 4}},
    {"16-bit reference, gsm",
     Repeat(u"a", 161),
     {.split = S::Udh16},
     {},
     0x00,
     {152, 9}},
    {"16-bit reference, octets",
     Repeat(u"\x01", 141),
     {.encoding = E::Octets, .split = S::Udh16},
     {},
     0x04,
     {133, 8}},
    {"sar cuts as the 16-bit reference",
     Repeat(u"\u0416", 71),
     {.split = S::Sar},
     {},
     0x08,
     {66, 5}},
    {"payload never cuts",
     Repeat(u"a", 1000),
     {.split = S::Payload},
     {},
     0x00,
     {1000}},
    {"255 parts",
     Repeat(u"a", 255 * 153),
     {},
     {},
     0x00,
     std::vector<uint32_t>(255, 153)},
    {"empty text is one empty part", u"", {}, {}, 0x00, {0}},
    // data_coding by encoding and flash.
    {"auto takes ucs-2 for one character", u"abc\u00E7", {}, {}, 0x08, {4}},
    {"flash gsm", u"a", {.flash = true}, {}, 0x10, {1}},
    {"flash auto ucs-2", u"\u0416", {.flash = true}, {}, 0x18, {1}},
    {"flash octets",
     u"a",
     {.encoding = E::Octets, .flash = true},
     {},
     0x14,
     {1}},
    {"packed only matters for gsm",
     u"\u0416",
     {.gsm7_packed = true},
     {},
     0x08,
     {1}},
    // Packed, a final CR that ends on an octet boundary takes one more
    // septet, a CR (23.038 6.1.2.1.1); a part keeps room for it.
    {"packed: a CR on the boundary after 152 septets starts part 2",
     Repeat(u"a", 152) + u"\r" + Repeat(u"a", 10),
     {.gsm7_packed = true},
     {},
     0x00,
     {152, 11}},
    {"packed: 160 septets ending in CR no longer fit one message",
     Repeat(u"a", 159) + u"\r",
     {.gsm7_packed = true},
     {},
     0x00,
     {153, 7}},
    {"packed: the CR added to a whole message counts",
     u"1234567\r",
     {.gsm7_packed = true},
     {},
     0x00,
     {9}},
    {"packed, 16-bit reference: the boundary is after 152",
     Repeat(u"a", 151) + u"\r" + Repeat(u"a", 9),
     {.split = S::Udh16, .gsm7_packed = true},
     {},
     0x00,
     {151, 10}},
    {"packed payload",
     u"1234567\r",
     {.split = S::Payload, .gsm7_packed = true},
     {},
     0x00,
     {9}},
    {"unpacked: no CR added", Repeat(u"a", 159) + u"\r", {}, {}, 0x00, {160}},
    // Refusals.
    {"256 parts", Repeat(u"a", 255 * 153 + 1), {}, TTextError::TooManyParts},
    {"gsm without a code",
     u"abc\u00E7",
     {.encoding = E::Gsm7},
     TTextError::Unencodable,
     0,
     {},
     3},
    {"latin-1 without the euro sign",
     u"1\u20AC",
     {.encoding = E::Latin1},
     TTextError::Unencodable,
     0,
     {},
     1},
    {"octets over 0xFF",
     u"\u0100",
     {.encoding = E::Octets},
     TTextError::Unencodable,
     0,
     {},
     0},
    {"ucs-2 lone high surrogate at the end",
     std::u16string{u'a', u'b', 0xD83D},
     {.encoding = E::Ucs2},
     TTextError::Unencodable,
     0,
     {},
     2},
    {"auto lone low surrogate",
     std::u16string{u'a', 0xDE00, u'b'},
     {},
     TTextError::Unencodable,
     0,
     {},
     1},
    {"unencodable found past 255 parts",
     Repeat(u"a", 256 * 153) + u"\u00E7",
     {.encoding = E::Gsm7},
     TTextError::Unencodable,
     0,
     {},
     256 * 153},
    {"flash latin-1",
     u"a",
     {.encoding = E::Latin1, .flash = true},
     TTextError::NoFlashClass},
    {"payload over 65535 octets",
     Repeat(u"\u0416", 32768),
     {.split = S::Payload},
     TTextError::TooLong},
};

TEST(PlanText, EncodingDataCodingAndCuts) {
  for (const PlanRow& r : kPlanRows) {
    SCOPED_TRACE(r.name);
    TTextPlan plan;
    // On a mismatch, PlanText runs again only to print the name of the error it gave.
    ASSERT_EQ(PlanText(r.text, r.options, plan), r.error)
        << TextErrorName(PlanText(r.text, r.options, plan));
    if (r.error == TTextError::Unencodable) {
      EXPECT_EQ(plan.bad_index, r.bad_index);
    }
    // A refused plan has no further fields to check.
    if (r.error != TTextError::None) continue;
    EXPECT_EQ(plan.data_coding, r.data_coding);
    ASSERT_EQ(plan.parts, static_cast<int>(r.units.size()));
    // A plan is marked concatenated exactly when it has more than one part.
    EXPECT_EQ(plan.concatenated, plan.parts > 1);
    // start holds parts + 1 offsets into the text, and part i covers start[i] up to start[i + 1].
    EXPECT_EQ(plan.start[0], 0u);
    EXPECT_EQ(plan.start[plan.parts], r.text.size());
    for (int i = 0; i < plan.parts; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(plan.units[i], r.units[i]);
      // Starts must rise strictly. The one exception is the empty text, whose single part runs
      // from 0 to 0; the added 1 lets that through.
      EXPECT_LT(plan.start[i], plan.start[i + 1] + (r.text.empty() ? 1 : 0));
    }
  }
}

// 306 septets, packed, split into two parts of 153. The first part's user data must fill the 140
// octets exactly and unpack back to the same characters.
TEST(PlanText, PackedPartsFill140Octets) {
  TTextPlan plan;
  const std::u16string text = Repeat(u"a", 153 * 2);
  ASSERT_EQ(PlanText(text, {.gsm7_packed = true}, plan), TTextError::None);
  ASSERT_EQ(plan.parts, 2);
  EXPECT_EQ(UserDataLength(plan, 0), 140u);  // 6 + (1 + 153 * 7) / 8
  std::vector<uint8_t> ud(140);
  // Part 0 with reference 1; the returned count is the number of octets written into ud.
  ASSERT_EQ(EncodeUserData(text, plan, 0, 1, ud), 140u);
  std::vector<uint8_t> septets(160);
  // Skips the 6-octet header, and the 1 matches the fill bit that follows it. The vector is
  // trimmed to the septet count UnpackSeptets returns. 0x61 is 'a' in the GSM default table.
  septets.resize(UnpackSeptets(std::span(ud).subspan(6), septets, 1));
  EXPECT_EQ(septets, std::vector<uint8_t>(153, 0x61));
}

// Each row breaks one limit while the other fields stay at their defaults. The encoder must return
// 0 for every row, even with a buffer of the largest size, so room is never the reason.
TEST(SubmitText, RefusesFieldsItCannotCarry) {
  const std::u16string text = u"Hi";
  TTextPlan plan;
  ASSERT_EQ(PlanText(text, {}, plan), TTextError::None);
  struct Row {
    const char* name;
    TSubmitText fields;
    int part = 0;
  };
  // 21 characters, one over the 20 an address may hold here.
  const std::string long_address(21, '1');
  const Row rows[] = {
      {"source over 20", {.source_addr = long_address}},
      {"destination over 20", {.destination_addr = long_address}},
      {"service_type over 5", {.service_type = "ABCDEF"}},
      {"validity of 15", {.validity_period = "000001000000000"}},
      {"validity without its sign", {.validity_period = "0000010000000001"}},
      {"validity with a letter", {.validity_period = "00000100000000AR"}},
      {"part past the plan", {}, 1},
      {"negative part", {}, -1},
  };
  std::vector<uint8_t> out(SUBMIT_TEXT_PART_MAX);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(EncodeSubmitSmPart(out, r.fields, text, plan, r.part, 1, 7), 0u);
  }
}

// Every field is at its longest, so the larger of the two encodings must reach
// SUBMIT_TEXT_PART_MAX exactly. The SAR row is the longer one: its 152 septets and three TLVs of
// 6, 5 and 5 octets come to 8 octets more than 160 septets.
TEST(SubmitText, LongestPartFitsTheStatedBuffer) {
  const TSubmitText widest = {.service_type = "ABCDE",
                              .source_addr = "12345678901234567890",
                              .destination_addr = "12345678901234567890",
                              .validity_period = "240101120000000+"};
  struct Row {
    const char* name;
    std::u16string text;
    TTextOptions options;
  };
  const Row rows[] = {
      {"160 septets whole", Repeat(u"a", 160), {}},
      {"sar, 152 septets and TLVs", Repeat(u"a", 300), {.split = S::Sar}},
  };
  std::size_t longest = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TTextPlan plan;
    ASSERT_EQ(PlanText(r.text, r.options, plan), TTextError::None);
    std::vector<uint8_t> out(SUBMIT_TEXT_PART_MAX);
    const std::size_t n =
        EncodeSubmitSmPart(out, widest, r.text, plan, 0, 1, 7);
    EXPECT_NE(n, 0u);
    longest = std::max(longest, n);
  }
  EXPECT_EQ(longest, SUBMIT_TEXT_PART_MAX);
}

// Relative validity counts a month as 30 days and a year as 365. 31 days and 3661 seconds
// therefore give one month, one day and one each of hour, minute and second. The largest input
// stops at 99 years, with every other field 0.
TEST(SmppTime, RelativeValidityAndTheFormCheck) {
  struct Row {
    uint32_t seconds;
    const char* text;
  };
  const Row rows[] = {
      {0, "000000000000000R"},
      {3600, "000000010000000R"},
      {86400 * 31 + 3661, "000101010101000R"},
      {86400 * 365 * 2 + 59, "020000000059000R"},
      {0xFFFFFFFF, "990000000000000R"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    const std::array<char, 16> v = RelativeValidity(r.seconds);
    EXPECT_EQ(std::string_view(v.data(), v.size()), r.text);
    EXPECT_TRUE(IsSmppTime(std::string_view(v.data(), v.size())));
  }
  // The empty string is accepted. Otherwise the value needs 16 characters ending in R, + or -, so
  // 15 characters, 17 characters or an embedded space all fail.
  EXPECT_TRUE(IsSmppTime(""));
  EXPECT_TRUE(IsSmppTime("240101120000004+"));
  EXPECT_TRUE(IsSmppTime("240101120000004-"));
  EXPECT_FALSE(IsSmppTime("240101120000004"));
  EXPECT_FALSE(IsSmppTime("240101120000004+0"));
  EXPECT_FALSE(IsSmppTime("24010112 000004+"));
}

// Well-formed input of one to four octets per character converts, and a code point above U+FFFF
// becomes a surrogate pair. Overlong forms, encoded surrogates, values past U+10FFFF, and cut or
// missing continuation octets make the call return false.
TEST(Utf8ToUtf16, WellFormedAndRefused) {
  struct Row {
    const char* name;
    std::string utf8;
    bool ok;
    std::u16string text = u"";
  };
  const Row rows[] = {
      {"one to four octets", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
       u"a\u00E9\u20AC\U0001F600"},
      {"empty", "", true, u""},
      {"overlong", "\xC0\x80", false},
      {"encoded surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"cut short", "a\xE2\x82", false},
      {"lone continuation", "\x80", false},
      {"continuation missing",
       "\xC3"
       "a",
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::u16string out;
    ASSERT_EQ(Utf8ToUtf16(r.utf8, out), r.ok);
    if (r.ok) {
      EXPECT_EQ(out, r.text);
    }
  }
}

}  // namespace
}  // namespace smpp
