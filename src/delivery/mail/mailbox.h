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

// Parses a value that must be exactly one mailbox, with or without a display
// name. The error names the parser's reason.
Result<MailAddress> parseMailbox(std::string_view value);

// A parsed mailbox. The display name is empty when the value had none; it
// points into the parsed text.
struct Mailbox {
  MailAddress address;
  std::string_view displayName;  // as written, first word to last
  std::string displayWords;      // the words unquoted, one space between
};

Result<Mailbox> parseMailboxParts(std::string_view value);

}  // namespace ferrypost
