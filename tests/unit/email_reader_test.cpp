#include "endpoint/email_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "result_text.h"

namespace ferrypost {
namespace {

// Reads a body fed in pieces of the given size, so events split across pieces.
Result<> read(const std::string& body, Email& email, size_t pieceSize) {
  EmailReader reader(email);
  for (size_t i = 0; i < body.size(); i += pieceSize) {
    reader.feed(std::string_view(body).substr(i, pieceSize));
  }
  return reader.finish();
}

std::string errorOf(const std::string& body) {
  std::string first;
  for (size_t piece : {body.size() + 1, size_t{1}, size_t{3}}) {
    Email email;
    std::string text = errorText(read(body, email, piece));
    if (piece == body.size() + 1) first = text;
    EXPECT_EQ(text, first) << "piece size " << piece << " for " << body;
  }
  return first;
}

Email parsed(const std::string& body) {
  Email email;
  EXPECT_EQ(errorText(read(body, email, 2)), "");
  return email;
}

TEST(EmailReader, ErrorTexts) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF"},
      {" \r\n\t", "EOF"},
      {"{\"to\": [\"a\"", "unexpected EOF"},
      {"{", "unexpected EOF"},
      {"{\"subject\": \"x\", }",
       "invalid character '}' looking for beginning of object key string"},
      {"{\"subject\" \"x\"}", "invalid character '\"' after object key"},
      {"{\"subject\": \"x\" \"y\"}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"subject\": \"a\nb\"}", "invalid character '\\x0a' in string literal"},
      {"{\"subject\": \"\\x\"}", "invalid character 'x' in string escape code"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"to\": tx}", "invalid character 'x' in literal true (expecting 'r')"},
      {"[nulx]", "invalid character 'x' in literal null (expecting 'l')"},
      {"{trunq", "invalid character 't' looking for beginning of object key string"},
      {"[-x]", "invalid character 'x' in numeric literal"},
      {"[1x]", "invalid character 'x' after array element"},
      // where a closed container or a ":" leaves the parser
      {"{\"to\": [] \"cc\": []}", "invalid character '\"' after object key:value pair"},
      {"{\"to\": [[], {} 1]}", "invalid character '1' after array element"},
      {"{\"subject\": }", "invalid character '}' looking for beginning of value"},
      // A long number cut by pieces: its first character still says it is one.
      {"[1.00000000000000e]", "invalid character ']' in numeric literal"},
      // kinds: first wrong kind in document order, syntax errors win
      {"{\"to\": \"a\"}", "json: cannot unmarshal string into field Email.to of type []string"},
      {"{\"to\": [\"a\", 5]}",
       "json: cannot unmarshal number 5 into field Email.to of type string"},
      {"{\"subject\": true, \"to\": 1}",
       "json: cannot unmarshal bool into field Email.subject of type string"},
      {"{\"subject\": [], \"to\": 1", "unexpected EOF"},
      {"{\"smtpport\": 587.0}",
       "json: cannot unmarshal number 587.0 into field Email.smtpport of type int64"},
      {"{\"smtpport\": 5e2}",
       "json: cannot unmarshal number 5e2 into field Email.smtpport of type int64"},
      {"{\"smtpport\": \"587\"}",
       "json: cannot unmarshal string into field Email.smtpport of type int64"},
      {"{\"smtpport\": 9223372036854775808}",
       "json: cannot unmarshal number 9223372036854775808 into field Email.smtpport of type int64"},
      {"{\"attachments\": {\"a\": 1}}",
       "json: cannot unmarshal number 1 into field Email.attachments of type string"},
      {"{\"attachments\": [\"a\"]}",
       "json: cannot unmarshal array into field Email.attachments of type map[string]string"},
      {"[\"a\"]", "json: cannot unmarshal array into Email"},
      {"\"a\"", "json: cannot unmarshal string into Email"},
      {"12", "json: cannot unmarshal number 12 into Email"},
      // a long number is quoted by its first 256 bytes, whatever the pieces
      {"{\"smtpport\": " + std::string(300, '9') + "}",
       "json: cannot unmarshal number " + std::string(256, '9') +
           "... into field Email.smtpport of type int64"},
      {"{\"to\": [-" + std::string(300, '1') + ".5]}",
       "json: cannot unmarshal number -" + std::string(255, '1') +
           "... into field Email.to of type string"},
      {"{\"smtpport\": " + std::string(256, '9') + "}",
       "json: cannot unmarshal number " + std::string(256, '9') +
           " into field Email.smtpport of type int64"},
      {"{\"text\": 1}", "json: cannot unmarshal number 1 into field Email.text of type string"},
      {"{\"replyto\": \"a\"}",
       "json: cannot unmarshal string into field Email.replyto of type []string"},
      {"{\"headers\": [\"a\"]}",
       "json: cannot unmarshal array into field Email.headers of type map[string]string"},
      {"{\"headers\": {\"X-A\": {}}}",
       "json: cannot unmarshal object into field Email.headers of type string"},
      {"{\"inline\": {\"a\": true}}",
       "json: cannot unmarshal bool into field Email.inline of type string"},
      {"{\"report\": \"true\"}",
       "json: cannot unmarshal string into field Email.report of type bool"},
      {"{\"report\": 1}", "json: cannot unmarshal number 1 into field Email.report of type bool"},
      {"{\"report\": [true]}", "json: cannot unmarshal array into field Email.report of type bool"},
      // unknown keys take any value
      {"{\"other\": [1, {\"a\": [true]}], \"x\": 2}", ""},
      {"null", ""},
      {"{} trailing words", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.body), c.error) << c.body;
}

