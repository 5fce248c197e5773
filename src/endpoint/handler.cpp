#include "endpoint/handler.h"

#include "base/base64.h"
#include "base/log.h"
#include "base/text.h"
#include "delivery/send_email.h"
#include "endpoint/email_reader.h"
#include "endpoint/json_replies.h"

namespace ferrypost {

namespace asio = boost::asio;

namespace {

// Reads the whole body through the reader. A failure to receive the body counts
// unless the reader had already failed on what came before it.
asio::awaitable<Result<>> readEmail(RequestBody& body, Email& email) {
  EmailReader reader(email);
  for (;;) {
    auto piece = co_await body.next();
    if (!piece) {
      if (reader.settled()) {
        auto read = reader.finish();
        if (!read) co_return read;
      }
      co_return piece.error();
    }
    reader.feed(piece->data);
    if (piece->end) break;
  }
  co_return reader.finish();
}

// Moves the fields and the decoded attachments into the mail; the first
// attachment that did not decode ends it.
Result<DeliveryRequest> takeMail(Email& email) {
  DeliveryRequest mail{std::move(email.from),
                       std::move(email.to),
                       std::move(email.cc),
                       std::move(email.bcc),
                       std::move(email.subject),
                       std::move(email.message),
                       {}};
  for (auto& [name, attachment] : email.attachments) {
    if (attachment.failure) return Error{base64ErrorText(*attachment.failure)};
    mail.attachments.emplace(name, std::move(attachment.content));
  }
  return mail;
}

}  // namespace

asio::awaitable<void> sendRequestedEmail(ReplyWriter& writer, RequestBody& body,
                                         const CommandLineSettings& cli) {
  Email email;
  if (auto read = co_await readEmail(body, email); !read) {
    co_await writer.write(jsonReply::bodyError(read.error().text));
    logLine("error decoding JSON request body: " + read.error().text);
    co_return;
  }

  const SmtpServer server = resolveSettings(email, cli);
  if (server.host.empty()) {
    co_await writer.write(jsonReply::missingHost());
    logLine("Missing smtp host data for sending");
    co_return;
  }

  auto mail = takeMail(email);
  if (!mail) {
    co_await writer.write(jsonReply::attachmentError(mail.error().text));
    logLine("Error decoding base64 attachment: " + mail.error().text);
    co_return;
  }

  auto delivered = co_await sendEmail(*mail, server, cli.sender);
  if (!delivered) {
    co_await writer.write(jsonReply::deliveryError(delivered.error().text));
    logLine("Error sending email: " + delivered.error().text);
    co_return;
  }
  co_await writer.write(jsonReply::success(formatList(delivered->to), mail->subject));
}

}  // namespace ferrypost
