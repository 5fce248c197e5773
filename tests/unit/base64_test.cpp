#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace ferrypost
