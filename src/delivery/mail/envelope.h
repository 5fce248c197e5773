#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "delivery/mail/mailbox.h"

namespace ferrypost {

class Message;

// Whom MAIL and RCPT name for one message.
struct Envelope {
  MailAddress sender;
  std::vector<MailAddress> recipients;  // in order; each address text once
  // The first value whose local part is UTF-8, as the caller wrote it: only a
  // server offering SMTPUTF8 may be given it. Empty when every local part is
  // ASCII.
  std::string needsSmtpUtf8;
};

// Fails with the address error when the envelope needs SMTPUTF8 and the
// server does not offer it.
Result<> smtpUtf8Refusal(const Envelope& envelope, bool offered);

// Sender and recipients from the mailboxes read when the headers were set:
// the first "From" value, then every "To", "Cc" and "Bcc" value. A repeated
// address counts at its first place only. The first value that names no
// mailbox, "Reply-To" values last, is the error, naming it as the caller wrote it.
Result<Envelope> makeEnvelope(const Message& message);

}  // namespace ferrypost