TEST(EmailReader, FillsTheRecord) {
  Email e = parsed(
      "{\"from\": \"A <a@x>\", \"TO\": [\"b@x\", null], \"Cc\": [\"c@x\"], \"bcc\": [], "
      "\"subject\": \"s\\\"\\\\\\n\", \"message\": \"<p>hi</p>\", \"unknown\": {\"k\": [1]}, "
      "\"smtphost\": \"\", \"smtpport\": -1, \"smtpuser\": null}");
  EXPECT_EQ(e.from, "A <a@x>");
  EXPECT_EQ(e.to, (std::vector<std::string>{"b@x", ""}));
  EXPECT_EQ(e.cc, (std::vector<std::string>{"c@x"}));
  EXPECT_TRUE(e.bcc.empty());
  EXPECT_EQ(e.subject, "s\"\\\n");
  EXPECT_EQ(e.message, "<p>hi</p>");
  EXPECT_EQ(e.smtpHost, std::optional<std::string>(""));
  EXPECT_EQ(e.smtpPort, std::optional<std::int64_t>(-1));
  EXPECT_FALSE(e.smtpUser);
  EXPECT_FALSE(e.smtpPassword);
}

TEST(EmailReader, KeyMatchingAndRepeats) {
  // Long s and the Kelvin sign fold to ASCII letters; later keys replace earlier ones.
  Email e = parsed(
      "{\"\xC5\xBFubject\": \"first\", \"SUBJECT\": \"second\", \"to\": [\"a\"], \"to\": [\"b\"], "
      "\"smtpport\": 25, \"smtpport\": null}");
  EXPECT_EQ(e.subject, "second");
  EXPECT_EQ(e.to, (std::vector<std::string>{"b"}));
  EXPECT_FALSE(e.smtpPort);
}

