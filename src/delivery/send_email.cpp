#include "delivery/send_email.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <utility>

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

// The goodbyes under way on one I/O context: only its thread touches it.
struct Goodbyes : asio::execution_context::service {
  static inline asio::execution_context::id id;
  explicit Goodbyes(asio::execution_context& context) : service(context) {}
  void shutdown() override {}

  static Goodbyes& of(const asio::any_io_executor& executor) {
    return asio::use_service<Goodbyes>(asio::query(executor, asio::execution::context));
  }

  std::size_t underWay = 0;
};

// One goodbye's place in the count, given back with the coroutine frame that
// holds it, whether the goodbye ended or its context went first.
class GoodbyePlace {
 public:
  explicit GoodbyePlace(Goodbyes& goodbyes) : goodbyes_(&goodbyes) { ++goodbyes_->underWay; }
  GoodbyePlace(GoodbyePlace&& other) noexcept
      : goodbyes_(std::exchange(other.goodbyes_, nullptr)) {}
  GoodbyePlace(const GoodbyePlace&) = delete;
  GoodbyePlace& operator=(const GoodbyePlace&) = delete;
  GoodbyePlace& operator=(GoodbyePlace&&) = delete;
  ~GoodbyePlace() {
    if (goodbyes_) --goodbyes_->underWay;
  }

 private:
  Goodbyes* goodbyes_;
};

// Owns the client until its goodbye is said: a coroutine's parameters live in
// its frame, a lambda's captures would not.
asio::awaitable<void> sayGoodbye(std::unique_ptr<smtp::Client> client, GoodbyePlace) {
  co_await client->close();
}

smtp::ClientOptions clientOptions(std::int64_t port, const SenderSettings& sender,
                                  const DeliveryBounds& bounds) {
  smtp::ClientOptions options;
  options.implicitTls = port == kImplicitTlsPort;
  options.helloName = sender.helloName;
  options.latest = bounds.latest;
  options.callerLeft = bounds.callerLeft;
  options.pipelining = sender.pipelining;
  options.pool = sender.pool;
  return options;
}

// Another server may take what this one could not: it could not be reached,
// or it put the mail off (4xx, or gone) before anything was accepted. A
// refusal would come again, and after MAIL the message may be on its way.
bool worthAnotherServer(const Error& failure) {
  if (failure.abandoned) return false;
  switch (failure.stage) {
    case Stage::Lookup:
    case Stage::Connect: return true;
    case Stage::Greeting:
    case Stage::Hello:
    case Stage::Mail: return failure.lost || failure.temporary();
    default: return false;
  }
}

std::string serverName(const SmtpServer& server) {
  const bool v6 = server.host.find(':') != std::string::npos;
  return (v6 ? "[" + server.host + "]" : server.host) + ":" + std::to_string(server.port);
}

}  // namespace

