#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_blocks.h"
#include "base/error.h"
#include "delivery/mail/dkim.h"
#include "delivery/mail/message.h"
#include "delivery/mail/message_writer.h"
#include "delivery/smtp/client.h"
#include "delivery/smtp/server.h"

namespace ferrypost {

// Attachment bytes by file name, decoded.
using Attachments = std::map<std::string, ByteBlocks>;

// What sendEmail is asked to deliver: the texts as the caller gave them,
// before any encoding, and the decoded attachments. (The request as read from
// JSON is the endpoint's Email; the MIME message made from this is a Message.)
struct DeliveryRequest {
  std::string from;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string html;  // the body
  Attachments attachments;
  // Optional: empty leaves the message as it is without them.
  std::string text = {};  // a plain-text alternative, or the body alone without HTML
  std::vector<std::string> replyTo = {};
  std::vector<std::pair<std::string, std::string>> headers = {};  // the caller's own, checked
  Attachments inlines = {};                                       // by Content-ID
};

// What a delivery that went through tells its caller: the To list as the
// message carries it, each value encoded.
struct Delivered {
  std::vector<std::string> to;
  std::string finalReply;  // the server's reply to the final dot, with its queue id
};

// Composes the message: headers, the HTML body (with its text alternative, or
// the text alone) and the inline and attached parts, with a log line before each
// part. The body and attachment contents are not
// copied: the request must outlive the message.
Message composeMessage(const DeliveryRequest& mail);
Message composeMessage(DeliveryRequest&&) = delete;

// Goodbyes (QUIT, or RSET for the pool) that go on after their delivery has
// answered, on one I/O thread at once; a delivery beyond them closes its
// connection without a word. Each holds a descriptor that the HTTP connection
// cap must leave room for: a caller's next request may start while its last
// goodbye still waits on a server that never answers.
inline constexpr std::size_t kGoodbyesPerThread = 16;

// Delivers a composed message once: the opening, then the envelope (from its
// address headers) and the message. Anything after the opening fails as
// "failed to send message 1: ...". The options are taken as they are: port 465
// means implicit TLS only to sendEmail. With a signer that covers the sender's
// domain, the message goes with a DKIM signature. Once it went through,
// `finalReply` (when given) holds the server's reply to the final dot.
boost::asio::awaitable<Result<>> deliverMessage(const Message& message, SmtpServer server,
                                                smtp::ClientOptions options = {},
                                                WriterSeams seams = {},
                                                const DkimSigner* dkim = nullptr,
                                                std::string* finalReply = nullptr);

// Signs the message the writer is about to write, when the signer covers its
// sender: the message is written once for the signature, with the writer's
// stamps, never held whole, giving the thread back now and then; the signature
// then goes first in the writer's header block.
boost::asio::awaitable<Result<>> signMessage(const DkimSigner& signer, const Message& message,
                                             MessageWriter& writer, WriterSeams seams = {});

// How the service presents itself, the operator's choice: the name it gives
// in the hello, and the DKIM signer (none without a key).
struct SenderSettings {
  std::string helloName = "localhost";
  DkimSigner dkim;
  bool pipelining = false;  // the transaction in one write where the server offers it
  std::size_t pool = 0;     // idle opened connections kept per server and thread
};

// What ends a delivery early, from its caller's side: the caller's deadline,
// and the caller having left. Either ends it only before the final dot; after
// that it completes as usual.
struct DeliveryBounds {
  std::chrono::steady_clock::time_point latest = std::chrono::steady_clock::time_point::max();
  std::function<bool()> callerLeft;  // may be empty: the caller stays
};

// Composes the request and delivers it once, with a log line before and after; to
// port 465 with TLS from the first byte. The request must outlive the delivery.
// The fallbacks, with the server's credentials, are tried in order when a
// server cannot be reached or puts the mail off before MAIL is accepted; the
// error after the last names each server's failure.
// With a report, it ends holding the last server's replies to the RCPTs and the dot.
boost::asio::awaitable<Result<Delivered>> sendEmail(const DeliveryRequest& mail, SmtpServer server,
                                                    const SenderSettings& sender = {},
                                                    const DeliveryBounds& bounds = {},
                                                    const std::vector<SmtpServer>& fallbacks = {},
                                                    smtp::TransactionReport* report = nullptr);

}  // namespace ferrypost
