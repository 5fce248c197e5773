#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crlf_lines.h"
#include "delivery/mail/body_encoding.h"
#include "delivery/mail/header_encoding.h"
#include "delivery/mail/message.h"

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

// The values as a message stores them under the name.
std::vector<std::string> stored(std::string_view name, std::vector<std::string> values) {
  Message message;
  message.setHeader(name, std::move(values));
  return *message.header(name);
}

TEST(AddressHeaders, NamesEncodedAddressesKept) {
  struct Case {
    std::string value;
    std::string stored;
  };
  std::string xWords;
  for (int i = 0; i < 15; ++i) xWords += "=?UTF-8?q?" + repeat("X", 63) + "?= ";
  xWords += "=?UTF-8?q?" + repeat("X", 55) + "?=";
  const Case cases[] = {
      {"Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m <alice@example.com>",
       "=?UTF-8?q?Zo=C3=AB_=C3=85ngstr=C3=B6m?= <alice@example.com>"},
      // Quotes go, the words stay; a comma or quote inside a word is encoded.
      {"\"\xC3\x85ngstr\xC3\xB6m, \\\"Zo\xC3\xAB\\\"\" <a@example.com>",
       "=?UTF-8?q?=C3=85ngstr=C3=B6m=2C_=22Zo=C3=AB=22?= <a@example.com>"},
      {"  Zo\xC3\xAB (at work)  <a@example.com> (comment)", "=?UTF-8?q?Zo=C3=AB?= <a@example.com>"},
      {"<j\xC3\xB6rg@example.com>", "j\xC3\xB6rg@example.com"},
      // A domain goes as its A-label, after the mapping (capitals, full stops).
      {"j\xC3\xB6rg@B\xC3\xBC" "cher.example", "j\xC3\xB6rg@xn--bcher-kva.example"},
      {"a@b\xC3\xBC" "cher\xE3\x80\x82" "example", "a@xn--bcher-kva.example"},
      // An ASCII name is kept as written when only the address changes.
      {"\"Smith, J.\" <j@b\xC3\xBC" "cher.example>", "\"Smith, J.\" <j@xn--bcher-kva.example>"},
      {"\"j\xC3\xB6rg smith\"@example.com", "\"j\xC3\xB6rg smith\"@example.com"},
      // Refused, as any value that names no mailbox: stored as any header value is.
      {"a@b\xFF.example", "=?UTF-8?q?a@b=FF.example?="},
      {"Bee\r\n <b@example.com>", "=?UTF-8?q?Bee=0D=0A_<b@example.com>?="},
      // A name too long for a line becomes encoded words, which fold; the address stays.
      {repeat("X", 1000) + " <a@example.com>", xWords + " <a@example.com>"},
      // Not one mailbox: the whole value as encoded words, as for any header.
      {"Zo\xC3\xAB <a@example.com>, b@example.com",
       "=?UTF-8?q?Zo=C3=AB_<a@example.com>,_b@example.com?="},
      {"Zo\xC3\xAB", "=?UTF-8?q?Zo=C3=AB?="},
      // Printable ASCII stays byte for byte, however it is written.
      {"  Sender   (x) <a@example.com>", "  Sender   (x) <a@example.com>"},
  };
  for (const Case& c : cases) {
    for (const char* name : {"From", "To", "Cc", "Bcc"}) {
      EXPECT_EQ(stored(name, {c.value}), std::vector<std::string>{c.stored})
          << name << " " << c.value;
    }
  }
  // Other headers encode the whole value.
  EXPECT_EQ(stored("Subject", {"Zo\xC3\xAB <a@example.com>"}),
            std::vector<std::string>{"=?UTF-8?q?Zo=C3=AB_<a@example.com>?="});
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
      {"only the long one changes", "X-Long", {"a", repeat("y", 1000), "b c"},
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
