#include "endpoint/handler.h"

#include <chrono>
#include <optional>

#include "base/base64.h"
#include "base/log.h"
#include "base/metrics.h"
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
  metrics::countRequest(metrics::Outcome::Busy);
  logEvent("busy", "Server busy, try again later: " + std::string(why), {{"error", why}});
}

// A request refused for what it holds: one count, one log line.
void refused(std::string_view event, const std::string& message, std::string_view error = {}) {
  metrics::countRequest(metrics::Outcome::RequestError);
  if (error.empty()) {
    logEvent(event, message);
  } else {
    logEvent(event, message, {{"error", error}});
  }
}

std::int64_t millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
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
    refused("bad_request", "error decoding JSON request body: " + read.error().text,
            read.error().text);
    co_return;
  }

  const SmtpServer server = resolveSettings(email, cli);
  if (server.host.empty()) {
    co_await writer.write(jsonReply::missingHost());
    refused("missing_host", "Missing smtp host data for sending");
    co_return;
  }

  auto mail = takeMail(email);
  if (!mail) {
    co_await writer.write(jsonReply::attachmentError(mail.error().text));
    refused("bad_attachment", "Error decoding base64 attachment: " + mail.error().text,
            mail.error().text);
    co_return;
  }

  switch (co_await body.claim()) {
    case Claim::Proceed: break;
    case Claim::Answered:
      metrics::countRequest(metrics::Outcome::Repeated);
      logEvent("repeated", "Idempotency-Key repeated: answered with the first request's reply");
      co_return;
    case Claim::Conflict:
      co_await writer.write(jsonReply::keyConflict(), ReplyStatus::Conflict);
      refused("key_conflict", "Idempotency-Key was used with a different request body");
      co_return;
    case Claim::BadKey:
      co_await writer.write(jsonReply::badKey(), ReplyStatus::BadRequest);
      refused("bad_key", "Invalid Idempotency-Key: it must be 1 to 255 printable ASCII characters");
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
  const auto start = std::chrono::steady_clock::now();
  std::optional<metrics::GaugeHold> inFlight(std::in_place, metrics::registry().deliveriesInFlight);
  auto delivered =
      co_await sendEmail(*mail, server, cli.sender,
                         DeliveryBounds{body.deadline(), [&body] { return body.callerLeft(); }},
                         fallbacksFor(server, cli), reportTo);
  inFlight.reset();
  metrics::registry().deliveryTime.observe(std::chrono::steady_clock::now() - start);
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
    metrics::countRequest(metrics::Outcome::DeliveryError);
    logEvent("delivery_failed", "Error sending email: " + delivered.error().text,
             {{"from", mail->from},
              {"to", mail->to},
              {"cc", mail->cc},
              {"bcc", mail->bcc},
              {"subject", mail->subject},
              {"smtp_host", server.host},
              {"smtp_port", server.port},
              {"duration_ms", millisecondsSince(start)},
              {"error", delivered.error().text}});
    co_return;
  }
  co_await writer.write(reported(jsonReply::success(formatList(delivered->to), mail->subject)));
  metrics::countRequest(metrics::Outcome::Success);
  for (const auto& [name, content] : mail->attachments) {
    metrics::add(metrics::registry().attachmentBytes, content.size());
  }
}

}  // namespace ferrypost
