#include "delivery/send_email.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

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

// The hashing gives the thread back this often, so a large message signed on
// one of the few I/O threads does not hold the connections that share it.
constexpr size_t kSigningSlice = 1024 * 1024;

// What needs no server is made before the connection opens: the envelope, the
// stamps and, with a signer, the signature, so the server never waits on
// them. Their failures still surface after the opening, as a delivery's own.
struct Prepared {
  Result<Envelope> envelope;
  Result<> written;  // whether the writer may write: its stamps, its signature
};

asio::awaitable<Prepared> prepare(const Message& message, MessageWriter& writer,
                                  const WriterSeams& seams, const DkimSigner* dkim) {
  Prepared prepared{makeEnvelope(message), Result<>{}};
  if (!prepared.envelope) co_return prepared;
  prepared.written = writer.start();
  if (prepared.written && dkim)
    prepared.written = co_await signMessage(*dkim, message, writer, seams);
  co_return prepared;
}

}  // namespace

Message composeMessage(const DeliveryRequest& mail) {
  Message message;
  message.setHeader("From", {mail.from});
  message.setHeader("To", mail.to);
  message.setHeader("Subject", {mail.subject});
  message.setBody("text/html", mail.html);
  if (!mail.cc.empty()) message.setHeader("Cc", mail.cc);
  // Kept for the envelope; the writer leaves it out of the message.
  if (!mail.bcc.empty()) message.setHeader("Bcc", mail.bcc);
  for (const auto& [name, content] : mail.attachments) {
    logLine(joinOperands(
        {"attachment name:", name, " data length:", static_cast<std::int64_t>(content.size())}));
    message.attach(name, content);
  }
  return message;
}

asio::awaitable<Result<>> signMessage(const DkimSigner& signer, const Message& message,
                                      MessageWriter& writer, WriterSeams seams) {
  if (!signs(signer, message)) co_return Result<>{};
  MessageWriter firstWriting(message, seams);
  firstWriting.start(writer.stamps());
  DkimSigning signing(signer);
  size_t slice = 0;
  for (auto piece = firstWriting.next(); !piece.empty(); piece = firstWriting.next()) {
    signing.feed(piece);
    if ((slice += piece.size()) >= kSigningSlice) {
      slice = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
  auto header = signing.finish(std::chrono::system_clock::to_time_t(seams.clock()));
  if (!header) co_return header.error();
  writer.writeFirst(std::move(*header));
  co_return Result<>{};
}

asio::awaitable<Result<>> deliverMessage(const Message& message, SmtpServer server,
                                         smtp::ClientOptions options, WriterSeams seams,
                                         const DkimSigner* dkim) {
  MessageWriter writer(message, seams);
  Prepared prepared = co_await prepare(message, writer, seams, dkim);
  smtp::Client client(std::move(server), std::move(options), co_await asio::this_coro::executor);
  auto opened = co_await client.open();
  if (!opened) co_return opened;
  Result<> sent = prepared.written;
  if (!prepared.envelope) {
    sent = prepared.envelope.error();
  } else if (sent) {
    sent = co_await client.send(*prepared.envelope, [&writer] { return writer.next(); });
  }
  co_await client.close();
  if (!sent) {
    Error failed = sent.error();  // its stage and class stay the cause's
    failed.text = "failed to send message 1: " + failed.text;
    co_return failed;
  }
  co_return Result<>{};
}

asio::awaitable<Result<Delivered>> sendEmail(const DeliveryRequest& mail, SmtpServer server,
                                             const SenderSettings& sender,
                                             const DeliveryBounds& bounds) {
  logLine("Sending email from: " + mail.from + ", to: " + formatList(mail.to) + ", cc: " +
          formatList(mail.cc) + ", bcc: " + formatList(mail.bcc) + ", subject: " + mail.subject);
  const Message message = composeMessage(mail);
  smtp::ClientOptions options;
  options.implicitTls = server.port == kImplicitTlsPort;
  options.helloName = sender.helloName;
  options.latest = bounds.latest;
  options.callerLeft = bounds.callerLeft;
  options.pipelining = sender.pipelining;
  options.pool = sender.pool;
  auto delivered = co_await deliverMessage(message, std::move(server), std::move(options), {},
                                           sender.dkim.key ? &sender.dkim : nullptr);
  if (!delivered) co_return delivered.error();
  Delivered result{*message.header("To")};
  logLine("Email success from: " + mail.from + ", to: " + formatList(result.to) +
          ", subject: " + mail.subject);
  co_return result;
}

}  // namespace ferrypost
