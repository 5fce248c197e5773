#pragma once

#include <boost/asio/awaitable.hpp>

#include "endpoint/smtp_settings.h"
#include "http/exchange.h"

namespace ferrypost {

// The one HTTP handler: reads an Email from the body, settles the SMTP
// server, decodes attachments, delivers, and answers with one JSON line.
boost::asio::awaitable<void> sendRequestedEmail(ReplyWriter& writer, RequestBody& body,
                                                const CommandLineSettings& cli);

}  // namespace ferrypost
