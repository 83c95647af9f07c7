// submit_sm and submit_multi as the component builds them: EncodeBody, then
// EncodeHeader, into a 1001-octet buffer. Expected octets are written by
// hand from the SMPP 3.4 tables (4.4.1, 4.5.1).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "hex.h"
#include "smppclient/pdu/encode.h"

namespace smpp {
namespace {

// The sequence number appears as 00000007, the fourth header word, in every expected row.
constexpr uint32_t SEQ = 7;
// This is the exact capacity that RefusedWhenTooLong probes: a PDU of 1001 octets is encoded and
// one of 1002 is refused.
constexpr std::size_t BUFFER = 1001;

using test::Bytes;
using test::ToHex;

// Windows-1252 as far as these tests need it: 0x80 is the euro sign. 0x81
// (unassigned there) stands for U+1F600 so that a surrogate pair can be put
// across the sm_length cut.
std::size_t TestConverter(std::string_view text, char16_t* out,
                          std::size_t cap) {
  // The converter returns the number of UTF-16 code units it wrote and never exceeds cap.
  std::size_t n = 0;
  for (char c : text) {
    // The cast through unsigned char keeps bytes 0x80 and above from turning negative.
    const auto b = static_cast<unsigned char>(c);
    if (b == 0x81) {
      // A pair needs two free slots; with only one left the converter stops rather than writing
      // half a pair.
      if (n + 2 > cap) break;
      out[n++] = 0xD83D;
      out[n++] = 0xDE00;
      continue;
    }
    if (n + 1 > cap) break;
    // Every byte other than 0x80 and 0x81 maps to the code point of the same value.
    out[n++] = b == 0x80 ? u'\u20AC' : char16_t{b};
  }
  return n;
}

// The four default values are distinct, so each shows up in its own place in the octets: 01 02
// after service_type and 03 04 before the destination.
TEncodeSettings Settings(std::array<int32_t, 4> ton_npi = {1, 2, 3, 4}) {
  TEncodeSettings s;
  s.submit_source_addr_ton = ton_npi[0];
  s.submit_source_addr_npi = ton_npi[1];
  s.submit_dest_addr_ton = ton_npi[2];
  s.submit_dest_addr_npi = ton_npi[3];
  s.ansi_to_utf16 = TestConverter;
  return s;
}

TPDU Submit(uint32_t command_id, std::string_view source, std::string dest,
            std::string_view validity, std::string_view text) {
  TPDU pdu;
  pdu.command_id = command_id;
  pdu.Submit.source_addr = source;
  pdu.Submit.destination_addr = std::move(dest);
  pdu.Submit.validity_period = validity;
  pdu.Submit.short_message = text;
  return pdu;
}

// The whole PDU, or nothing when EncodeBody refused it.
std::vector<uint8_t> Encode(const TPDU& pdu, int data_coding,
                            const TEncodeSettings& settings,
                            std::size_t buffer = BUFFER) {
  // The vector is sized to the buffer under test. After EncodeBody reports the length,
  // EncodeHeader fills in the header that needs it, and the resize trims the vector to the PDU.
  std::vector<uint8_t> out(buffer);
  const std::size_t length = EncodeBody(out, pdu, data_coding, settings);
  if (length == 0) return {};
  EncodeHeader(out, length, pdu, SEQ);
  out.resize(length);
  return out;
}

// The defaults describe a plain submit_sm of "x" from 1234 to 5678, so each row names only what
// differs. For example, "plain text" is 16 header + 1 + 2 + 5 + 2 + 5 + 9 + 1 + 13 text = 54 =
// 0x36.
struct SubmitCase {
  const char* name;
  uint32_t command_id = SUBMIT_SM;
  int data_coding = 0;
  const char* source = "1234";
  std::string dest = "5678";
  std::string validity = "";
  std::string text = "x";
  std::array<int32_t, 4> ton_npi = {1, 2, 3, 4};
  // When this is set, ExactOctets clears ansi_to_utf16 to nullptr before encoding.
  bool latin1 = false;  // no converter
  const char* expected = "";
};

// Rows read: header | service_type, source ton npi addr | destination(s) |
// esm_class protocol_id priority schedule validity registered_delivery
// replace data_coding sm_default_msg_id | sm_length short_message.
const SubmitCase kSubmitCases[] = {
    {.name = "plain text",
     .text = "Hello world !",
     .expected = "00000036 00000004 00000000 00000007"
                 "00 01 02 3132333400 | 03 04 3536373800"
                 "00 00 00 00 00 11 00 00 00"
                 "0D 48656C6C6F20776F726C642021"},
    {.name = "flash text",
     .data_coding = 0xF0,
     .text = "Hello world !",
     .expected = "00000036 00000004 00000000 00000007"
                 "00 01 02 3132333400 | 03 04 3536373800"
                 "00 00 00 00 00 11 00 F0 00"
                 "0D 48656C6C6F20776F726C642021"},
    {.name = "ucs2 abc",
     .data_coding = 8,
     .text = "abc",
     .expected = "0000002F 00000004 00000000 00000007"
                 "00 01 02 3132333400 | 03 04 3536373800"
                 "00 00 00 00 00 11 00 08 00"
                 "06 006100620063"},
    {.name = "ucs2 abc with validity",
     .data_coding = 8,
     .validity = "000001000000000R",
     .text = "abc",
     .expected = "0000003F 00000004 00000000 00000007"
                 "00 01 02 3132333400 | 03 04 3536373800"
                 "00 00 00 00 303030303031303030303030303030 52 00 11 00 08 00"
                 "06 006100620063"},
    {.name = "ucs2 euro sign from 1252",
     .data_coding = 8,
     .text = "\x80",
     .expected = "0000002B 00000004 00000000 00000007"
                 "00 01 02 3132333400 | 03 04 3536373800"
                 "00 00 00 00 00 11 00 08 00"
                 "02 20AC"},
    {.name = "ucs2 without converter reads latin1",
     .data_coding = 8,
     .text = "\xE9\x80",
     .latin1 = true,
     .expected = "0000002D 00000004 00000000 00000007"
                 "00 01 02 3132333400 | 03 04 3536373800"
                 "00 00 00 00 00 11 00 08 00"
                 "04 00E9 0080"},
    {.name = "empty plain text",
     .text = "",
     .expected = "00000029 00000004 00000000 00000007"
                 "00 01 02 3132333400 | 03 04 3536373800"
                 "00 00 00 00 00 11 00 00 00"
                 "00"},
    {.name = "empty flash text",
     .data_coding = 0xF0,
     .text = "",
     .expected = "00000029 00000004 00000000 00000007"
                 "00 01 02 3132333400 | 03 04 3536373800"
                 "00 00 00 00 00 11 00 F0 00"
                 "00"},
    {.name = "empty ucs2 text",
     .data_coding = 8,
     .text = "",
     .expected = "00000029 00000004 00000000 00000007"
                 "00 01 02 3132333400 | 03 04 3536373800"
                 "00 00 00 00 00 11 00 08 00"
                 "00"},
    {.name = "validity of 16 ending in R unchanged",
     .validity = "000001000000000R",
     .expected = "0000003A 00000004 00000000 00000007"
                 "00 01 02 3132333400 | 03 04 3536373800"
                 "00 00 00 00 303030303031303030303030303030 52 00 11 00 00 00"
                 "01 78"},
    {.name = "validity of 20 cut to 15 and R",
     .validity = "12345678901234567890",
     .expected = "0000003A 00000004 00000000 00000007"
                 "00 01 02 3132333400 | 03 04 3536373800"
                 "00 00 00 00 313233343536373839303132333435 52 00 11 00 00 00"
                 "01 78"},
    {.name = "short validity padded with the digit 0",
     .validity = "00000500000R",
     .expected = "0000003A 00000004 00000000 00000007"
                 "00 01 02 3132333400 | 03 04 3536373800"
                 "00 00 00 00 303030303035303030303052303030 52 00 11 00 00 00"
                 "01 78"},
    {.name = "empty source_addr",
     .source = "",
     .expected = "00000026 00000004 00000000 00000007"
                 "00 01 02 00 | 03 04 3536373800"
                 "00 00 00 00 00 11 00 00 00"
                 "01 78"},
    {.name = "ton and npi take their low octet",
     .ton_npi = {0x101, 0x102, 0x1FF, -1},
     .expected = "0000002A 00000004 00000000 00000007"
                 "00 01 02 3132333400 | FF FF 3536373800"
                 "00 00 00 00 00 11 00 00 00"
                 "01 78"},
    {.name = "submit_sm keeps a comma list whole",
     .dest = "1,2",
     .expected = "00000029 00000004 00000000 00000007"
                 "00 01 02 3132333400 | 03 04 312C3200"
                 "00 00 00 00 00 11 00 00 00"
                 "01 78"},
    // submit_multi: number_of_dests, then dest_flag ton npi number per entry.
    {.name = "multi of two in order",
     .command_id = SUBMIT_MULTI,
     .dest = "111, 222",
     .expected = "00000032 00000021 00000000 00000007"
                 "00 01 02 3132333400 | 02 01 03 04 31313100 01 03 04 32323200"
                 "00 00 00 00 00 11 00 00 00"
                 "01 78"},
    {.name = "multi trims blanks and control characters",
     .command_id = SUBMIT_MULTI,
     .dest = " \t111\x01 ,222\r\n",
     .expected = "00000032 00000021 00000000 00000007"
                 "00 01 02 3132333400 | 02 01 03 04 31313100 01 03 04 32323200"
                 "00 00 00 00 00 11 00 00 00"
                 "01 78"},
    {.name = "multi ignores validity and data coding",
     .command_id = SUBMIT_MULTI,
     .data_coding = 8,
     .dest = "111,222",
     .validity = "000001000000000R",
     .expected = "00000032 00000021 00000000 00000007"
                 "00 01 02 3132333400 | 02 01 03 04 31313100 01 03 04 32323200"
                 "00 00 00 00 00 11 00 00 00"
                 "01 78"},
    {.name = "multi empty item gives empty number",
     .command_id = SUBMIT_MULTI,
     .dest = "111,,222",
     .expected = "00000036 00000021 00000000 00000007"
                 "00 01 02 3132333400 | 03 01 03 04 31313100 01 03 04 00"
                 "01 03 04 32323200"
                 "00 00 00 00 00 11 00 00 00"
                 "01 78"},
    {.name = "multi trailing comma adds no entry",
     .command_id = SUBMIT_MULTI,
     .dest = "111,",
     .expected = "0000002B 00000021 00000000 00000007"
                 "00 01 02 3132333400 | 01 01 03 04 31313100"
                 "00 00 00 00 00 11 00 00 00"
                 "01 78"},
    {.name = "multi low octets and empty source",
     .command_id = SUBMIT_MULTI,
     .source = "",
     .dest = "9",
     .text = "",
     .ton_npi = {0x105, 0x100, 0x201, 0x309},
     .expected = "00000024 00000021 00000000 00000007"
                 "00 05 00 00 | 01 01 01 09 3900"
                 "00 00 00 00 00 11 00 00 00"
                 "00"},
};

// Octets are compared as hex text, so a mismatch prints readably and SCOPED_TRACE names the row.
TEST(EncodeSubmit, ExactOctets) {
  for (const SubmitCase& c : kSubmitCases) {
    SCOPED_TRACE(c.name);
    TEncodeSettings settings = Settings(c.ton_npi);
    if (c.latin1) settings.ansi_to_utf16 = nullptr;
    const TPDU pdu = Submit(c.command_id, c.source, c.dest, c.validity, c.text);
    const std::vector<uint8_t> expected = Bytes(c.expected);
    const std::vector<uint8_t> got = Encode(pdu, c.data_coding, settings);
    EXPECT_EQ(ToHex(got), ToHex(expected));
  }
}

// A sender refills one record for every submit: each case gives its own
// octets whatever texts the case before left in the record, and a text
// shorter than the last leaves nothing of it behind.
TEST(EncodeSubmit, RefilledRecordGivesEachCaseItsOctets) {
  // A single record declared outside both loops carries over every field from the case before. The
  // backward pass makes long texts precede short ones in the other direction too.
  TPDU pdu;
  for (const bool backwards : {false, true}) {
    for (std::size_t i = 0; i < std::size(kSubmitCases); ++i) {
      const SubmitCase& c =
          kSubmitCases[backwards ? std::size(kSubmitCases) - 1 - i : i];
      SCOPED_TRACE(c.name);
      TEncodeSettings settings = Settings(c.ton_npi);
      if (c.latin1) settings.ansi_to_utf16 = nullptr;
      pdu.command_id = c.command_id;
      pdu.Submit.source_addr = c.source;
      pdu.Submit.destination_addr = c.dest;
      pdu.Submit.validity_period = c.validity;
      pdu.Submit.short_message = c.text;
      EXPECT_EQ(ToHex(Encode(pdu, c.data_coding, settings)),
                ToHex(Bytes(c.expected)));
      // The refilled texts must equal those of a freshly built record, which shows that no tail of
      // a longer earlier text is left.
      const TPDU fresh =
          Submit(c.command_id, c.source, c.dest, c.validity, c.text);
      EXPECT_EQ(pdu.Submit.short_message.chars,
                fresh.Submit.short_message.chars);
      EXPECT_EQ(pdu.Submit.validity_period.chars,
                fresh.Submit.validity_period.chars);
    }
  }
}

// sm_length is one octet: UCS-2 text stops at 127 code units, and a
// surrogate pair that would straddle the cut goes whole.
TEST(EncodeSubmit, Ucs2CutAtSmLength) {
  // This is the pair TestConverter produces for byte 0x81.
  const std::u16string kPair = u"\xD83D\xDE00";
  struct Row {
    const char* name;
    std::string text;
    std::u16string sent;
  } rows[] = {
      {"127 units fit", std::string(127, 'a'), std::u16string(127, u'a')},
      {"128 units cut to 127", std::string(128, 'a'),
       std::u16string(127, u'a')},
      {"160 units cut to 127", std::string(160, 'a'),
       std::u16string(127, u'a')},
      {"pair ending at 127 kept", std::string(125, 'a') + "\x81",
       std::u16string(125, u'a') + kPair},
      {"pair across the cut dropped", std::string(126, 'a') + "\x81",
       std::u16string(126, u'a')},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const TPDU pdu = Submit(SUBMIT_SM, "1234", "5678", "", r.text);
    const std::vector<uint8_t> got = Encode(pdu, 8, Settings());
    // UCS-2 takes two octets per code unit: 127 units give m = 254.
    const std::size_t m = 2 * r.sent.size();
    // The 33 fixed octets plus 4 each for "1234" and "5678", plus 4 for the NUL terminators in the
    // 33, give the total. For 127 units that is 33 + 4 + 4 + 254 = 295.
    ASSERT_EQ(got.size(), 33 + 4 + 4 + m);
    // command_length, the first four octets, must match the real size.
    EXPECT_EQ(ReadBE32(got.data()), got.size());
    // The row "pair across the cut dropped" shows the cut: 126 'a' plus a pair would be 128 units,
    // over 127, so only 252 octets are sent.
    EXPECT_EQ(got[got.size() - m - 1], m);  // sm_length
    std::vector<uint8_t> message;
    for (char16_t u : r.sent) {
      // Each code unit is written high octet first.
      message.push_back(static_cast<uint8_t>(u >> 8));
      message.push_back(static_cast<uint8_t>(u));
    }
    EXPECT_TRUE(std::equal(message.begin(), message.end(), got.end() - m));
  }
}

// A PDU that does not fit is refused (length 0) and nothing lands past the
// span handed to EncodeBody.
TEST(EncodeSubmit, RefusedWhenTooLong) {
  std::string list;
  // Each submit_multi entry is dest_flag, ton and npi, then "12345" and its NUL, which is 9
  // octets. 200 entries make 1800 octets, far past 1001.
  for (int i = 0; i < 200; ++i) list += "12345,";  // 200 entries of 9
  struct Row {
    const char* name;
    uint32_t command_id;
    std::string dest;
    std::size_t length;  // 0: refused
  } rows[] = {
      // 33 + a + d + m with a = 4, m = 1: d = 963 makes 1001.
      {"submit_sm of exactly 1001", SUBMIT_SM, std::string(963, '5'), 1001},
      {"submit_sm of 1002", SUBMIT_SM, std::string(964, '5'), 0},
      {"submit_sm of far more", SUBMIT_SM, std::string(5000, '5'), 0},
      {"submit_multi list of 200", SUBMIT_MULTI, list, 0},
  };
  // The memory extends 64 guard octets past the span, so any write beyond the span would change a
  // guard.
  constexpr uint8_t kGuard = 0xA5;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> memory(BUFFER + 64, kGuard);
    // The span handed to EncodeBody stops at BUFFER even though the memory behind it is longer.
    const std::span<uint8_t> out(memory.data(), BUFFER);
    const TPDU pdu = Submit(r.command_id, "1234", r.dest, "", "x");
    EXPECT_EQ(EncodeBody(out, pdu, 0, Settings()), r.length);
    EXPECT_TRUE(std::all_of(memory.begin() + BUFFER, memory.end(),
                            [](uint8_t b) { return b == kGuard; }));
  }
}

// number_of_dests is one octet; a list longer than 255 is refused even with
// room to spare.
TEST(EncodeSubmit, NumberOfDestsLimit) {
  const auto numbers = [](int n, bool trailing_comma) {
    std::string s;
    // This builds "1,1,...,1" with n entries.
    for (int i = 0; i < n; ++i) s += i ? ",1" : "1";
    return trailing_comma ? s + "," : s;
  };
  struct Row {
    const char* name;
    std::string dest;
    int dests;  // 0: refused
  } rows[] = {
      {"255 numbers", numbers(255, false), 255},
      {"255 numbers and a trailing comma", numbers(255, true), 255},
      {"256 numbers", numbers(256, false), 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const TPDU pdu = Submit(SUBMIT_MULTI, "1234", r.dest, "", "x");
    // A 4096-octet buffer leaves ample room; 256 entries need only 31 + 4 + 1 + 1280 = 1316
    // octets, so a refusal can only come from the count.
    const std::vector<uint8_t> got = Encode(pdu, 0, Settings(), 4096);
    if (r.dests == 0) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    // 31 + a + m, and 01 03 04 31 00 per entry.
    ASSERT_EQ(got.size(), 31 + 4 + 1 + 5 * std::size_t(r.dests));
    // number_of_dests sits after the 16-octet header, 1 for service_type, 2 for source ton and
    // npi, and 5 for "1234" with its NUL, at index 24.
    EXPECT_EQ(got[16 + 1 + 2 + 5], r.dests);  // number_of_dests
  }
}

// The rows expect only the first two characters to be read, in either case: "0A1" gives 0x0A. A
// lone digit is read as the high nibble, so "A" gives 0xA0.
TEST(EncodeSubmit, HexPairToByte) {
  const struct {
    const char* pair;
    uint8_t value;
  } rows[] = {
      {"00", 0x00},
      {"20", 0x20},
      {"AC", 0xAC},
      {"ac", 0xAC},
      {"fF", 0xFF},
      {"7f", 0x7F},
      {"0A1", 0x0A},
      {"D8", 0xD8},
      // Short texts read no further than they go.
      {"A", 0xA0},
      {"", 0x00},
  };
  for (const auto& r : rows)
    EXPECT_EQ(HexPairToByte(r.pair), r.value) << r.pair;
}

// The rows expect the count of commas plus one, less one when the last character is a comma. So
// ",," gives 2, while "1,2, " ends in a blank and gives 3.
TEST(EncodeSubmit, CountNumbers) {
  const struct {
    const char* text;
    int count;
  } rows[] = {
      {"", 1},     {"111", 1}, {"111,222", 2}, {"111, 222", 2}, {"111,,222", 3},
      {"111,", 1}, {",", 1},   {",,", 2},      {",111", 2},     {"1,2, ", 3},
  };
  for (const auto& r : rows)
    EXPECT_EQ(CountNumbers(r.text), r.count) << '"' << r.text << '"';
  // A default string_view has a null data pointer and zero size; it must count as one number.
  EXPECT_EQ(CountNumbers(std::string_view{}), 1);  // null data, no memchr
}

}  // namespace
}  // namespace smpp
