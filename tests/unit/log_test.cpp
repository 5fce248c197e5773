#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace ferrypost {
namespace {

TEST(Log, JoinedOperandsAndPrefix) {
  EXPECT_EQ(joinOperands({"port: ", std::int64_t{8080}, " host:", "", " allow:", true}),
            "port:  8080  host:   allow: true");
  EXPECT_TRUE(
      std::regex_match(logPrefix(0), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")));
}

// A subject or a server reply with line breaks cannot forge a log line.
TEST(Log, LineBreaksInsideAMessageAreEscaped) {
  const struct {
    std::string_view message;
    std::string_view written;
  } cases[] = {
      {"plain", "plain\n"},
      {"ends its line\n", "ends its line\n"},
      {"a\n2026/12/15 09:30:00 Email success\r\nb\n",
       "a\\n2026/12/15 09:30:00 Email success\\r\\nb\n"},
      {"\n\n", "\\n\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    logLine(c.message);
    const std::string line = testing::internal::GetCapturedStderr();
    ASSERT_GE(line.size(), 20u);
    EXPECT_EQ(line.substr(20), c.written) << c.message;
  }
}

}  // namespace
}  // namespace ferrypost
