#include "smppclient/platform/codepage.h"

#include <gtest/gtest.h>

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

TEST_F(CodePageTest, OutputIsBoundedByCapacity) {
  char16_t out[3] = {u'x', u'x', u'x'};
  EXPECT_EQ(AnsiToUtf16("abcdef", out, 2), 2u);
  EXPECT_EQ(out[2], u'x');
}

}  // namespace
}  // namespace smpp
