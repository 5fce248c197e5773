#include "delivery/mail/header_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stored_headers.h"
#include "test_text.h"

namespace ferrypost {
namespace {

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

TEST(HeaderLineLimit, OnlyValuesThatWouldPassItAreEncoded) {
  struct Case {
    const char* what;
    const char* name;
    std::vector<std::string> values;
    std::vector<bool> encoded;  // per value
  };
  const std::string words = [] {
    std::string w;
    while (w.size() < 3000) w += "word" + std::to_string(w.size()) + " ";
    return w;
  }();
  const Case cases[] = {
      {"a 1,500-character word", "Subject", {repeat("x", 1500)}, {true}},
      {"998 octets with the name: fits", "Subject", {repeat("x", 989)}, {false}},
      {"999 octets", "Subject", {repeat("x", 990)}, {true}},
      {"the long run after short words", "Subject", {"a few words " + repeat("x", 1200)}, {true}},
      {"many short words fold as they are", "Subject", {words}, {false}},
      {"a last value may end the line at 998", "X-Long", {"a", repeat("y", 987)}, {false, false}},
      {"the comma of a fold counts", "X-Long", {repeat("y", 990), "a"}, {true, false}},
      {"without the comma it fits", "X-Long", {repeat("y", 990)}, {false}},
      {"only the long one changes",
       "X-Long",
       {"a", repeat("y", 1000), "b c"},
       {false, true, false}},
      {"already encoded words fold", "Subject", {repeat("\xC3\xA9", 600)}, {true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> values = stored(c.name, c.values);
    for (size_t i = 0; i < values.size(); ++i) {
      EXPECT_EQ(values[i] != c.values[i], c.encoded[i]) << i;
      if (c.encoded[i]) {
        EXPECT_EQ(values[i].rfind("=?UTF-8?q?", 0), 0u) << i;
      }
    }
    for (const std::string& line : crlfLines(headerLine(c.name, values))) {
      EXPECT_LE(line.size(), 998u);
    }
  }
  // The run becomes 63-character words, one to a line after the first.
  std::vector<std::string> subject = stored("Subject", {repeat("x", 1500)});
  EXPECT_EQ(subject.front().substr(0, 76), "=?UTF-8?q?" + repeat("x", 63) + "?= ");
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

}  // namespace
}  // namespace ferrypost
