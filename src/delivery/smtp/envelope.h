#pragma once

#include <variant>
#include <vector>

#include "base/error.h"
#include "delivery/mail/mailbox.h"
#include "delivery/mail/message.h"

namespace ferrypost::smtp {

// Whom MAIL and RCPT name for one message.
struct Envelope {
  MailAddress sender;
  std::vector<MailAddress> recipients;  // in order; each address text once
};

// Sender and recipients from the stored headers: the first "From" value, then
// every "To", "Cc" and "Bcc" value. A repeated address counts at its first
// place only. The first value that is not exactly one mailbox is the error.
std::variant<Envelope, Error> makeEnvelope(const Message& message);

}  // namespace ferrypost::smtp
