#include "delivery/mail/body_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_text.h"

namespace ferrypost {
namespace {

std::string qp(std::string_view text) {
  QuotedPrintableEncoder encoder;
  std::string out;
  size_t at = 0;
  while (at < text.size()) at = encoder.encode(text, at, 7, out);  // small budget: many calls
  encoder.finish(out);
  return out;
}

TEST(QuotedPrintable, Lines) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"a=b", "a=3Db"},
      {"x \nnext", "x=20\r\nnext"},
      {"x\t\r\n", "x=09\r\n"},
      {"a\rb\nc\r\nd", "a\r\nb\r\nc\r\nd"},
      {"\n\n", "\r\n\r\n"},
      {"end ", "end=20"},
      {"caf\xC3\xA9", "caf=C3=A9"},
      {repeat("a", 80), repeat("a", 75) + "=\r\n" + repeat("a", 5)},
      {repeat("a", 75), repeat("a", 75)},
      {repeat("a", 72) + "=", repeat("a", 72) + "=3D"},
      {repeat("a", 73) + "=", repeat("a", 73) + "=\r\n=3D"},
      {repeat("a", 74) + " \n", repeat("a", 74) + "=\r\n=20\r\n"},
      {repeat("a", 70) + " \n", repeat("a", 70) + "=20\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(qp(c.text), c.encoded) << c.text;
}

std::string base64Lines(std::string_view content) {
  Base64LineEncoder encoder;
  std::string out;
  size_t at = 0;
  while (at < content.size()) at = encoder.encode(content, at, 100, out);
  return out;
}

TEST(Base64Lines, SeventySixCharacters) {
  EXPECT_EQ(base64Lines(""), "");
  std::string line57 = base64Lines(std::string(57, 'z'));
  EXPECT_EQ(line57.size(), 76u);
  std::string line58 = base64Lines(std::string(58, 'z'));
  EXPECT_EQ(line58, line57 + "\r\neg==");
  EXPECT_EQ(base64Lines(std::string(57 * 3, 'z')), line57 + "\r\n" + line57 + "\r\n" + line57);
}

}  // namespace
}  // namespace ferrypost
