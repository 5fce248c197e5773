#include <gtest/gtest.h>

#include <regex>

#include "base/base64.h"
#include "base/log.h"
#include "base/text.h"
#include "http/http_server.h"
#include "http/router.h"

namespace ferrypost {
namespace {

TEST(Base64Decode, ErrorPositions) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;  // nothing: fails at `offset`
    uint64_t offset;
  };
  const Case cases[] = {
      {"", "", 0},
      {"aGVsbG8=", "hello", 0},
      {"aGVs\r\nbG8=\r\n", "hello", 0},
      {"aGVsbA==", "hell", 0},
      {"aGVsbB==", "hell", 0},  // unused low bits need not be zero
      {"aGVs bG8=", std::nullopt, 4},
      {"a-_b", std::nullopt, 1},
      {"=AAA", std::nullopt, 0},
      {"A=AA", std::nullopt, 1},
      {"AA=A", std::nullopt, 2},
      {"AA=", std::nullopt, 3},
      {"AA=\r\n", std::nullopt, 5},
      {"AA==A", std::nullopt, 4},
      {"AAA=\r\nA", std::nullopt, 6},
      {"aGVsbG8", std::nullopt, 4},
      {"aGVsbA", std::nullopt, 4},
      {"aGVs\r\nbG8", std::nullopt, 6},
      {"aGVs\xC3\xA9", std::nullopt, 4},
  };
  for (const Case& c : cases) {
    uint64_t offset = 99;
    auto decoded = base64Decode(c.text, &offset);
    EXPECT_EQ(decoded, c.decoded) << c.text;
    if (!c.decoded) {
      EXPECT_EQ(offset, c.offset) << c.text;
    }
  }
  EXPECT_EQ(base64ErrorText(4), "illegal base64 data at input byte 4");
}

TEST(Base64Decode, PiecesGiveTheSameResult) {
  const std::string text = "SGVsbG8s\r\nIHdvcmxkIQ==\r\n";
  Base64Decoder decoder;
  std::string out;
  for (char c : text) decoder.feed(std::string_view(&c, 1), out);
  EXPECT_FALSE(decoder.finish());
  EXPECT_EQ(out, "Hello, world!");
}

TEST(Base64Encode, Padding) {
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("f"), "Zg==");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Encode("foo"), "Zm9v");
  EXPECT_EQ(base64Encode(std::string("\0u\0p", 4)), "AHUAcA==");
}

TEST(Text, QuoteAndJsonEscape) {
  EXPECT_EQ(quoteText("a\"b\\c\n\t\x01\x7f\xff\xc3\xa9"), "\"a\\\"b\\\\c\\n\\t\\x01\\x7f\\xff\xc3\xa9\"");
  EXPECT_EQ(jsonEscape("q\"b\\n\n\x01\xc3\xa9"), "q\\\"b\\\\n\\n\\u0001\xc3\xa9");
  // A Latin-1 server reply, a cut sequence and a surrogate: each bad byte is U+FFFD.
  EXPECT_EQ(jsonEscape("caf\xe9 \xc3 \xed\xa0\x80!"),
            "caf\xef\xbf\xbd \xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!");
  EXPECT_EQ(formatList({}), "[]");
  EXPECT_EQ(formatList({"a", "b c"}), "[a b c]");
}

TEST(Log, JoinedOperandsAndPrefix) {
  EXPECT_EQ(joinOperands({"port: ", std::int64_t{8080}, " host:", "", " allow:", true}),
            "port:  8080  host:   allow: true");
  EXPECT_TRUE(std::regex_match(logPrefix(0), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")));
}

// A subject or a server reply with line breaks cannot forge a log line.
TEST(Log, LineBreaksInsideAMessageAreEscaped) {
  const struct {
    std::string_view message;
    std::string_view written;
  } cases[] = {
      {"plain", "plain\n"},
      {"ends its line\n", "ends its line\n"},
      {"a\n2026/12/15 09:30:00 Email success\r\nb\n", "a\\n2026/12/15 09:30:00 Email success\\r\\nb\n"},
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

TEST(HttpServer, AcceptRetryDelays) {
  using std::chrono::milliseconds;
  std::vector<long> delays;
  milliseconds d{0};
  for (int i = 0; i < 10; ++i) delays.push_back((d = nextAcceptDelay(d)).count());
  EXPECT_EQ(delays, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
}

TEST(HttpServer, Routing) {
  struct Case {
    const char* target;
    unsigned status;
    const char* location;
  };
  const Case cases[] = {
      {"/", 0, ""},
      {"/a/b/", 0, ""},
      {"*", 400, ""},
      {"//", 301, "/"},
      {"/a//b?x=1//", 301, "/a/b?x=1//"},
      {"/a/./b/../c/", 301, "/a/c/"},
      {"/..", 301, "/"},
      {"/a/..", 301, "/"},
      {"/a/../", 301, "/"},
      {"http://host/x//y", 301, "/x/y"},
      // A Location of "/\\host" would send browsers to another host.
      {"/./\\evil.example", 301, "/%5Cevil.example"},
      {"/a/../\\\\evil.example?q=\\", 301, "/%5C%5Cevil.example?q=%5C"},
  };
  for (const Case& c : cases) {
    RouteDecision d = route(c.target);
    EXPECT_EQ(d.status, c.status) << c.target;
    EXPECT_EQ(d.location, c.location) << c.target;
  }
}

}  // namespace
}  // namespace ferrypost
