#include "delivery/mail/envelope.h"

#include <gtest/gtest.h>

#include <chrono>

#include "delivery/mail/header_encoding.h"
#include "delivery/mail/mailbox.h"
#include "delivery/mail/message.h"
#include "result_text.h"
#include "test_text.h"

namespace ferrypost {
namespace {

using Values = std::vector<std::string>;

Message withHeaders(Values from, Values to, Values cc = {}, Values bcc = {}, Values replyTo = {}) {
  Message m;
  m.setHeader("From", from);
  if (!to.empty()) m.setHeader("To", to);
  if (!cc.empty()) m.setHeader("Cc", cc);
  if (!bcc.empty()) m.setHeader("Bcc", bcc);
  if (!replyTo.empty()) m.setHeader("Reply-To", replyTo);
  return m;
}

// The recipients' texts, or the error's.
Values recipientsOf(const Message& m) {
  auto envelope = makeEnvelope(m);
  if (!envelope) return {envelope.error().text};
  Values texts;
  for (const MailAddress& a : envelope->recipients) {
    texts.push_back(a.text());
  }
  return texts;
}

TEST(Envelope, RepeatsCountAtTheirFirstPlace) {
  struct Case {
    const char* name;
    Message message;
    Values recipients;
  };
  const Case cases[] = {
      {"order To, Cc, Bcc; capitals differ",
       withHeaders({"a@x"}, {"b@x", "B@x", "b@x"}, {"c@x", "b@x"}, {"d@x", "c@x"}),
       {"b@x", "B@x", "c@x", "d@x"}},
      {"names, comments and quotes are not the address",
       withHeaders({"a@x"}, {"Bee <b@x>", "\"b\"@x", "b@x (again)"}),
       {"b@x"}},
      {"a repeat after a new address",
       withHeaders({"a@x"}, {"c@x"}, {"b@x"}, {"c@x", "b@x"}),
       {"c@x", "b@x"}},
      {"nobody", withHeaders({"a@x"}, {}), {}},
      {"the first bad value wins",
       withHeaders({"a@x"}, {"b@x"}, {"bad"}, {"b@x, c@x"}),
       {"invalid address \"bad\": missing @ in addr-spec"}},
      {"no sender", withHeaders({""}, {"b@x"}), {"invalid address \"\": no address"}},
      {"reply-to is no recipient", withHeaders({"a@x"}, {"b@x"}, {}, {}, {"r@x", "b@x"}), {"b@x"}},
      {"but it must name one",
       withHeaders({"a@x"}, {"b@x"}, {}, {}, {"r@x", "nobody"}),
       {"invalid address \"nobody\": missing @ in addr-spec"}},
  };
  for (const Case& c : cases) EXPECT_EQ(recipientsOf(c.message), c.recipients) << c.name;
}

TEST(Envelope, InternationalAddresses) {
  struct Case {
    const char* value;
    Values recipients;  // or the error
  };
  const Case cases[] = {
      {"Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m <alice@example.com>", {"alice@example.com"}},
      {"\"\xC3\x85ngstr\xC3\xB6m, Zo\xC3\xAB\" <b@example.com>", {"b@example.com"}},
      {"J\xC3\xB6rg <j\xC3\xB6rg@b\xC3\xBC"
       "cher.example>",
       {"j\xC3\xB6rg@xn--bcher-kva.example"}},
      {"a@b\xFF.example", {"invalid address \"a@b\\xff.example\": invalid UTF-8"}},
      {"\"\xFF\"@example.com", {"invalid address \"\\\"\\xff\\\"@example.com\": invalid UTF-8"}},
      // A joiner where the context forbids it.
      {"a@\xC3\xA9\xE2\x80\x8D.example",
       {"invalid address \"a@\xC3\xA9\xE2\x80\x8D.example\": invalid domain: string contains "
        "a forbidden context-j character"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recipientsOf(withHeaders({"a@x"}, {c.value})), c.recipients) << c.value;
  }
}

std::vector<std::string> headerLines(const Message& m, const char* name) {
  std::string block;
  appendHeaderLine(block, name, *m.header(name));
  return crlfLines(block);
}

// Each value is read once, as the caller wrote it: the header and the envelope
// carry the same address, and a refusal names the caller's text.
TEST(Envelope, OneReadingForHeaderAndEnvelope) {
  struct Case {
    const char* what;
    std::string value;
    std::string outcome;  // the envelope address, or the error
  };
  const std::string xs(1000, 'X');
  std::string accents;
  for (int i = 0; i < 400; ++i) accents += "\xC3\xA9";
  const std::string label63(63, 'l');
  const std::string domain253 =
      label63 + "." + label63 + "." + label63 + "." + std::string(61, 'l');
  const std::string local920 = std::string(920 - 12, 'p');
  const std::string refused = "invalid address ";
  const Case cases[] = {
      {"a 1,000-character name", xs + " <a@example.com>", "a@example.com"},
      {"a long name beside a UTF-8 local part", xs + " <j\xC3\xB6rg@example.com>",
       "j\xC3\xB6rg@example.com"},
      {"a long name outside ASCII", "\"" + accents + "\" <a@example.com>", "a@example.com"},
      {"NUL", std::string("b@example.com\0", 14),
       refused + "\"b@example.com\\x00\": control character U+0000"},
      {"a line break in a name", "Bee\r\n <b@example.com>",
       refused + "\"Bee\\r\\n <b@example.com>\": control character U+000D"},
      {"C1 in a UTF-8 local part", "j\xC3\xB6\xC2\x85rg@example.com",
       refused + "\"j\xC3\xB6\\u0085rg@example.com\": control character U+0085"},
      {"right-to-left override in a local part", "j\xC3\xB6\xE2\x80\xAEgr@example.com",
       refused + "\"j\xC3\xB6\xE2\x80\xAEgr@example.com\": control character U+202E"},
      {"a 63-octet label", "a@" + label63 + ".example", "a@" + label63 + ".example"},
      {"a 64-octet label", "a@" + label63 + "l.example",
       refused + "\"a@" + label63 + "l.example\": invalid domain: label over 63 octets"},
      {"a 253-octet domain", "a@" + domain253, "a@" + domain253},
      {"a 254-octet domain", "a@" + domain253 + "l",
       refused + "\"a@" + domain253 + "l\": invalid domain: over 253 octets"},
      {"an A-label in capitals", "a@XN--BCHER-KVA.example", "a@XN--BCHER-KVA.example"},
      {"an xn-- label that is no A-label", "a@xn--zz.example",
       refused + "\"a@xn--zz.example\": invalid domain: xn--zz is not an A-label"},
      {"fullwidth digits and full stops",
       "a@\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90"
       "\xEF\xBC\x8E\xEF\xBC\x91",
       refused +
           "\"a@\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC"
           "\x90\xEF\xBC\x8E\xEF\xBC\x91\": invalid domain: an IPv4 address written outside ASCII"},
      {"a fullwidth angle bracket would end the SMTP path",
       "a@x\xEF\xBC\x9E"
       "b.example",
       refused + "\"a@x\xEF\xBC\x9E"
                 "b.example\": invalid domain: maps to \">\""},
      {"an ideographic full stop at the end",
       "a@b\xC3\xBC"
       "cher.example\xE3\x80\x82",
       refused + "\"a@b\xC3\xBC"
                 "cher.example\xE3\x80\x82\": invalid domain: empty label"},
      {"the longest address a line holds wherever it falls", local920 + "@example.com",
       local920 + "@example.com"},
      {"one octet more", local920 + "p@example.com",
       refused + "\"" + std::string(256, 'p') + "...\": address too long"},
  };
  // Where the value stands in "To", a run without blanks falls after the
  // fullest line the folding leaves open: 75 octets, then ", ".
  const std::string fills(71 - 12, 'f');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Message from = withHeaders({c.value}, {"r@example.com"});
    Message to = withHeaders({"s@example.com"}, {fills + "@example.com", c.value, "c@example.com"});
    auto fromEnvelope = makeEnvelope(from);
    auto toEnvelope = makeEnvelope(to);
    if (c.outcome.starts_with(refused)) {
      EXPECT_EQ(errorText(fromEnvelope), c.outcome);
      EXPECT_EQ(errorText(toEnvelope), c.outcome);
      EXPECT_EQ(from.sender(), nullptr);
      continue;
    }
    ASSERT_TRUE(fromEnvelope) << fromEnvelope.error().text;
    ASSERT_TRUE(toEnvelope) << toEnvelope.error().text;
    EXPECT_EQ(fromEnvelope->sender.text(), c.outcome);
    ASSERT_NE(from.sender(), nullptr);
    EXPECT_EQ(from.sender()->address.text(), c.outcome);
    ASSERT_EQ(toEnvelope->recipients.size(), 3u);
    EXPECT_EQ(toEnvelope->recipients[1].text(), c.outcome);
    // The header names the address the envelope carries, on lines SMTP can carry.
    EXPECT_NE(from.header("From")->front().find(c.outcome), std::string::npos);
    EXPECT_NE(to.header("To")->at(1).find(c.outcome), std::string::npos);
    for (const auto& line : headerLines(from, "From")) EXPECT_LE(line.size(), 998u);
    for (const auto& line : headerLines(to, "To")) EXPECT_LE(line.size(), 998u);
  }
}

// The repeat check once compared every address with all before it: 100,000
// recipients held an I/O thread for over 20 seconds.
TEST(Envelope, ManyRecipientsStayCheap) {
  constexpr int kCount = 100'000;
  Values to;
  Values bcc;
  for (int i = 0; i < kCount; ++i) {
    to.push_back("user" + std::to_string(i) + "@example.com");
    if (i % 100 == 0) bcc.insert(bcc.begin(), to.back());
  }
  Message m = withHeaders({"a@x"}, to, {}, bcc);

  const auto start = std::chrono::steady_clock::now();
  auto envelope = makeEnvelope(m);
  const auto spent = std::chrono::steady_clock::now() - start;

  ASSERT_TRUE(envelope);
  const auto& recipients = envelope->recipients;
  ASSERT_EQ(recipients.size(), size_t{kCount});
  EXPECT_EQ(recipients.front().text(), to.front());
  EXPECT_EQ(recipients.back().text(), to.back());
  EXPECT_LT(spent, std::chrono::seconds(10));
}

}  // namespace
}  // namespace ferrypost
