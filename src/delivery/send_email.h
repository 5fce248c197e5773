#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/byte_blocks.h"
#include "base/error.h"
#include "delivery/mail/message.h"

namespace ferrypost {

// Attachment name to content (decoded bytes).
using realAttachments = std::map<std::string, ByteBlocks>;

// Composes the message: headers (encoding the caller's lists in place), the
// HTML body and the attachments, with a log line before each attachment.
Message composeMessage(const std::string& from, std::vector<std::string>& to,
                       std::vector<std::string>& cc, std::vector<std::string>& bcc,
                       const std::string& subject, const std::string& message,
                       const realAttachments& ra);

// Composes the message and delivers it once. The to, cc and bcc lists are left
// holding their header-encoded form. The body and attachment contents are not
// copied: they must outlive the call.
boost::asio::awaitable<Outcome> sendEmail(std::string smtphost, std::int64_t smtpport,
                                          std::string smtpuser, std::string smtppassword,
                                          const std::string& from, std::vector<std::string>& to,
                                          std::vector<std::string>& cc,
                                          std::vector<std::string>& bcc,
                                          const std::string& subject, const std::string& message,
                                          const realAttachments& ra);

}  // namespace ferrypost
