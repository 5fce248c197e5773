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
  // The first stored value whose local part is UTF-8, which only a server
  // offering SMTPUTF8 may be given; empty when every local part is ASCII.
  std::string needsSmtpUtf8;
};

// Fails with the address error when the envelope needs SMTPUTF8 and the
// server does not offer it.
Result<> smtpUtf8Refusal(const Envelope& envelope, bool offered);

// Sender and recipients from the stored headers: the first "From" value, then
// every "To", "Cc" and "Bcc" value. A repeated address counts at its first
// place only. The first value that is not exactly one mailbox is the error.
Result<Envelope> makeEnvelope(const Message& message);

}  // namespace ferrypost
