#include "delivery/send_email.h"

#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "base/text.h"
#include "delivery/mail/envelope.h"

// GCC 12 takes the coroutine frame's own operator delete for a mismatch with
// its operator new (a false positive that comes and goes with inlining).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ferrypost {

namespace asio = boost::asio;

namespace {

constexpr int kImplicitTlsPort = 465;

// The steps between the opening and the goodbye. The envelope and the boundary
// are made before anything is sent, so a bad address or a failing random source
// stops the delivery before any data reaches the server.
asio::awaitable<Result<>> sendMessage(smtp::Client& client, const Message& message,
                                      WriterSeams seams, const DkimSigner* dkim) {
  auto envelope = makeEnvelope(message);
  if (!envelope) co_return envelope.error();
  MessageWriter writer(message, seams);
  auto started = writer.start();
  if (!started) co_return started;
  if (dkim) {
    if (auto signature = signMessage(*dkim, message, writer, seams); !signature) {
      co_return signature.error();
    }
  }
  co_return co_await client.send(*envelope, [&writer] { return writer.next(); });
}

}  // namespace

Message composeMessage(const Mail& mail) {
  Message message;
  message.setHeader("From", {mail.from});
  message.setHeader("To", mail.to);
  message.setHeader("Subject", {mail.subject});
  message.setBody("text/html", mail.html);
  if (!mail.cc.empty()) message.setHeader("Cc", mail.cc);
  // Kept for the envelope; the writer leaves it out of the message.
  if (!mail.bcc.empty()) message.setHeader("Bcc", mail.bcc);
  for (const auto& [name, content] : mail.attachments) {
    logLine(joinOperands({"attachment name:", name, " data length:",
                          static_cast<std::int64_t>(content.size())}));
    message.attach(name, content);
  }
  return message;
}

asio::awaitable<Result<>> deliverMessage(const Message& message, SmtpServer server,
                                         smtp::ClientOptions options, WriterSeams seams,
                                         const DkimSigner* dkim) {
  smtp::Client client(std::move(server), std::move(options), co_await asio::this_coro::executor);
  auto opened = co_await client.open();
  if (!opened) co_return opened;
  auto sent = co_await sendMessage(client, message, std::move(seams), dkim);
  co_await client.close();
  if (!sent) co_return Error{"failed to send message 1: " + sent.error().text};
  co_return Result<>{};
}

asio::awaitable<Result<Delivered>> sendEmail(const Mail& mail, SmtpServer server,
                                             const SenderSettings& sender) {
  logLine("Sending email from: " + mail.from + ", to: " + formatList(mail.to) +
          ", cc: " + formatList(mail.cc) + ", bcc: " + formatList(mail.bcc) +
          ", subject: " + mail.subject);
  const Message message = composeMessage(mail);
  smtp::ClientOptions options;
  options.implicitTls = server.port == kImplicitTlsPort;
  options.helloName = sender.helloName;
  auto delivered = co_await deliverMessage(message, std::move(server), std::move(options), {},
                                           sender.dkim.key ? &sender.dkim : nullptr);
  if (!delivered) co_return delivered.error();
  Delivered result{*message.header("To")};
  logLine("Email success from: " + mail.from + ", to: " + formatList(result.to) +
          ", subject: " + mail.subject);
  co_return result;
}

}  // namespace ferrypost