TEST(EmailReader, FillsTheOptionalFields) {
  Email e = parsed(
      "{\"Text\": \"plain\", \"REPLYTO\": [\"r@x\", null], \"report\": true, "
      "\"headers\": {\"List-Unsubscribe\": \"<mailto:u@x>\", \"X-Gone\": \"a\", "
      "\"X-Note\": \"caf\u00e9\", \"x-note\": \"lower\", \"X-Gone\": null, "
      "\"List-Unsubscribe\": \"<https://x/u>\"}, "
      "\"inline\": {\"logo.png@x\": \"aGk=\", \"bad\": \"a\"}}");
  EXPECT_EQ(e.text, "plain");
  EXPECT_EQ(e.replyTo, (std::vector<std::string>{"r@x", ""}));
  EXPECT_TRUE(e.report);
  // In the order first given; a repeated name takes the later value in the
  // first one's place, names differing in case are two fields, null drops one.
  EXPECT_EQ(
      e.headers,
      (std::vector<std::pair<std::string, std::string>>{
          {"List-Unsubscribe", "<https://x/u>"}, {"X-Note", "caf\xC3\xA9"}, {"x-note", "lower"}}));
  ASSERT_EQ(e.inlines.size(), 2u);
  EXPECT_EQ(e.inlines["logo.png@x"].content.joined(), "hi");
  EXPECT_EQ(e.inlines["bad"].failure, std::optional<std::uint64_t>(0));
  EXPECT_TRUE(e.attachments.empty());
  EXPECT_FALSE(parsed("{\"report\": true, \"report\": false}").report);
  EXPECT_FALSE(parsed("{\"report\": true, \"report\": null}").report);
}

// A field that would change who sends, who receives or what the message is,
// or that would break the header block, is refused before anything is sent.
TEST(EmailReader, ChecksHeaderAndInlineNames) {
  auto header = [](const std::string& name, const std::string& value) {
    return errorOf("{\"headers\": {\"" + name + "\": \"" + value + "\"}}");
  };
  const std::string notAllowed =
      " is not allowed in headers: the service sets it, or it decides who sends, who receives or "
      "what the message is";
  for (const char* name : {"From", "to", "CC", "Bcc", "reply-to", "Subject", "Date", "Message-Id",
                           "MIME-Version", "Content-Type", "content-transfer-encoding",
                           "Content-Disposition", "DKIM-Signature", "Received", "Return-Path"}) {
    EXPECT_EQ(header(name, "x"), "header \"" + std::string(name) + "\"" + notAllowed) << name;
  }
  // ";" would end the DKIM-Signature's h= tag: "X;l=0" would add a tag of the caller's.
  for (const std::string& name :
       {std::string(""), std::string("X Y"), std::string("X:Y"), std::string("X\\tY"),
        std::string("Caf\u00e9"), std::string(77, 'X'), std::string("X;l=0")}) {
    EXPECT_NE(header(name, "x").find("invalid header name"), std::string::npos) << name;
  }
  EXPECT_EQ(header("X:Y", "x"),
            "invalid header name \"X:Y\": a name is 1 to 76 printable ASCII characters other than "
            "\":\" and \";\"");
  EXPECT_EQ(header("X-A", "a\\r\\nBcc: victim@x"),
            "invalid value for header \"X-A\": it holds a line break");
  EXPECT_EQ(header("X-A", "a\\nb"), "invalid value for header \"X-A\": it holds a line break");
  for (const std::string& name : {std::string("List-Unsubscribe-Post"), std::string(76, 'X'),
                                  std::string("Content"), std::string("X-From")}) {
    EXPECT_EQ(header(name, "caf\\u00e9\\tok"), "") << name;
  }

  auto inlineNamed = [](const std::string& name) {
    return errorOf("{\"inline\": {\"" + name + "\": \"\"}}");
  };
  // A "cid:" URL reads "%" as an escape, "#" as its fragment and "?" as its
  // query: "cid:a%41" names <aA>, so such a name would show no image.
  for (const std::string& name :
       {std::string(""), std::string("a b"), std::string("<a>"), std::string("a\\\"b"),
        std::string("caf\u00e9"), std::string(201, 'a'), std::string("a%41"), std::string("a#b"),
        std::string("a?b")}) {
    EXPECT_NE(inlineNamed(name).find("invalid inline name"), std::string::npos) << name;
  }
  EXPECT_EQ(inlineNamed("a>b"),
            "invalid inline name \"a>b\": a name is 1 to 200 letters, digits and characters of "
            "!$&'*+-./=@^_`{|}~");
  EXPECT_EQ(inlineNamed("logo.1+x_y@example.com"), "");
  EXPECT_EQ(inlineNamed(std::string(200, 'a')), "");
  // The name is free in attachments, as ever.
  EXPECT_EQ(errorOf("{\"attachments\": {\"a b\": \"\"}}"), "");
}

