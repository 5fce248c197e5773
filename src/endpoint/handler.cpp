#include "endpoint/handler.h"

#include "base/base64.h"
#include "base/log.h"
#include "base/text.h"
#include "delivery/send_email.h"
#include "endpoint/email_reader.h"
#include "endpoint/json_replies.h"

// GCC 12 takes the coroutine frame's own operator delete for a mismatch with
// its operator new (a false positive that comes and goes with inlining).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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

// Moves the fields and the decoded parts into the mail; the first attachment
// or inline part that did not decode ends it.
Result<DeliveryRequest> takeMail(Email& email) {
  DeliveryRequest mail{.from = std::move(email.from),
                       .to = std::move(email.to),
                       .cc = std::move(email.cc),
                       .bcc = std::move(email.bcc),
                       .subject = std::move(email.subject),
                       .html = std::move(email.message),
                       .attachments = {},
                       .text = std::move(email.text),
                       .replyTo = std::move(email.replyTo),
                       .headers = std::move(email.headers)};
  for (auto& [name, attachment] : email.attachments) {
    if (attachment.failure) return Error{base64ErrorText(*attachment.failure)};
    mail.attachments.emplace(name, std::move(attachment.content));
  }
  for (auto& [name, part] : email.inlines) {
    if (part.failure) return Error{base64ErrorText(*part.failure)};
    mail.inlines.emplace(name, std::move(part.content));
  }
  return mail;
}

asio::awaitable<void> busy(ReplyWriter& writer, std::string_view why) {
  co_await writer.write(jsonReply::busy(), ReplyStatus::Busy);
  logLine("Server busy, try again later: " + std::string(why));
}

}  // namespace

asio::awaitable<void> sendRequestedEmail(ReplyWriter& writer, RequestBody& body,
                                         const CommandLineSettings& cli, SharedBudget& deliveries) {
  Email email;
  if (auto read = co_await readEmail(body, email); !read) {
    // The body was never read: not the caller's fault, and it may try again.
    if (body.overloaded()) {
      co_await busy(writer, read.error().text);
      co_return;
    }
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

  switch (co_await body.claim()) {
    case Claim::Proceed: break;
    case Claim::Answered:
      logLine("Idempotency-Key repeated: answered with the first request's reply");
      co_return;
    case Claim::Conflict:
      co_await writer.write(jsonReply::keyConflict(), ReplyStatus::Conflict);
      logLine("Idempotency-Key was used with a different request body");
      co_return;
    case Claim::BadKey:
      co_await writer.write(jsonReply::badKey(), ReplyStatus::BadRequest);
      logLine("Invalid Idempotency-Key: it must be 1 to 255 printable ASCII characters");
      co_return;
    case Claim::Busy:
      co_await busy(writer, "the first request with its Idempotency-Key is still running");
      co_return;
  }

  if (!co_await deliveries.take(1, body.deadline())) {
    co_await busy(writer, "no delivery slot came free before the request's deadline");
    co_return;
  }
  BudgetShare slot(deliveries, 1);
  smtp::TransactionReport report;
  smtp::TransactionReport* const reportTo = email.report ? &report : nullptr;
  auto delivered =
      co_await sendEmail(*mail, server, cli.sender,
                         DeliveryBounds{body.deadline(), [&body] { return body.callerLeft(); }},
                         fallbacksFor(server, cli), reportTo);
  // Only a caller that asks gets the server's words: without it the reply is as ever.
  const auto reported = [&](std::string reply) {
    return email.report ? jsonReply::withReport(reply, report.recipients, report.queued) : reply;
  };
  slot.release();  // a slow reader of the reply holds no delivery slot
  if (!delivered) {
    // A delivery abandoned for a caller that left sent nothing: no reply is
    // written, so none is kept for its key and a repeat runs afresh. Any other
    // failure is answered, and kept, even for a caller gone: its message may
    // have gone past the final dot.
    if (!delivered.error().abandoned) {
      co_await writer.write(reported(jsonReply::deliveryError(delivered.error().text)));
    }
    logLine("Error sending email: " + delivered.error().text);
    co_return;
  }
  co_await writer.write(reported(jsonReply::success(formatList(delivered->to), mail->subject)));
}

}  // namespace ferrypost
