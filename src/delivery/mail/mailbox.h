#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrypost {

// The address part of an RFC 5322 mailbox; the local part is unquoted.
struct MailAddress {
  std::string local;
  std::string domain;

  // "local@domain", as compared for repeats.
  std::string text() const { return local + "@" + domain; }
  // The form for MAIL and RCPT: a local part that is not a dot-atom is quoted.
  std::string smtpForm() const;
};

// A mailbox as read from a caller's value. The domain is ASCII: an A-label
// where it was written with other characters, or a domain literal.
struct Mailbox {
  MailAddress address;
  std::string displayName;   // as written, first word to last; empty when none
  std::string displayWords;  // the words unquoted, one space between
};

// Reads a value that must be exactly one mailbox, with or without a display
// name, into its parts. Refused, with a short reason: a control character
// anywhere (C0, DEL, C1, the bidirectional formatting controls), invalid
// UTF-8, any syntax but one mailbox, and a domain that SMTP cannot carry (no
// A-label, a label empty or over 63 octets, over 253 octets in all, an
// "xn--" label that is no A-label, digits outside ASCII that make an IPv4
// address).
Result<Mailbox> parseMailbox(std::string_view value);

}  // namespace ferrypost
