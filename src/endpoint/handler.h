#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/shared_budget.h"
#include "endpoint/smtp_settings.h"
#include "http/exchange.h"

namespace ferrypost {

// The one HTTP handler: reads an Email from the body, settles the SMTP
// server, decodes attachments, claims the request's idempotency key, takes a
// slot from `deliveries` (shared by every connection), delivers within the
// request's deadline, and answers with one JSON line.
boost::asio::awaitable<void> sendRequestedEmail(ReplyWriter& writer, RequestBody& body,
                                                const CommandLineSettings& cli,
                                                SharedBudget& deliveries);

}  // namespace ferrypost
