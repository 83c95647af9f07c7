#include "smppclient/platform/codepage.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace smpp {
namespace {

class CodePageTest : public ::testing::Test {
 protected:
  void TearDown() override { SetAnsiCodePage("1252"); }
};

TEST_F(CodePageTest, DefaultsToWindows1252) {
  EXPECT_EQ(AnsiCodePage(), "CP1252");
  EXPECT_EQ(AnsiToUtf16("abc"), u"abc");
  EXPECT_EQ(AnsiToUtf16("\x80"), u"\u20AC");  // euro sign
  EXPECT_EQ(AnsiToUtf16("caf\xE9"), u"caf\u00E9");
}

TEST_F(CodePageTest, Windows1251GivesCyrillic) {
  SetAnsiCodePage("1251");
  const std::string sample =
      "\xC4\xEE\xE1\xF0\xFB\xE9 \xE2\xE5\xF7\xE5\xF0\xEE\xEA";
  EXPECT_EQ(AnsiToUtf16(sample), u"Добрый вечерок");
  EXPECT_EQ(Utf16ToAnsi(u"Добрый вечерок"), sample);
}

TEST_F(CodePageTest, BadInputIsMarkedNotDropped) {
  SetAnsiCodePage("1251");
  EXPECT_EQ(AnsiToUtf16("a\x98z"), u"a\uFFFDz");  // 0x98 is undefined
  EXPECT_EQ(Utf16ToAnsi(u"a\u4E2Dz"), "a?z");     // no such letter here
  EXPECT_THROW(SetAnsiCodePage("no-such-page"), std::invalid_argument);
  EXPECT_EQ(AnsiCodePage(), "CP1251");  // the old one stays
}

// A letter the page lacks is '?', never a look-alike: "c" for "ç" or Latin
// for Cyrillic would read as another message.
TEST_F(CodePageTest, WhatThePageLacksIsOneQuestionMarkEach) {
  struct Row {
    const char* page;
    std::u16string text;
    std::string ansi;
  };
  const Row rows[] = {
      {"1251", u"gar\u00E7on", "gar?on"},
      {"1252", u"gar\u00E7on", "gar\xE7on"},
      {"1252", u"\u041C\u0410\u041C\u0410 \u20AC", "???? \x80"},
      {"1252", u"\u00C5ngstr\u00F6m \u212B", "\xC5ngstr\xF6m ?"},
      {"1252", u"\u201Cok\u201D \u2014 \u0153", "\x93ok\x94 \x97 \x9C"},
      {"1251", u"a\U0001F600b\U0001F600", "a?b?"},
      {"1251", std::u16string{u'a', 0xDC00, u'b', 0xD83D}, "a?b?"},
      {"1251", std::u16string{0xD83D, 0xD83D, 0xDE00}, "??"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ansi);
    SetAnsiCodePage(r.page);
    EXPECT_EQ(Utf16ToAnsi(r.text), r.ansi);
  }
}

TEST_F(CodePageTest, OutputIsBoundedByCapacity) {
  char16_t out[3] = {u'x', u'x', u'x'};
  EXPECT_EQ(AnsiToUtf16("abcdef", out, 2), 2u);
  EXPECT_EQ(out[2], u'x');
}

// Every input byte, at every room left, on pages whose bytes are undefined
// or expand to more than one UTF-16 unit: the output stays inside an
// exactly sized heap block (ASan watches its edges).
TEST_F(CodePageTest, NeverWritesPastCapacityWhateverThePage) {
  for (const char* page : {"1252", "1251", "TSCII"}) {
    SetAnsiCodePage(page);
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
      for (std::size_t capacity = 0; capacity <= 3; ++capacity) {
        const std::string text = std::string("ab") + static_cast<char>(byte);
        auto out = std::make_unique<char16_t[]>(capacity);
        const std::size_t n = AnsiToUtf16(text, out.get(), capacity);
        ASSERT_LE(n, capacity) << page << " byte " << byte;
      }
    }
  }
  SetAnsiCodePage("1252");
  char16_t two[2];
  EXPECT_EQ(AnsiToUtf16("ab\x81", two, 2), 2u);  // undefined byte when full
  EXPECT_EQ(two[1], u'b');
}

}  // namespace
}  // namespace smpp
