#include "base/text.h"

#include <gtest/gtest.h>

namespace ferrypost {
namespace {

TEST(Text, QuoteAndJsonEscape) {
  EXPECT_EQ(quoteText("a\"b\\c\n\t\x01\x7f\xff\xc3\xa9"),
            "\"a\\\"b\\\\c\\n\\t\\x01\\x7f\\xff\xc3\xa9\"");
  EXPECT_EQ(jsonEscape("q\"b\\n\n\x01\xc3\xa9"), "q\\\"b\\\\n\\n\\u0001\xc3\xa9");
  // A Latin-1 server reply, a cut sequence and a surrogate: each bad byte is U+FFFD.
  EXPECT_EQ(jsonEscape("caf\xe9 \xc3 \xed\xa0\x80!"),
            "caf\xef\xbf\xbd \xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!");
  EXPECT_EQ(formatList({}), "[]");
  EXPECT_EQ(formatList({"a", "b c"}), "[a b c]");
}

// Quoted values are cut at a whole UTF-8 sequence, never inside one.
TEST(Text, CutValue) {
  const struct {
    std::string text;
    std::string cut;
  } cases[] = {
      {"", ""},
      {"abcd", "abcd"},
      {"abcde", "abcd..."},
      {"ab\xc3\xa9", "ab\xc3\xa9"},    // fits whole
      {"abc\xc3\xa9", "abc..."},       // a two-byte sequence across the cut
      {"a\xf0\x9f\x98\x80!", "a..."},  // a four-byte one
      {"ab\xe2\x82\xacx", "ab..."},    // a three-byte one
      {"abc\xff\xff", "abc\xff..."},   // bytes that are no UTF-8 are cut anywhere
      {"\x80\x80\x80\x80\x80", "\x80\x80\x80\x80..."},
  };
  for (const auto& c : cases) EXPECT_EQ(cutValue(c.text, 4), c.cut) << c.text;
  EXPECT_EQ(cutValue(std::string(300, '7')), std::string(256, '7') + "...");
}

}  // namespace
}  // namespace ferrypost
