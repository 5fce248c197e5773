/*
 * Runs parseMailbox over a table of address texts and compares the address in SMTP form, or the
 * error text when the value is refused.
 */
#include "delivery/mail/mailbox.h"

#include <gtest/gtest.h>

#include <chrono>

namespace ferrypost {
namespace {

TEST(Mailbox, Parser) {
  struct Case {
    const char* value;
    const char* address;  // SMTP form, or the error text
    bool ok;
  };
  // Display names, angle brackets and comments are dropped from the result. Quotes stay where the
  // local part needs them: "john doe" keeps them, "plain" loses them. Control characters are
  // refused even inside a quoted local part or a domain literal, so a line break cannot travel on
  // within an address.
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
    // The error may be read only when there is no value, hence the choice before either side is
    // touched.
    EXPECT_EQ(parsed ? parsed->address.smtpForm() : parsed.error().text, c.address) << c.value;
    // Addresses and error texts share one column, so success is compared separately.
    EXPECT_EQ(bool(parsed), c.ok) << c.value;
  }
}

}  // namespace
}  // namespace ferrypost
