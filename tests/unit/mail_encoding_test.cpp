#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/mail/body_encoding.h"
#include "delivery/mail/header_encoding.h"

namespace ferrypost {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

TEST(HeaderValueEncoding, QWords) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const std::string e10 = repeat("=C3=A9", 10);
  const Case cases[] = {
      {"", ""},
      {"Plain subject\twith tab ~!", "Plain subject\twith tab ~!"},
      {"\xC3\xA9", "=?UTF-8?q?=C3=A9?="},
      {"a b \xC3\xA9", "=?UTF-8?q?a_b_=C3=A9?="},
      {"=?_\t\x7F\x01 \xC3\xA9", "=?UTF-8?q?=3D=3F=5F=09=7F=01_=C3=A9?="},
      {"bad \xFF byte", "=?UTF-8?q?bad_=FF_byte?="},
      {repeat("\xC3\xA9", 40), "=?UTF-8?q?" + e10 + "?= =?UTF-8?q?" + e10 + "?= =?UTF-8?q?" + e10 +
                                   "?= =?UTF-8?q?" + e10 + "?="},
      // 62 letters fit; the four-byte character (12) goes whole to the next word.
      {repeat("a", 62) + "\xF0\x9F\x98\x80",
       "=?UTF-8?q?" + repeat("a", 62) + "?= =?UTF-8?q?=F0=9F=98=80?="},
      {repeat("a", 63) + "\xC3\xA9", "=?UTF-8?q?" + repeat("a", 63) + "?= =?UTF-8?q?=C3=A9?="},
      {"J\xC3\xB6rg <j@example.com>", "=?UTF-8?q?J=C3=B6rg_<j@example.com>?="},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeHeaderValue(c.text), c.encoded) << c.text;
}

std::string headerLine(std::string_view name, std::vector<std::string> values) {
  std::string out;
  appendHeaderLine(out, name, values);
  return out;
}

TEST(HeaderFolding, RoomCounter) {
  EXPECT_EQ(headerLine("To", {}), "To:\r\n");
  EXPECT_EQ(headerLine("Subject", {""}), "Subject: \r\n");
  EXPECT_EQ(headerLine("To", {"a@x", "b@x"}), "To: a@x, b@x\r\n");

  // Four words of 72 characters: one to a line, the first line 81 long.
  std::string encoded = encodeHeaderValue(repeat("\xC3\xA9", 40));
  std::string folded = headerLine("Subject", {encoded});
  std::string word = "=?UTF-8?q?" + repeat("=C3=A9", 10) + "?=";
  EXPECT_EQ(folded, "Subject: " + word + "\r\n " + word + "\r\n " + word + "\r\n " + word + "\r\n");

  // Folded at the last space among the first 67 characters.
  std::string ascii;
  for (int i = 0; ascii.size() < 100; ++i) ascii += "word" + std::to_string(i) + " ";
  ascii.resize(100);
  size_t cut = ascii.substr(0, 67).rfind(' ');
  EXPECT_EQ(headerLine("Subject", {ascii}),
            "Subject: " + ascii.substr(0, cut) + "\r\n " + ascii.substr(cut + 1) + "\r\n");

  // Bare addresses never break: one that overflows stays whole, the next starts a line.
  std::vector<std::string> addresses;
  for (int i = 0; i < 6; ++i) addresses.push_back("recipient" + std::to_string(i) + "@example.com");
  EXPECT_EQ(headerLine("To", addresses),
            "To: recipient0@example.com, recipient1@example.com, recipient2@example.com, "
            "recipient3@example.com,\r\n recipient4@example.com, recipient5@example.com\r\n");

  // A value with no space at all runs over; the next value begins on a new line.
  std::string longWord = repeat("x", 90);
  EXPECT_EQ(headerLine("To", {longWord, "a@x"}), "To: " + longWord + ",\r\n a@x\r\n");
  // No space below room: the first space beyond it is taken.
  EXPECT_EQ(headerLine("Subject", {repeat("y", 70) + " tail"}),
            "Subject: " + repeat("y", 70) + "\r\n tail\r\n");
}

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
