#pragma once

#include <vector>

#include "delivery/send_email.h"
#include "delivery/smtp/server.h"
#include "endpoint/email.h"

namespace ferrypost {

// The SMTP defaults an operator gives on the command line; read-only once parsed.
struct CommandLineSettings {
  SmtpServer smtp{.host = "", .port = 587, .user = "", .password = ""};
  bool smtpOverride = true;  // a request may name its own server
  SenderSettings sender;
  // Deliveries under way at once, over all connections; more wait for a slot.
  std::size_t maxDeliveries = 1000;
  // Other servers of the operator, tried in order, with its credentials.
  std::vector<SmtpServer> fallbacks{};
};

// Each setting comes from the request when it holds it and overriding is allowed,
// else from the command line. The command-line user and password go together and
// only to the command-line host and port; a request that names either credential,
// or another host or port, uses its own (possibly none).
SmtpServer resolveSettings(const Email& email, const CommandLineSettings& cli);

// The operator's other servers, for the operator's own server only: a server a
// request chose, or credentials it brought, never fall over to them.
std::vector<SmtpServer> fallbacksFor(const SmtpServer& server, const CommandLineSettings& cli);

}  // namespace ferrypost
