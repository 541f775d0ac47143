#include "base/text/text.h"

#include <gtest/gtest.h>

namespace tw::helpers {
namespace {

TEST(TrimTest, AsciiAndUnicodeWhiteSpaceStayApart) {
  struct Case {
    const char* name;
    std::string text;
    std::string ascii;
    std::string unicode;
  };
  const Case cases[] = {
      {"nothing to trim", "a b", "a b", "a b"},
      {"empty", "", "", ""},
      {"all six ASCII spaces", " \t\n\v\f\ra b \t\n\v\f\r", "a b", "a b"},
      {"only white space", " \t ", "", ""},
      {"no-break space is Unicode's only", "\u00A0a\u00A0", "\u00A0a\u00A0", "a"},
      {"ideographic space", "\u3000标题\u3000", "\u3000标题\u3000", "标题"},
      {"next line, en quad, line separator, narrow no-break, math space",
       "\u0085\u2000x\u2028\u202F\u205F", "\u0085\u2000x\u2028\u202F\u205F", "x"},
      {"a space inside stays", "\u3000a\u3000b\u3000", "\u3000a\u3000b\u3000", "a\u3000b"},
      {"zero width space is not white space", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"NUL is not white space", std::string("\0x\0", 3), std::string("\0x\0", 3), std::string("\0x\0", 3)},
      {"mixed ends", " \u00A0x\u00A0 ", "\u00A0x\u00A0", "x"},
      // Bytes that are not valid UTF-8 are not white space, however their bits look.
      {"a stray continuation byte after a space", "x\u00A0\x80", "x\u00A0\x80", "x\u00A0\x80"},
      {"a cut sequence at the end", "x \xE3\x80", "x \xE3\x80", "x \xE3\x80"},
      {"a lead byte before a space", "\xE3\u00A0", "\xE3\u00A0", "\xE3"},
      {"an overlong space", "\xC0\xA0x", "\xC0\xA0x", "\xC0\xA0x"},
      {"a lead byte with a space after it", "\xC2 x", "\xC2 x", "\xC2 x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_ascii(c.text), c.ascii);
    EXPECT_EQ(trim_unicode(c.text), c.unicode);
  }
  EXPECT_EQ(trim_start_unicode("\u3000 a\u3000"), "a\u3000");
}

}  // namespace
}  // namespace tw::helpers