TEST(EmailReader, OnlyTheFirstValueCounts) {
  Email e = parsed("{\"subject\": \"one\"} {\"subject\": \"two\"}");
  EXPECT_EQ(e.subject, "one");
}

TEST(EmailReader, InvalidTextBecomesReplacementCharacters) {
  Email e = parsed(
      "{\"subject\": \"a\xFF"
      "b\\ud800c\\udc00d\\ud83d\\ude00\", \"from\": \"\\ud800\\u0041\"}");
  EXPECT_EQ(e.subject,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xEF\xBF\xBD"
            "d\xF0\x9F\x98\x80");
  EXPECT_EQ(e.from,
            "\xEF\xBF\xBD"
            "A");
}

TEST(EmailReader, AttachmentsDecodeWhileStreaming) {
  Email e = parsed(
      "{\"attachments\": {\"a.txt\": \"aGVs\\r\\nbG8=\", \"bad\": \"a-_b\", \"empty\": \"\", "
      "\"n\": null}, \"attachments\": {\"bad\": \"eA==\", \"worse\": \"AA=\"}}");
  ASSERT_EQ(e.attachments.size(), 5u);
  EXPECT_EQ(e.attachments["a.txt"].content.joined(), "hello");
  EXPECT_FALSE(e.attachments["bad"].failure);  // replaced by a later good one
  EXPECT_EQ(e.attachments["bad"].content.joined(), "x");
  EXPECT_EQ(e.attachments["empty"].content.joined(), "");
  EXPECT_EQ(e.attachments["n"].content.joined(), "");
  EXPECT_EQ(e.attachments["worse"].failure, std::optional<std::uint64_t>(3));
}

// Large attachments are decoded straight into their blocks: whatever the piece
// sizes and wherever the line breaks and the padding fall against a block's
// end, the bytes are those of the text and every block but the last is full.
TEST(EmailReader, LargeAttachmentsFillWholeBlocks) {
  std::string bytes;
  for (size_t i = 0; bytes.size() < 2 * ByteBlocks::kBlockSize + 5; ++i) {
    bytes.push_back(static_cast<char>(i * 131 % 251));
  }
  const size_t block = ByteBlocks::kBlockSize;
  for (size_t size : {block, block + 1, 2 * block + 2}) {
    const std::string content = bytes.substr(0, size);
    const std::string encoded = base64Encode(content);
    std::string inLines;  // 76-character lines, as mail clients send them
    for (size_t i = 0; i < encoded.size(); i += 76) inLines += encoded.substr(i, 76) + "\\r\\n";
    for (const std::string& text : {encoded, inLines}) {
      const std::string body = "{\"attachments\": {\"a.bin\": \"" + text + "\"}}";
      for (size_t piece : {size_t{997}, size_t{131072}}) {
        Email email;
        ASSERT_EQ(errorText(read(body, email, piece)), "");
        const DecodedAttachment& a = email.attachments["a.bin"];
        EXPECT_FALSE(a.failure);
        ASSERT_EQ(a.content.joined(), content) << size << " bytes in pieces of " << piece;
        const auto& blocks = a.content.blocks();
        for (size_t i = 0; i + 1 < blocks.size(); ++i) EXPECT_EQ(blocks[i].size(), block);
        EXPECT_EQ(blocks.size(), (size + block - 1) / block);
      }
    }
  }
}

