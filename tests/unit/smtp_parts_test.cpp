#include <gtest/gtest.h>

#include <chrono>

#include "crlf_lines.h"
#include "delivery/mail/envelope.h"
#include "delivery/mail/header_encoding.h"
#include "delivery/mail/mailbox.h"
#include "delivery/mail/message.h"
#include "delivery/smtp/auth.h"
#include "delivery/smtp/data_stream.h"
#include "delivery/smtp/reply.h"
#include "delivery/smtp/server_address.h"
#include "result_text.h"

namespace ferrypost {
namespace {

TEST(Mailbox, Parser) {
  struct Case {
    const char* value;
    const char* address;  // SMTP form, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"a@example.com", "a@example.com", true},
      {"  a@example.com  ", "a@example.com", true},
      {"Sender <a@example.com>", "a@example.com", true},
      {"\"Last, First\" <a@example.com>", "a@example.com", true},
      {"Mr. Smith <a@example.com>", "a@example.com", true},
      {"<a@example.com>", "a@example.com", true},
      {"a@example.com (comment (nested))", "a@example.com", true},
      {"a.b+tag@sub.example.com", "a.b+tag@sub.example.com", true},
      {"\"john doe\"@example.com", "\"john doe\"@example.com", true},
      {"\"q\\\"uote\"@example.com", "\"q\\\"uote\"@example.com", true},
      {"\"plain\"@example.com", "plain@example.com", true},
      {"user@[192.0.2.1]", "user@[192.0.2.1]", true},
      {"", "no address", false},
      {"   ", "no address", false},
      {"a@example.com, b@example.com", "expected single address", false},
      {"Sender <a@example.com> trailing", "expected single address", false},
      {"=?UTF-8?q?J=C3=B6rg_<j@example.com>?=", "expected single address", false},
      {"example.com", "missing @ in addr-spec", false},
      {"Name only", "missing @ in addr-spec", false},
      {"a@", "missing domain", false},
      {"a..b@example.com", "invalid local part", false},
      {"a@example..com", "invalid domain", false},
      {"Name <a@example.com", "unclosed angle-addr", false},
      {"\"open@example.com", "unclosed quoted-string", false},
      {"(open a@example.com", "misformatted parenthetical comment", false},
      {"\"a\\\r\nRCPT TO:<x@y>\"@example.com", "control character U+000D", false},
      {"\"a\tb\"@example.com", "control character U+0009", false},
      {"a@[1.2.3.4\x7f]", "control character U+007F", false},
      {"a@[x> SIZE=1]", "invalid domain-literal", false},
  };
  for (const Case& c : cases) {
    auto parsed = parseMailbox(c.value);
    EXPECT_EQ(parsed ? parsed->address.smtpForm() : parsed.error().text, c.address) << c.value;
    EXPECT_EQ(bool(parsed), c.ok) << c.value;
  }
}

using Values = std::vector<std::string>;

Message withHeaders(Values from, Values to, Values cc = {}, Values bcc = {}) {
  Message m;
  m.setHeader("From", from);
  if (!to.empty()) m.setHeader("To", to);
  if (!cc.empty()) m.setHeader("Cc", cc);
  if (!bcc.empty()) m.setHeader("Bcc", bcc);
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
       withHeaders({"a@x"}, {"Bee <b@x>", "\"b\"@x", "b@x (again)"}), {"b@x"}},
      {"a repeat after a new address", withHeaders({"a@x"}, {"c@x"}, {"b@x"}, {"c@x", "b@x"}),
       {"c@x", "b@x"}},
      {"nobody", withHeaders({"a@x"}, {}), {}},
      {"the first bad value wins", withHeaders({"a@x"}, {"b@x"}, {"bad"}, {"b@x, c@x"}),
       {"invalid address \"bad\": missing @ in addr-spec"}},
      {"no sender", withHeaders({""}, {"b@x"}), {"invalid address \"\": no address"}},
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
      {"J\xC3\xB6rg <j\xC3\xB6rg@b\xC3\xBC" "cher.example>", {"j\xC3\xB6rg@xn--bcher-kva.example"}},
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
  const std::string domain253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'l');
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
      {"a fullwidth angle bracket would end the SMTP path", "a@x\xEF\xBC\x9E" "b.example",
       refused + "\"a@x\xEF\xBC\x9E" "b.example\": invalid domain: maps to \">\""},
      {"an ideographic full stop at the end", "a@b\xC3\xBC" "cher.example\xE3\x80\x82",
       refused + "\"a@b\xC3\xBC" "cher.example\xE3\x80\x82\": invalid domain: empty label"},
      {"the longest address a line holds wherever it falls", local920 + "@example.com",
       local920 + "@example.com"},
      {"one octet more", local920 + "p@example.com",
       refused + "\"" + local920 + "p@example.com\": address too long"},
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

Result<smtp::ServerAddress> addressOf(std::string host, std::int64_t port = 25) {
  SmtpServer server;
  server.host = std::move(host);
  server.port = port;
  return smtp::parseServerAddress(server);
}

TEST(Auth, ChoiceAndRefusal) {
  using smtp::Mechanism;
  EXPECT_EQ(smtp::chooseMechanism("PLAIN LOGIN CRAM-MD5"), Mechanism::CramMd5);
  EXPECT_EQ(smtp::chooseMechanism("LOGIN"), Mechanism::Login);
  EXPECT_EQ(smtp::chooseMechanism("LOGIN PLAIN"), Mechanism::Plain);
  EXPECT_EQ(smtp::chooseMechanism("XOAUTH2"), Mechanism::Plain);
  EXPECT_EQ(smtp::chooseMechanism(""), Mechanism::Plain);

  auto at = [](const char* host) { return *addressOf(host); };
  for (const char* local : {"localhost", "127.0.0.1", "[::1]", "[127.0.0.1]"}) {
    EXPECT_TRUE(smtp::mayUse(Mechanism::Plain, false, at(local))) << local;
    EXPECT_TRUE(smtp::mayUse(Mechanism::Login, false, at(local))) << local;
  }
  // Only the exact spellings: the others may be anything, or another loopback
  // address that some other program holds.
  for (const char* remote : {"", "mail.example.com", "LOCALHOST", "localhost.", "127.1",
                             "127.0.0.2", "[0::1]", "[::ffff:127.0.0.1]"}) {
    EXPECT_EQ(errorText(smtp::mayUse(Mechanism::Plain, false, at(remote))),
              "unencrypted connection")
        << remote;
    EXPECT_FALSE(smtp::mayUse(Mechanism::Login, false, at(remote))) << remote;
    EXPECT_TRUE(smtp::mayUse(Mechanism::CramMd5, false, at(remote))) << remote;
    EXPECT_TRUE(smtp::mayUse(Mechanism::Plain, true, at(remote))) << remote;
  }
}

TEST(ServerAddress, ParsedOnce) {
  using Kind = smtp::ServerAddress::Kind;
  struct Case {
    std::string host;
    std::int64_t port;
    std::string parsed;  // kind, host and dialled IP; or the error
  };
  auto describe = [](const Result<smtp::ServerAddress>& a) -> std::string {
    if (!a) return a.error().text;
    const char* kinds[] = {"name", "ipv4", "ipv6"};
    std::string text = std::string(kinds[static_cast<int>(a->kind)]) + " " + a->host;
    if (a->literal()) text += " " + a->ip.to_string();
    return text + " " + a->text();
  };
  static_assert(static_cast<int>(Kind::Ipv6) == 2);
  const Case cases[] = {
      {"mail.example.com", 587, "name mail.example.com mail.example.com:587"},
      {"[mail.example.com]", 25, "name mail.example.com [mail.example.com]:25"},
      {"127.0.0.1", 25, "ipv4 127.0.0.1 127.0.0.1 127.0.0.1:25"},
      {"127.1", 25, "ipv4 127.1 127.0.0.1 127.1:25"},
      {"[127.0.0.1]", 25, "ipv4 127.0.0.1 127.0.0.1 [127.0.0.1]:25"},
      {"[::1]", 465, "ipv6 ::1 ::1 [::1]:465"},
      {"", 25, "ipv4  127.0.0.1 :25"},
      {"[]", 25, "ipv4  127.0.0.1 []:25"},
      {"1.2.3.4 x", 25, "name 1.2.3.4 x 1.2.3.4 x:25"},
      {std::string("127.0.0.1\0x", 11), 25,
       "name " + std::string("127.0.0.1\0x", 11) + " " + std::string("127.0.0.1\0x:25", 14)},
      {"host", 0, "name host host:0"},
      {"host", 65535, "name host host:65535"},
      {"::1", 25, "dial tcp ::1:25: too many colons in address"},
      {"host]", 25, "dial tcp host]:25: too many colons in address"},
      {"[::1", 25, "dial tcp [::1:25: missing ']' in address"},
      {"[::1]x", 25, "dial tcp [::1]x:25: missing ']' in address"},
      {"::1", 65536, "dial tcp ::1:65536: too many colons in address"},
      {"host", 65536, "dial tcp host:65536: invalid port"},
      {"host", -1, "dial tcp host:-1: invalid port"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(addressOf(c.host, c.port)), c.parsed) << c.host;
  }
}

TEST(Auth, Exchanges) {
  const smtp::Credentials c{"tim", "tanstaaftanstaaf"};
  // RFC 2195's own example.
  EXPECT_EQ(smtp::cramMd5Response(c.user, c.password, "<1896.697170952@postoffice.reston.mci.net>"),
            "tim b913a602c7eda7a495b4e6e7334d3890");
  EXPECT_EQ(smtp::authCommand(smtp::Mechanism::Plain, {"u", "p"}), "AUTH PLAIN AHUAcA==");
  EXPECT_EQ(smtp::authCommand(smtp::Mechanism::Login, c), "AUTH LOGIN");
  EXPECT_EQ(*smtp::respond(smtp::Mechanism::Login, "Username:", c), "tim");
  EXPECT_EQ(*smtp::respond(smtp::Mechanism::Login, "Password:", c), "tanstaaftanstaaf");
  EXPECT_EQ(errorText(smtp::respond(smtp::Mechanism::Login, "password:", c)),
            "unexpected server challenge: \"password:\"");
  EXPECT_FALSE(smtp::respond(smtp::Mechanism::Plain, "", c));
}

TEST(Replies, LineParsing) {
  auto line = smtp::parseReplyLine("250-SIZE 100");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->code, 250);
  EXPECT_TRUE(line->more);
  EXPECT_EQ(line->text, "SIZE 100");
  EXPECT_TRUE(smtp::parseReplyLine("220 "));
  for (const char* bad : {"", "250", "25 x", "250x", "099 low", "abc def", "2500 x"}) {
    EXPECT_FALSE(smtp::parseReplyLine(bad)) << bad;
  }
}

TEST(DataStream, Transparency) {
  struct Case {
    std::vector<std::string> pieces;
    std::string sent;
  };
  const Case cases[] = {
      {{}, ".\r\n"},
      {{"a\r\n"}, "a\r\n.\r\n"},
      {{"a"}, "a\r\n.\r\n"},
      {{".a\r\n.", "b\n"}, "..a\r\n..b\r\n.\r\n"},
      {{"x\r", "\n.", "\r\n"}, "x\r\n..\r\n.\r\n"},
      {{"line\nnext"}, "line\r\nnext\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    smtp::DataStream stream;
    std::string out;
    for (const auto& p : c.pieces) stream.transform(p, out);
    out.append(stream.ending());
    EXPECT_EQ(out, c.sent);
  }
}

}  // namespace
}  // namespace ferrypost