Message composeMessage(const DeliveryRequest& mail) {
  Message message;
  message.setHeader("From", {mail.from});
  message.setHeader("To", mail.to);
  message.setHeader("Subject", {mail.subject});
  if (mail.html.empty() && !mail.text.empty()) {
    message.setBody("text/plain", mail.text);
  } else {
    message.setBody("text/html", mail.html);
    message.setPlainText(mail.text);
  }
  if (!mail.cc.empty()) message.setHeader("Cc", mail.cc);
  // Kept for the envelope; the writer leaves it out of the message.
  if (!mail.bcc.empty()) message.setHeader("Bcc", mail.bcc);
  if (!mail.replyTo.empty()) message.setHeader("Reply-To", mail.replyTo);
  for (const auto& [name, value] : mail.headers) message.setHeader(name, {value});
  for (const auto& [name, content] : mail.inlines) {
    logEvent("inline",
             joinOperands({"inline name:", name,
                           " data length:", static_cast<std::int64_t>(content.size())}),
             {{"name", name}, {"bytes", static_cast<std::int64_t>(content.size())}});
    message.attachInline(name, content);
  }
  for (const auto& [name, content] : mail.attachments) {
    logEvent("attachment",
             joinOperands({"attachment name:", name,
                           " data length:", static_cast<std::int64_t>(content.size())}),
             {{"name", name}, {"bytes", static_cast<std::int64_t>(content.size())}});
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
                                         const DkimSigner* dkim, std::string* finalReply) {
  MessageWriter writer(message, seams);
  Prepared prepared = co_await prepare(message, writer, seams, dkim);
  const auto executor = co_await asio::this_coro::executor;
  auto client = std::make_unique<smtp::Client>(std::move(server), std::move(options), executor);
  auto opened = co_await client->open();
  if (!opened) co_return opened;
  Result<> sent = prepared.written;
  if (!prepared.envelope) {
    sent = prepared.envelope.error();
  } else if (sent) {
    sent = co_await client->send(*prepared.envelope, [&writer] { return writer.next(); });
    if (sent && finalReply) *finalReply = client->finalReply();
  }
  // The outcome is known once the dot's reply is in: the goodbye goes on
  // without the caller, bounded by the connection's deadline, and changes
  // nothing. Beyond the bound the connection just closes: the transaction
  // has ended either way, and each goodbye holds a descriptor.
  Goodbyes& goodbyes = Goodbyes::of(executor);
  if (goodbyes.underWay < kGoodbyesPerThread) {
    asio::co_spawn(executor, sayGoodbye(std::move(client), GoodbyePlace(goodbyes)), asio::detached);
  } else {
    client.reset();
  }
  if (!sent) {
    Error failed = sent.error();  // its stage and class stay the cause's
    failed.text = "failed to send message 1: " + failed.text;
    co_return failed;
  }
  co_return Result<>{};
}

asio::awaitable<Result<Delivered>> sendEmail(const DeliveryRequest& mail, SmtpServer server,
                                             const SenderSettings& sender,
                                             const DeliveryBounds& bounds,
                                             const std::vector<SmtpServer>& fallbacks,
                                             smtp::TransactionReport* report) {
  const auto start = std::chrono::steady_clock::now();
  logEvent("sending",
           "Sending email from: " + mail.from + ", to: " + formatList(mail.to) +
               ", cc: " + formatList(mail.cc) + ", bcc: " + formatList(mail.bcc) +
               ", subject: " + mail.subject,
           {{"from", mail.from},
            {"to", mail.to},
            {"cc", mail.cc},
            {"bcc", mail.bcc},
            {"subject", mail.subject},
            {"smtp_host", server.host},
            {"smtp_port", server.port}});
  const Message message = composeMessage(mail);
  std::vector<SmtpServer> servers{std::move(server)};
  for (const SmtpServer& fallback : fallbacks) {
    servers.push_back(
        SmtpServer{fallback.host, fallback.port, servers.front().user, servers.front().password});
  }
  std::string failures;  // each server's, once a second one is tried
  Result<> delivered = Error{};
  std::string finalReply;
  size_t i = 0;
  for (; i < servers.size(); ++i) {
    const std::string name = serverName(servers[i]);
    smtp::ClientOptions options = clientOptions(servers[i].port, sender, bounds);
    options.report = report;
    if (report) *report = {};  // the last server's alone, even one never reached
    delivered = co_await deliverMessage(message, servers[i], std::move(options), {},
                                        sender.dkim.key ? &sender.dkim : nullptr, &finalReply);
    if (delivered || i + 1 == servers.size() || !worthAnotherServer(delivered.error()) ||
        std::chrono::steady_clock::now() >= bounds.latest) {
      break;
    }
    logEvent("fallback",
             "SMTP server " + name + " failed, trying the next one: " + delivered.error().text,
             {{"smtp_host", servers[i].host},
              {"smtp_port", servers[i].port},
              {"error", delivered.error().text}});
    failures += name + ": " + delivered.error().text + "; ";
  }
  if (!delivered) {
    Error failed = delivered.error();
    if (!failures.empty()) failed.text = failures + serverName(servers.back()) + ": " + failed.text;
    co_return failed;
  }
  Delivered result{*message.header("To"), std::move(finalReply)};
  const SmtpServer& used = servers[std::min(i, servers.size() - 1)];
  logEvent("delivered",
           "Email success from: " + mail.from + ", to: " + formatList(result.to) +
               ", subject: " + mail.subject,
           {{"from", mail.from},
            {"to", result.to},
            {"cc", mail.cc},
            {"bcc", mail.bcc},
            {"subject", mail.subject},
            {"smtp_host", used.host},
            {"smtp_port", used.port},
            {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count()},
            {"reply", result.finalReply}});
  co_return result;
}

}  // namespace ferrypost
