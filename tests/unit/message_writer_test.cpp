/*
 * Compares whole messages from MessageWriter byte for byte: header order, encodings, boundaries
 * and the nesting of parts. The fixture fixes the clock, the random bytes and the media types, so
 * the same message gives the same text on every run. A writer is started first and then asked for
 * pieces until an empty one comes. Other tests check attachment headers alone, piece sizes, a
 * failing random source and how Message stores headers.
 */
#include "delivery/mail/message_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/text.h"
#include "delivery/mail/attachment_headers.h"

namespace ferrypost {
namespace {

// 2024-07-03 07:30:00 UTC
constexpr std::time_t kPinned = 1719991800;

class Writer : public ::testing::Test {
 protected:
  // The Date field is written in local time, so the zone is fixed before each test.
  void SetUp() override { setTimeZone("UTC0"); }
  // DateUsesTheLocalZone leaves another zone behind; the process goes back to UTC, not to the zone
  // it was started with.
  void TearDown() override { setTimeZone("UTC0"); }

  static void setTimeZone(const char* tz) {
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; not every time conversion does so by itself.
    tzset();
  }

  // The result points at the fixture's table_, so a writer using these seams must not outlive the
  // test.
  WriterSeams pinned() {
    WriterSeams seams;
    seams.clock = [] { return std::chrono::system_clock::from_time_t(kPinned); };
    // Every call starts again at A0. The 16 bytes of a message identifier therefore read a0 to af,
    // and the 30 bytes of a boundary a0 to bd.
    seams.random = [](unsigned char* out, size_t n) {
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(0xA0 + i);
      return true;
    };
    seams.mediaTypes = &table_;
    return seams;
  }

  std::string write(const Message& m) {
    MessageWriter writer(m, pinned());
    // start has to succeed before pieces are asked for; an empty piece then marks the end of the
    // message.
    EXPECT_TRUE(writer.start());
    std::string out;
    for (auto piece = writer.next(); !piece.empty(); piece = writer.next()) out.append(piece);
    return out;
  }

  // Gives the smallest message the tests build on: one sender, a subject and an HTML body. An
  // empty recipient list still sets the To header.
  static Message compose(std::string_view body, std::vector<std::string> to = {"to@example.com"}) {
    Message m;
    std::vector<std::string> from{"Sender <from@example.com>"};
    m.setHeader("From", from);
    m.setHeader("To", to);
    std::vector<std::string> subject{"Hi"};
    m.setHeader("Subject", subject);
    m.setBody("text/html", body);
    return m;
  }

