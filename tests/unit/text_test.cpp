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

}  // namespace
}  // namespace ferrypost
