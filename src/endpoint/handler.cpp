#include "endpoint/handler.h"

#include "base/base64.h"
#include "base/log.h"
#include "base/text.h"
#include "delivery/send_email.h"
#include "endpoint/email_reader.h"
#include "endpoint/replies.h"

namespace ferrypost {

namespace asio = boost::asio;

SmtpSettings resolveSettings(const Email& email, const CommandLineSettings& cli) {
  auto pick = [&](const auto& requested, const auto& fallback) {
    return cli.smtpoverride && requested ? *requested : fallback;
  };
  SmtpSettings s;
  s.host = pick(email.smtpHost, cli.smtphost);
  s.port = pick(email.smtpPort, cli.smtpport);
  // The operator's user and password travel together, and only to the operator's
  // server: a request that names either, or another host or port, brings its own.
  const bool ownCredentials = cli.smtpoverride && (email.smtpUser || email.smtpPassword);
  if (!ownCredentials && s.host == cli.smtphost && s.port == cli.smtpport) {
    s.user = cli.smtpuser;
    s.password = cli.smtppassword;
  } else {
    s.user = email.smtpUser.value_or("");
    s.password = email.smtpPassword.value_or("");
  }
  return s;
}

namespace {

// Reads the whole body through the reader. A failure to receive the body counts
// unless the reader had already failed on what came before it.
asio::awaitable<Outcome> readEmail(RequestBody& r, Email& email) {
  EmailReader reader(email);
  for (;;) {
    BodyPiece piece = co_await r.next();
    if (piece.failure) {
      if (reader.settled()) {
        if (Outcome read = reader.finish()) co_return read;
      }
      co_return Error{*piece.failure};
    }
    reader.feed(piece.data);
    if (piece.end) break;
  }
  co_return reader.finish();
}

// Moves decoded attachments into ra; the first failure found ends it.
Outcome takeAttachments(Email& email, realAttachments& ra) {
  for (auto& [name, attachment] : email.attachments) {
    if (attachment.failure) return Error{base64ErrorText(*attachment.failure)};
    ra.emplace(name, std::move(attachment.content));
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> handleferrypost(ReplyWriter& w, RequestBody& r,
                                      const CommandLineSettings& cli) {
  Email email;
  if (Outcome failed = co_await readEmail(r, email)) {
    co_await w.write(reply::bodyError(failed->text));
    logLine("error decoding JSON request body: " + failed->text);
    co_return;
  }

  SmtpSettings smtp = resolveSettings(email, cli);
  if (smtp.host.empty()) {
    co_await w.write(reply::missingHost());
    logLine("Missing smtp host data for sending");
    co_return;
  }

  realAttachments ra;
  if (Outcome failed = takeAttachments(email, ra)) {
    co_await w.write(reply::attachmentError(failed->text));
    logLine("Error decoding base64 attachment: " + failed->text);
    co_return;
  }

  Outcome sent = co_await sendEmail(smtp.host, smtp.port, smtp.user, smtp.password, email.from,
                                    email.to, email.cc, email.bcc, email.subject, email.message,
                                    ra);
  if (sent) {
    co_await w.write(reply::deliveryError(sent->text));
    logLine("Error sending email: " + sent->text);
    co_return;
  }
  co_await w.write(reply::success(formatList(email.to), email.subject));
}

}  // namespace ferrypost