  // The empty path keeps the machine's own registry out of the expected types.
  MediaTypeTable table_{""};
  // The 30 pinned random bytes as 60 hexadecimal digits. Nested multiparts put a prefix before the
  // same digits.
  static constexpr const char* kBoundary =
      "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbd";
};

TEST_F(Writer, SinglePartMessage) {
  Message m = compose("<p>caf\xC3\xA9</p>\n.x");
  std::vector<std::string> bcc{"hidden@example.com"};
  m.setHeader("Bcc", bcc);
  // Bcc is set on the message but absent from the text, so hidden recipients are not shown to the
  // others. The body's bare line break becomes CRLF, its last line gets no added end, and the
  // leading dot is not doubled at this stage.
  EXPECT_EQ(write(m),
            "MIME-Version: 1.0\r\n"
            "Date: Wed, 03 Jul 2024 07:30:00 +0000\r\n"
            "Message-ID: <a0a1a2a3a4a5a6a7a8a9aaabacadaeaf@example.com>\r\n"
            "From: Sender <from@example.com>\r\n"
            "To: to@example.com\r\n"
            "Subject: Hi\r\n"
            "Content-Type: text/html; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "<p>caf=C3=A9</p>\r\n"
            ".x");
}

TEST_F(Writer, MessageIdNamesTheSendersDomainOrElseThisHost) {
  // The domain comes from the parsed From address, in its A-label form when it is not ASCII. A
  // From value that names no mailbox falls back to the host name.
  const struct {
    std::string from;
    std::string id;
  } cases[] = {
      {"a@example.com", "<a0a1a2a3a4a5a6a7a8a9aaabacadaeaf@example.com>"},
      {"J\xC3\xB6rg <j@b\xC3\xBC"
       "cher.example>",
       "<a0a1a2a3a4a5a6a7a8a9aaabacadaeaf@xn--bcher-kva.example>"},
      {"not an address", "<a0a1a2a3a4a5a6a7a8a9aaabacadaeaf@host.example>"},
  };
  for (const auto& c : cases) {
    Message m = compose("");
    m.setHeader("From", {c.from});
    WriterSeams seams = pinned();
    // Replaced so that the fallback does not depend on the name of the machine running the test.
    seams.hostName = [] { return std::string("host.example"); };
    MessageWriter writer(m, seams);
    ASSERT_TRUE(writer.start());
    // The stamps are read after start, without asking for any piece of the message.
    EXPECT_EQ(writer.stamps().messageId, c.id) << c.from;
  }
  // Real random bits: no two messages share an identifier.
  Message m = compose("");
  // No seams are passed, so both writers draw from the default random source though they share one
  // message.
  MessageWriter first(m), second(m);
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(second.start());
  EXPECT_NE(first.stamps().messageId, second.stamps().messageId);
}

TEST_F(Writer, EmptyBodyAndNoRecipients) {
  Message m = compose("", {});
  // An empty recipient list still gives a bare "To:" line. The blank line that ends the header is
  // the last thing written.
  EXPECT_EQ(write(m),
            "MIME-Version: 1.0\r\n"
            "Date: Wed, 03 Jul 2024 07:30:00 +0000\r\n"
            "Message-ID: <a0a1a2a3a4a5a6a7a8a9aaabacadaeaf@example.com>\r\n"
            "From: Sender <from@example.com>\r\n"
            "To:\r\n"
            "Subject: Hi\r\n"
            "Content-Type: text/html; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n");
}

TEST_F(Writer, MultipartWithAwkwardNames) {
  Message m = compose("body\n");
  // 57 bytes fill one base64 line of 76 characters, so 58 spill a single byte onto a second line,
  // "cA==".
  const std::string pdf(58, 'p');
  // The part shows the last component of the path, and the capital extension still finds
  // application/pdf.
  m.attach("C:\\docs\\Report.PDF", pdf);
  // With no content the part is its headers, the blank line and then the line break that belongs
  // to the next boundary. The built-in table has no entry for txt, hence the general type.
  m.attach("empty.txt", "");
  m.attach("say \"hi\".bin", "x");
  // A line break cannot stand inside a quoted name, so this name takes the percent-encoded form,
  // where it becomes %0A.
  m.attach("line\nbreak.txt", "y");
  const std::string b = kBoundary;
  // The line break before a boundary belongs to the boundary. The body ends in a break of its own,
  // so an empty line appears before the first attachment, and a reader gets the body back with its
  // ending.
  EXPECT_EQ(write(m),
            "MIME-Version: 1.0\r\n"
            "Date: Wed, 03 Jul 2024 07:30:00 +0000\r\n"
            "Message-ID: <a0a1a2a3a4a5a6a7a8a9aaabacadaeaf@example.com>\r\n"
            "From: Sender <from@example.com>\r\n"
            "To: to@example.com\r\n"
            "Subject: Hi\r\n"
            "Content-Type: multipart/mixed;\r\n boundary=" +
                b +
                "\r\n"
                "\r\n"
                "--" +
                b +
                "\r\n"
                "Content-Transfer-Encoding: quoted-printable\r\n"
                "Content-Type: text/html; charset=UTF-8\r\n"
                "\r\n"
                "body\r\n"
                "\r\n--" +
                b +
                "\r\n"
                "Content-Disposition: attachment; filename=\"Report.PDF\"\r\n"
                "Content-Transfer-Encoding: base64\r\n"
                "Content-Type: application/pdf; name=\"Report.PDF\"\r\n"
                "\r\n"
                "cHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBw\r\n"
                "cA==\r\n"
                "--" +
                b +
                "\r\n"
                "Content-Disposition: attachment; filename=\"empty.txt\"\r\n"
                "Content-Transfer-Encoding: base64\r\n"
                "Content-Type: application/octet-stream; name=\"empty.txt\"\r\n"
                "\r\n"
                "\r\n--" +
                b +
                "\r\n"
                "Content-Disposition: attachment; filename=\"say \\\"hi\\\".bin\"\r\n"
                "Content-Transfer-Encoding: base64\r\n"
                "Content-Type: application/octet-stream; name=\"say \\\"hi\\\".bin\"\r\n"
                "\r\n"
                "eA==\r\n"
                "--" +
                b +
                "\r\n"
                "Content-Disposition: attachment; filename*=UTF-8''line%0Abreak.txt\r\n"
                "Content-Transfer-Encoding: base64\r\n"
                "Content-Type: application/octet-stream; name*=UTF-8''line%0Abreak.txt\r\n"
                "\r\n"
                "eQ==\r\n"
                "--" +
                b + "--\r\n");
}

// The head every golden layout below shares, up to the message's own content fields.
std::string goldenHead(const std::string& extra = "") {
  // The extra fields go after Subject because the expected messages show added headers there,
  // ahead of the content fields.
  return "MIME-Version: 1.0\r\n"
         "Date: Wed, 03 Jul 2024 07:30:00 +0000\r\n"
         "Message-ID: <a0a1a2a3a4a5a6a7a8a9aaabacadaeaf@example.com>\r\n"
         "From: Sender <from@example.com>\r\n"
         "To: to@example.com\r\n"
         "Subject: Hi\r\n" +
         extra;
}

TEST_F(Writer, TextAlone) {
  Message m = compose("");
  // Replaces the empty HTML body set by compose, so there is one text part and no multipart around
  // it.
  m.setBody("text/plain", "caf\xC3\xA9\n");
  EXPECT_EQ(write(m), goldenHead() +
                          "Content-Type: text/plain; charset=UTF-8\r\n"
                          "Content-Transfer-Encoding: quoted-printable\r\n"
                          "\r\n"
                          "caf=C3=A9\r\n");
}

// The text first: readers show the last alternative they can.
TEST_F(Writer, TextAndHtmlWithReplyToAndOwnHeaders) {
  Message m = compose("<p>hi</p>");
  // Plain text beside the HTML body is what turns the message into multipart/alternative.
  m.setPlainText("hi");
  // In Reply-To the display name alone is encoded and the address stays readable, while the X-Note
  // value below is encoded as a whole.
  m.setHeader("Reply-To", {"St\xC3\xB8tte <help@example.com>", "x@example.com"});
  m.setHeader("List-Unsubscribe", {"<mailto:u@example.com>"});
  m.setHeader("X-Note", {"caf\xC3\xA9 au lait"});
  // The prefix marks the boundary of the alternative part. It is there even though no other
  // multipart surrounds it.
  const std::string a = std::string("alt-") + kBoundary;
  EXPECT_EQ(write(m), goldenHead("Reply-To: =?UTF-8?q?St=C3=B8tte?= <help@example.com>, "
                                 "x@example.com\r\n"
                                 "List-Unsubscribe: <mailto:u@example.com>\r\n"
                                 "X-Note: =?UTF-8?q?caf=C3=A9_au_lait?=\r\n") +
                          "Content-Type: multipart/alternative;\r\n boundary=" + a +
                          "\r\n"
                          "\r\n"
                          "--" +
                          a +
                          "\r\n"
                          "Content-Transfer-Encoding: quoted-printable\r\n"
                          "Content-Type: text/plain; charset=UTF-8\r\n"
                          "\r\n"
                          "hi\r\n"
                          "--" +
                          a +
                          "\r\n"
                          "Content-Transfer-Encoding: quoted-printable\r\n"
                          "Content-Type: text/html; charset=UTF-8\r\n"
                          "\r\n"
                          "<p>hi</p>\r\n"
                          "--" +
                          a + "--\r\n");
}

// mixed( alternative( text, related( HTML, inline parts ) ), attachments ):
// each multipart's own boundary, none the start of another's.
TEST_F(Writer, TextHtmlInlineAndAttachments) {
  Message m = compose("<img src=\"cid:logo@x\">");
  m.setPlainText("see logo");
  ByteBlocks logo, dot;
  logo.append("PNG");
  dot.append("x");
  // The file name is taken from the content identifier: the part before the "@" here, and the part
  // after the slash for "img/dot.gif". The second has an extension and so gets image/gif; the
  // first falls back to the general type. Content-ID keeps the identifier unchanged.
  m.attachInline("logo@x", logo);
  m.attachInline("img/dot.gif", dot);
  m.attach("a.pdf", "%PDF");
  // One random value serves three boundaries. The prefixes keep a line of one multipart from being
  // taken for a line of another.
  const std::string b = kBoundary, a = "alt-" + b, r = "rel-" + b;
  // Inner multiparts close before outer ones go on: first related, then alternative, then the
  // attachment follows in mixed. After an inner closing line comes an empty line, since the next
  // boundary brings its own line break.
  EXPECT_EQ(write(m), goldenHead() + "Content-Type: multipart/mixed;\r\n boundary=" + b +
                          "\r\n\r\n"
                          "--" +
                          b +
                          "\r\n"
                          "Content-Type: multipart/alternative;\r\n boundary=" +
                          a +
                          "\r\n\r\n"
                          "--" +
                          a +
                          "\r\n"
                          "Content-Transfer-Encoding: quoted-printable\r\n"
                          "Content-Type: text/plain; charset=UTF-8\r\n"
                          "\r\n"
                          "see logo\r\n"
                          "--" +
                          a +
                          "\r\n"
                          "Content-Type: multipart/related; type=\"text/html\";\r\n boundary=" +
                          r +
                          "\r\n\r\n"
                          "--" +
                          r +
                          "\r\n"
                          "Content-Transfer-Encoding: quoted-printable\r\n"
                          "Content-Type: text/html; charset=UTF-8\r\n"
                          "\r\n"
                          "<img src=3D\"cid:logo@x\">\r\n"
                          "--" +
                          r +
                          "\r\n"
                          "Content-Disposition: inline; filename=\"logo\"\r\n"
                          "Content-Transfer-Encoding: base64\r\n"
                          "Content-Type: application/octet-stream; name=\"logo\"\r\n"
                          "Content-ID: <logo@x>\r\n"
                          "\r\n"
                          "UE5H\r\n"
                          "--" +
                          r +
                          "\r\n"
                          "Content-Disposition: inline; filename=\"dot.gif\"\r\n"
                          "Content-Transfer-Encoding: base64\r\n"
                          "Content-Type: image/gif; name=\"dot.gif\"\r\n"
                          "Content-ID: <img/dot.gif>\r\n"
                          "\r\n"
                          "eA==\r\n"
                          "--" +
                          r +
                          "--\r\n"
                          "\r\n--" +
                          a +
                          "--\r\n"
                          "\r\n--" +
                          b +
                          "\r\n"
                          "Content-Disposition: attachment; filename=\"a.pdf\"\r\n"
                          "Content-Transfer-Encoding: base64\r\n"
                          "Content-Type: application/pdf; name=\"a.pdf\"\r\n"
                          "\r\n"
                          "JVBERg==\r\n"
                          "--" +
                          b + "--\r\n");
}

// With no HTML to name them, inline parts follow the text in a mixed.
TEST_F(Writer, InlinePartsBesideText) {
  Message m = compose("");
  m.setBody("text/plain", "t");
  ByteBlocks logo;
  logo.append("PNG");
  // The name stops at the first "@", so "logo.png" remains and gives image/png, while Content-ID
  // keeps both signs.
  m.attachInline("logo.png@a@b.example", logo);
  const std::string b = kBoundary;
  // The text and the inline part are direct children of mixed, with no related level between them.
  EXPECT_EQ(write(m), goldenHead() + "Content-Type: multipart/mixed;\r\n boundary=" + b +
                          "\r\n\r\n"
                          "--" +
                          b +
                          "\r\n"
                          "Content-Transfer-Encoding: quoted-printable\r\n"
                          "Content-Type: text/plain; charset=UTF-8\r\n"
                          "\r\n"
                          "t\r\n"
                          "--" +
                          b +
                          "\r\n"
                          "Content-Disposition: inline; filename=\"logo.png\"\r\n"
                          "Content-Transfer-Encoding: base64\r\n"
                          "Content-Type: image/png; name=\"logo.png\"\r\n"
                          "Content-ID: <logo.png@a@b.example>\r\n"
                          "\r\n"
                          "UE5H\r\n"
                          "--" +
                          b + "--\r\n");
}

// A name with a byte from 0x80 leaves no 8-bit byte in the part's headers: RFC
// 2231 segments for filename, encoded words in quotes for name, where a quote
// or backslash of the name must not stand raw.
TEST(AttachmentHeaders, NonAsciiNamesAreEncoded) {
  // The same name is written by two rules. A quote is %22 in filename and =22 in name; a space is
  // %20 in one and an underscore in the other.
  struct Case {
    std::string name;
    std::string headers;
  } cases[] = {
      {"r\xC3\xA9sum\xC3\xA9.pdf",
       "Content-Disposition: attachment;\r\n"
       " filename*0*=UTF-8''r%C3%A9sum%C3%A9.pdf\r\n"
       "Content-Transfer-Encoding: base64\r\n"
       "Content-Type: application/pdf;\r\n"
       " name=\"=?UTF-8?q?r=C3=A9sum=C3=A9.pdf?=\"\r\n"},
      {"a\"b\\c \xC3\xA9\t.txt",
       "Content-Disposition: attachment;\r\n"
       " filename*0*=UTF-8''a%22b%5Cc%20%C3%A9%09.txt\r\n"
       "Content-Transfer-Encoding: base64\r\n"
       "Content-Type: application/pdf;\r\n"
       " name=\"=?UTF-8?q?a=22b=5Cc_=C3=A9=09.txt?=\"\r\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    // The type is the caller's: the second name ends in .txt, yet the part says application/pdf.
    appendAttachmentHeaders(out, c.name, "application/pdf");
    EXPECT_EQ(out, c.headers) << c.name;
  }
}

// Whatever the name, the part keeps its three headers in order, every byte
// printable ASCII and every line within its limit; a folded name has its
// whole characters in each RFC 2231 segment and quotes only at its ends.
TEST(AttachmentHeaders, LongNamesFold) {
  auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out.append(s);
    return out;
  };
  // A plain name of 954 characters gives 44 + 954 = 998 octets and stays on one line; 955 folds.
  // Escapes count too: 480 quotes take two octets each, 960 + 44 = 1004, and 400 line breaks take
  // three each as %0A, 1200 in all.
  struct Case {
    const char* label;
    std::string name;
    bool folded;
  } cases[] = {
      // "Content-Disposition: attachment; filename=\"N\"" is 44 octets and N.
      {"ASCII at 998 octets", std::string(950, 'a') + ".pdf", false},
      {"ASCII one past 998", std::string(951, 'a') + ".pdf", true},
      {"1,200 ASCII characters", std::string(1196, 'a') + ".pdf", true},
      {"quoted pairs past 998", repeat("\"", 480), true},
      {"control characters past 998", repeat("\n", 400), true},
      {"400 UTF-8 characters", repeat("\xC3\xA9\xE4\xB8\xAD \xF0\x9F\x98\x80\"x", 66) + "a.pdf",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out;
    appendAttachmentHeaders(out, c.name, "application/pdf");
    ASSERT_GE(out.size(), 2u);
    // The loop below relies on this: with a CRLF at the end, each search finds one and the
    // position moves forward.
    ASSERT_EQ(out.substr(out.size() - 2), "\r\n");
    std::vector<std::string> lines;
    for (size_t at = 0; at < out.size();) {
      size_t end = out.find("\r\n", at);
      lines.push_back(out.substr(at, end - at));
      at = end + 2;
    }
    // A header that has to fold is held to the shorter length RFC 5322 recommends; an unfolded one
    // may use the full 998 octets.
    const size_t limit = c.folded ? 78 : 998;
    std::vector<std::string> heads;
    size_t longest = 0;
    for (const auto& line : lines) {
      longest = std::max(longest, line.size());
      EXPECT_LE(line.size(), limit) << line;
      // Bytes from 0x80 fail whether char is signed or not: they are either negative or above
      // 0x7E.
      for (char ch : line) ASSERT_TRUE(ch >= 0x20 && ch <= 0x7E) << line;
      // A line that starts with a space continues the header above it, so the other lines alone
      // carry field names.
      if (line[0] != ' ') heads.push_back(line.substr(0, line.find(':')));
    }
    EXPECT_EQ(heads, (std::vector<std::string>{"Content-Disposition", "Content-Transfer-Encoding",
                                               "Content-Type"}));
    if (!c.folded) {
      EXPECT_EQ(lines.size(), 3u);
      // Exactly 998 shows that the case sits on the limit and does not merely stay below it.
      EXPECT_EQ(longest, 998u);
      continue;
    }
    ASSERT_EQ(lines[0], "Content-Disposition: attachment;");
    std::string joined;
    size_t i = 1;
    for (; lines[i][0] == ' '; ++i) {
      // The charset mark stands in segment 0 alone; later segments carry a number and their bytes.
      const std::string prefix =
          " filename*" + std::to_string(i - 1) + "*=" + (i == 1 ? "UTF-8''" : "");
      ASSERT_EQ(lines[i].substr(0, prefix.size()), prefix);
      std::string_view value = std::string_view(lines[i]).substr(prefix.size());
      // A segment is the last when the next line starts a new header. A semicolon ends every
      // segment but that one.
      const bool last = lines[i + 1][0] != ' ';
      ASSERT_EQ(value.ends_with(';'), !last) << lines[i];
      if (!last) value.remove_suffix(1);
      std::string segment;
      for (size_t k = 0; k < value.size(); ++k) {
        if (value[k] != '%') {
          segment.push_back(value[k]);
          continue;
        }
        // An escape needs the percent sign and two digits within the same segment, so k + 3 may
        // not pass its end.
        ASSERT_LE(k + 3, value.size()) << "a split %XX in " << lines[i];
        const std::string hex(value.substr(k + 1, 2));
        segment.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
        // Skips the two digits; the loop's own step passes the percent sign.
        k += 2;
      }
      // Each segment is checked before it is joined, because a character split between two would
      // look whole again afterwards.
      EXPECT_TRUE(isValidUtf8(segment)) << lines[i];
      joined.append(segment);
    }
    EXPECT_EQ(joined, c.name);
    EXPECT_EQ(lines[i++], "Content-Transfer-Encoding: base64");
    ASSERT_EQ(lines[i++], "Content-Type: application/pdf;");
    std::string quoted;
    // Each line is followed by a space, so the joined text ends in the closing quote and one
    // space, as the next check expects.
    for (; i < lines.size(); ++i) quoted.append(lines[i]).append(" ");
    ASSERT_TRUE(quoted.starts_with(" name=\"=?UTF-8?q?") && quoted.ends_with("?=\" ")) << quoted;
    // Index 7 is the first character after the opening quote. The next quote or backslash must be
    // the closing quote, just before the added space, so none of the name's own stands raw.
    EXPECT_EQ(quoted.find_first_of("\"\\", 7), quoted.size() - 2) << quoted;
  }
}

TEST_F(Writer, DateUsesTheLocalZone) {
  const auto when = std::chrono::system_clock::from_time_t(kPinned);
  // The rule puts July in summer time, two hours ahead, so 07:30 UTC is written 09:30 +0200. The
  // second zone is three and a half hours behind and gives 04:00.
  setTimeZone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(formatDate(when), "Wed, 03 Jul 2024 09:30:00 +0200");
  setTimeZone("<-0330>3:30");
  EXPECT_EQ(formatDate(when), "Wed, 03 Jul 2024 04:00:00 -0330");
}

TEST_F(Writer, BoundariesDifferBetweenMessages) {
  Message m = compose("x");
  m.attach("a", "1");
  // Uses the default random source and reads the boundary from the first piece, which must hold
  // that header line whole. The 9 is the length of "boundary=".
  auto boundaryOf = [&] {
    MessageWriter writer(m);
    EXPECT_TRUE(writer.start());
    std::string head(writer.next());
    size_t at = head.find("boundary=") + 9;
    return head.substr(at, head.find("\r\n", at) - at);
  };
  std::string first = boundaryOf();
  // Thirty random bytes as hexadecimal digits. The attachment makes the outer multipart a mixed
  // one, whose boundary has no prefix.
  EXPECT_EQ(first.size(), 60u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first, boundaryOf());
}

TEST_F(Writer, FailingRandomSourceWritesNothing) {
  Message m = compose("x");
  m.attach("a", "1");
  WriterSeams seams = pinned();
  // Stands for a random source that cannot deliver. start must report it, since a message without
  // random bits would have no unique identifier or boundary.
  seams.random = [](unsigned char*, size_t) { return false; };
  MessageWriter writer(m, seams);
  auto started = writer.start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().text.find("random"), std::string::npos);
  // After a failed start the writer behaves as if at its end, so a loop that reads until an empty
  // piece sends nothing.
  EXPECT_TRUE(writer.next().empty());
}

TEST_F(Writer, StreamsInBoundedPieces) {
  // The body of 3 MiB and the attachment of 5 MiB go through different encoders, so both are held
  // to the piece limit.
  std::string body(3 << 20, 'a');
  std::string content(5 << 20, '\x01');
  Message m = compose(body);
  m.attach("big.bin", content);
  MessageWriter writer(m, pinned());
  ASSERT_TRUE(writer.start());
  size_t total = 0, largest = 0;
  for (auto piece = writer.next(); !piece.empty(); piece = writer.next()) {
    total += piece.size();
    largest = std::max(largest, piece.size());
  }
  // Headers and base64 make the output larger than its input; a smaller total would mean that
  // content was dropped.
  EXPECT_GT(total, body.size() + content.size());
  // A piece may pass the nominal size, but by less than 200 bytes, however large the message is.
  EXPECT_LT(largest, MessageWriter::kPieceSize + 200);
}

// Attachments are kept in blocks; the lines must come out as for one piece,
// whatever the size and however the bytes arrived.
TEST_F(Writer, BlocksWriteAsOneContent) {
  auto written = [&](const Message& m) {
    MessageWriter writer(m, pinned());
    EXPECT_TRUE(writer.start());
    std::string out;
    for (auto piece = writer.next(); !piece.empty(); piece = writer.next()) out.append(piece);
    return out;
  };
  std::string content;
  for (size_t i = 0; content.size() < 2 * ByteBlocks::kBlockSize + 100; ++i) {
    // The values run through all 251 residues before they repeat, so a shifted or swapped stretch
    // of bytes is likely to show.
    content.push_back(static_cast<char>(i * 7 % 251));
  }
  // The sizes cover no content, less than the 57 bytes of one base64 line, exactly one block, one
  // byte into a second, and more than two blocks.
  for (size_t size : {size_t{0}, size_t{56}, ByteBlocks::kBlockSize, ByteBlocks::kBlockSize + 1,
                      content.size()}) {
    const std::string_view bytes = std::string_view(content).substr(0, size);
    ByteBlocks blocks;
    // Bytes arrive in runs of 10007, so a run can cross the end of a block; substr shortens the
    // last one.
    for (size_t at = 0; at < bytes.size(); at += 10007) blocks.append(bytes.substr(at, 10007));
    ASSERT_EQ(blocks.joined(), bytes);
    // Written as i + 1 so that an empty list does not wrap below zero. The last block is left out
    // because it may be partly filled.
    for (size_t i = 0; i + 1 < blocks.blocks().size(); ++i) {
      EXPECT_EQ(blocks.blocks()[i].size(), ByteBlocks::kBlockSize);
    }
    Message inBlocks = compose("x"), whole = compose("x");
    inBlocks.attach("a.bin", blocks);
    whole.attach("a.bin", bytes);
    // Both messages are written with the same pinned seams and differ just in how the content was
    // attached, so any difference comes from the blocks.
    EXPECT_EQ(written(inBlocks), written(whole)) << size << " bytes";
  }
}

TEST(Message, SetHeaderStoresEncodedValues) {
  Message m;
  // Encoding happens when the header is set, value by value: the ASCII address stays as given and
  // the other has its name encoded.
  m.setHeader("To", {"plain@example.com", "J\xC3\xB6rg <j@example.com>"});
  EXPECT_EQ(*m.header("To"), (std::vector<std::string>{"plain@example.com",
                                                       "=?UTF-8?q?J=C3=B6rg?= <j@example.com>"}));
  // Setting a header again replaces its whole list of values and does not add to it.
  m.setHeader("To", {"x@example.com"});
  EXPECT_EQ(*m.header("To"), std::vector<std::string>{"x@example.com"});
  // Names are matched by exact case, and a name that was not set gives a null pointer, so callers
  // must check before they dereference.
  EXPECT_EQ(m.header("to"), nullptr);
}

}  // namespace
}  // namespace ferrypost
