#include "delivery/smtp/reply.h"

#include <gtest/gtest.h>

#include <chrono>

namespace ferrypost {
namespace {

TEST(Replies, LineParsing) {
  auto line = smtp::parseReplyLine("250-SIZE 100");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->code, 250);
  EXPECT_TRUE(line->more);
  EXPECT_EQ(line->text, "SIZE 100");
  EXPECT_TRUE(smtp::parseReplyLine("220 "));
  for (const char* bad : {"", "250", "25 x", "250x", "099 low", "abc def", "2500 x"}) {
    EXPECT_FALSE(smtp::parseReplyLine(bad)) << bad;
  }
}

}  // namespace
}  // namespace ferrypost
