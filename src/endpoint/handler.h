#pragma once

#include <boost/asio/awaitable.hpp>

#include "endpoint/exchange.h"
#include "endpoint/smtp_settings.h"

namespace ferrypost {

// The one HTTP handler: reads an Email from the body, settles the SMTP
// settings, decodes attachments, delivers, and answers with one JSON line.
boost::asio::awaitable<void> handleferrypost(ReplyWriter& w, RequestBody& r,
                                             const CommandLineSettings& cli);

}  // namespace ferrypost