// Many small values cost far more memory than their JSON bytes: counts and the
// short texts are bounded, and past a bound nothing more is stored.
TEST(EmailReader, BoundsWhatOneRequestHolds) {
  auto repeat = [](const std::string& item, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out.append(i ? ", " : "").append(item);
    return out;
  };
  auto attachments = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
      out.append(i ? ", \"" : "\"").append(std::to_string(i)).append("\": \"\"");
    return "{\"attachments\": {" + out + "}}";
  };
  const std::string mib(1 << 20, 'x');
  const std::string tooManyRecipients = "too many recipients: more than 10000 in to, cc and bcc";
  const std::string textsTooLong =
      "texts too long: more than 1048576 bytes besides the message and the attachment contents";
  struct Case {
    const char* what;
    std::string body;
    std::string error;
  };
  auto headers = [](size_t n, const std::string& value) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
      out.append(i ? ", \"X-" : "\"X-").append(std::to_string(i)).append("\": \"" + value + "\"");
    return "{\"headers\": {" + out + "}}";
  };
  const std::string half(1 << 19, 'x');
  const Case cases[] = {
      {"100 headers", headers(100, "v"), ""},
      {"101 headers", headers(101, "v"), "too many headers: more than 100"},
      {"header values count in the texts",
       "{\"subject\": \"" + half + "\", \"headers\": {\"X-A\": \"" + half + "\"}}", textsTooLong},
      {"header names count too",
       "{\"subject\": \"" + mib.substr(2) + "\", \"headers\": {\"X-A\": \"\"}}", textsTooLong},
      {"100 reply-to addresses", "{\"replyto\": [" + repeat("null", 100) + "]}", ""},
      {"101 reply-to addresses", "{\"replyto\": [" + repeat("\"\"", 101) + "]}",
       "too many reply-to addresses: more than 100"},
      {"reply-to addresses count in the texts",
       "{\"subject\": \"" + mib + "\", \"replyto\": [\"a\"]}", textsTooLong},
      {"inline parts count with the attachments",
       attachments(1000).substr(0, attachments(1000).size() - 1) + ", \"inline\": {\"a\": \"\"}}",
       "too many attachments and inline parts: more than 1000"},
      {"inline names count in the texts",
       "{\"subject\": \"" + mib + "\", \"inline\": {\"a\": \"\"}}", textsTooLong},
      {"the text does not count", "{\"text\": \"" + mib + mib + "\", \"from\": \"a\"}", ""},
      {"10000 recipients",
       "{\"to\": [" + repeat("\"\"", 5000) + "], \"bcc\": [" + repeat("null", 5000) + "]}", ""},
      {"10001 recipients",
       "{\"to\": [" + repeat("\"\"", 5000) + "], \"cc\": [" + repeat("null", 5001) + "]}",
       tooManyRecipients},
      {"a list given twice still counts",
       "{\"to\": [" + repeat("\"\"", 6000) + "], \"to\": [" + repeat("\"\"", 6000) + "]}",
       tooManyRecipients},
      {"1000 attachments", attachments(1000), ""},
      {"1001 attachments", attachments(1001), "too many attachments: more than 1000"},
      {"1 MiB of subject", "{\"subject\": \"" + mib + "\"}", ""},
      {"one byte more in the sender", "{\"subject\": \"" + mib + "\", \"from\": \"a\"}",
       textsTooLong},
      {"an attachment name counts",
       "{\"smtpuser\": \"" + mib + "\", \"attachments\": {\"a\": \"\"}}", textsTooLong},
      {"the message does not count", "{\"message\": \"" + mib + mib + "\", \"from\": \"a\"}", ""},
      {"an earlier kind error wins", "{\"subject\": 1, \"to\": [" + repeat("\"\"", 10001) + "]}",
       "json: cannot unmarshal number 1 into field Email.subject of type string"},
      {"a syntax error wins", "{\"to\": [" + repeat("\"\"", 10001) + "]] ",
       "invalid character ']' after object key:value pair"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{4096}, size_t{7}}) {
      Email email;
      EXPECT_EQ(errorText(read(c.body, email, piece)), c.error)
          << c.what << ", pieces of " << piece;
    }
  }
  Email email;
  read("{\"to\": [" + repeat("\"a@b\"", 20000) + "], \"subject\": \"" + mib + "\"}", email, 4096);
  EXPECT_EQ(email.to.size(), 10000u);
  EXPECT_TRUE(email.subject.empty());
}

TEST(EmailReader, NullAttachmentsClearsThem) {
  Email e = parsed("{\"attachments\": {\"a\": \"eA==\"}, \"attachments\": null}");
  EXPECT_TRUE(e.attachments.empty());
}

}  // namespace
}  // namespace ferrypost
