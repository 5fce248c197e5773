#include "delivery/smtp/client.h"

#include <boost/asio/this_coro.hpp>

#include <map>
#include <memory>
#include <variant>
#include <vector>

#include "base/base64.h"
#include "delivery/smtp/connection.h"
#include "delivery/smtp/data_stream.h"
#include "delivery/smtp/envelope.h"

namespace ferrypost::smtp {

namespace asio = boost::asio;

namespace {

// One connection and what it learnt from the server.
struct Session {
  explicit Session(asio::any_io_executor executor) : conn(std::move(executor)) {}

  Connection conn;
  bool helloSaid = false;
  std::optional<SmtpError> helloFailure;
  std::map<std::string, std::string, std::less<>> extensions;
};

using Opened = std::variant<std::unique_ptr<Session>, SmtpError>;
using ReplyOrError = std::variant<Reply, SmtpError>;

// Every reply line after the first: keyword, a blank, then the parameter text.
std::map<std::string, std::string, std::less<>> parseExtensions(std::string_view text) {
  std::map<std::string, std::string, std::less<>> table;
  size_t start = text.find('\n');
  while (start != std::string_view::npos) {
    size_t end = text.find('\n', start + 1);
    std::string_view line = text.substr(start + 1, end == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : end - start - 1);
    size_t blank = line.find(' ');
    std::string_view keyword = line.substr(0, blank);
    std::string_view parameter = blank == std::string_view::npos ? "" : line.substr(blank + 1);
    table[std::string(keyword)] = std::string(parameter);
    start = end;
  }
  return table;
}

constexpr size_t kDataWriteSize = 64 * 1024;

Error wrap(std::string_view cause) { return Error{"failed to send message 1: " + std::string(cause)}; }

class Delivery {
 public:
  Delivery(const Message& message, DeliverySettings settings, WriterSeams seams,
           asio::any_io_executor executor)
      : message_(message),
        settings_(std::move(settings)),
        seams_(std::move(seams)),
        executor_(std::move(executor)) {}

  using Clock = Connection::Clock;

  asio::awaitable<Outcome> run() {
    Opened opened = co_await open();
    if (auto* e = std::get_if<SmtpError>(&opened)) co_return Error{e->text};
    auto session = std::move(std::get<std::unique_ptr<Session>>(opened));

    std::optional<SmtpError> failure = co_await sendStep(session);
    co_await close(*session);
    if (failure) co_return wrap(failure->text);
    co_return std::nullopt;
  }

 private:
  Clock::time_point deadline() const { return Clock::now() + settings_.timeLimit; }

  asio::awaitable<ReplyOrError> expect(Session& s, std::string_view line, int code) {
    ReplyOrError r = co_await s.conn.command(line);
    if (auto* reply = std::get_if<Reply>(&r); reply && reply->code != code) {
      co_return reply->asError();
    }
    co_return r;
  }

  static std::optional<SmtpError> failureOf(const ReplyOrError& r) {
    if (auto* e = std::get_if<SmtpError>(&r)) return *e;
    return std::nullopt;
  }

  // The opening: connect, greeting, hello, STARTTLS and authentication.
  asio::awaitable<Opened> open() {
    auto session = std::make_unique<Session>(executor_);
    Connection& conn = session->conn;
    if (auto e = co_await conn.connect(settings_.host, settings_.port, settings_.timeLimit,
                                       settings_.nameServers)) {
      co_return *e;
    }
    conn.setDeadline(deadline());  // bounds the handshake and the wait for the greeting
    if (settings_.implicitTls) {
      if (auto e = co_await conn.startTls(settings_.host)) {
        conn.close();
        co_return *e;
      }
    }
    ReplyOrError greeting = co_await conn.readReply();
    if (auto* reply = std::get_if<Reply>(&greeting); reply && reply->code != 220) {
      greeting = reply->asError();
    }
    if (auto e = failureOf(greeting)) {
      conn.close();
      co_return *e;
    }

    conn.setDeadline(deadline());
    // Awaited results are kept in variables: GCC 12 miscompiles co_await
    // inside && and || operands.
    if (!settings_.implicitTls) {
      bool offered = co_await offers(*session, "STARTTLS");
      if (offered) {
        if (auto e = co_await startTls(*session)) {
          conn.close();
          co_return *e;
        }
      }
    }
    if (!settings_.user.empty() && settings_.mechanism == Mechanism::None) {
      bool offered = co_await offers(*session, "AUTH");
      if (offered) settings_.mechanism = chooseMechanism(session->extensions.find("AUTH")->second);
    }
    if (settings_.mechanism != Mechanism::None) {
      if (auto e = co_await authenticate(*session)) co_return *e;
    }
    co_return session;
  }

  // Said once per connection; its outcome is given again to every later step.
  asio::awaitable<std::optional<SmtpError>> hello(Session& s) {
    if (s.helloSaid) co_return s.helloFailure;
    s.helloSaid = true;
    ReplyOrError ehlo = co_await expect(s, "EHLO " + settings_.helloName, 250);
    if (auto* reply = std::get_if<Reply>(&ehlo)) {
      s.extensions = parseExtensions(reply->text);
      co_return std::nullopt;
    }
    s.extensions.clear();
    s.helloFailure = failureOf(co_await expect(s, "HELO " + settings_.helloName, 250));
    co_return s.helloFailure;
  }

  asio::awaitable<bool> offers(Session& s, std::string_view keyword) {
    auto failed = co_await hello(s);
    co_return !failed && s.extensions.contains(keyword);
  }

  asio::awaitable<std::optional<SmtpError>> startTls(Session& s) {
    if (auto e = failureOf(co_await expect(s, "STARTTLS", 220))) co_return e;
    if (auto e = co_await s.conn.startTls(settings_.host)) co_return e;
    // Nothing offered before TLS counts; no HELO fallback here.
    s.extensions.clear();
    ReplyOrError ehlo = co_await expect(s, "EHLO " + settings_.helloName, 250);
    if (auto e = failureOf(ehlo)) co_return e;
    s.extensions = parseExtensions(std::get<Reply>(ehlo).text);
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<SmtpError>> authenticate(Session& s) {
    auto helloFailed = co_await hello(s);
    if (helloFailed) co_return std::nullopt;  // surfaces at MAIL
    const Mechanism mechanism = settings_.mechanism;
    if (auto refused = refusal(mechanism, s.conn.tls(), settings_.host)) {
      co_await quit(s);
      co_return SmtpError{*refused};
    }
    const Credentials credentials{settings_.user, settings_.password};
    ReplyOrError r = co_await s.conn.command(authCommand(mechanism, credentials));
    for (;;) {
      if (auto e = failureOf(r)) {
        s.conn.close();
        co_return e;
      }
      const Reply& reply = std::get<Reply>(r);
      if (reply.code == 235) co_return std::nullopt;
      if (reply.code != 334) {
        // A final reply has ended the exchange already: "*" only answers a
        // challenge, and servers take it for a command that is not SMTP.
        co_await quit(s);
        co_return reply.asError();
      }
      uint64_t badByte = 0;
      auto challenge = base64Decode(reply.text, &badByte);
      std::string problem = base64ErrorText(badByte);
      if (challenge) {
        auto answer = respond(mechanism, *challenge, credentials);
        if (auto* text = std::get_if<std::string>(&answer)) {
          r = co_await s.conn.command(base64Encode(*text));
          continue;
        }
        problem = std::get<Error>(answer).text;
      }
      // A challenge that cannot be answered: the exchange is broken off.
      co_await s.conn.command("*");
      co_await quit(s);
      co_return SmtpError{problem};
    }
  }

  asio::awaitable<void> quit(Session& s) {
    co_await s.conn.command("QUIT");
    s.conn.close();
  }

  asio::awaitable<void> close(Session& s) {
    if (s.helloFailure) {
      s.conn.close();
    } else {
      co_await quit(s);
    }
  }

  asio::awaitable<std::optional<SmtpError>> mail(Session& s, const Envelope& envelope) {
    if (auto e = co_await hello(s)) co_return e;
    if (auto e = smtpUtf8Refusal(envelope, s.extensions.contains("SMTPUTF8"))) {
      co_return SmtpError{e->text};
    }
    std::string command = "MAIL FROM:<" + envelope.sender.smtpForm() + ">";
    if (s.extensions.contains("8BITMIME")) command += " BODY=8BITMIME";
    if (s.extensions.contains("SMTPUTF8")) command += " SMTPUTF8";
    co_return failureOf(co_await expect(s, command, 250));
  }

  // MAIL, retried on a fresh connection when the old one was lost.
  asio::awaitable<std::optional<SmtpError>> mailWithRetry(std::unique_ptr<Session>& session,
                                                          const Envelope& envelope) {
    for (int fresh = 0;; ++fresh) {
      session->conn.setDeadline(deadline());
      auto failure = co_await mail(*session, envelope);
      if (!failure || !failure->lost || !settings_.retry ||
          fresh >= settings_.maxFreshConnections) {
        co_return failure;
      }
      Opened reopened = co_await open();
      if (std::holds_alternative<SmtpError>(reopened)) co_return failure;
      session->conn.close();
      session = std::move(std::get<std::unique_ptr<Session>>(reopened));
    }
  }

  asio::awaitable<std::optional<SmtpError>> sendStep(std::unique_ptr<Session>& session) {
    auto envelope = makeEnvelope(message_);
    if (auto* e = std::get_if<Error>(&envelope)) co_return SmtpError{e->text};
    const Envelope& env = std::get<Envelope>(envelope);
    // The boundary is made before anything is sent, so a failing random source
    // stops the delivery before any data reaches the server.
    MessageWriter writer(message_, seams_);
    if (auto e = writer.start()) co_return SmtpError{e->text};

    if (auto e = co_await mailWithRetry(session, env)) co_return e;
    Session& s = *session;
    for (const MailAddress& recipient : env.recipients) {
      ReplyOrError r = co_await s.conn.command("RCPT TO:<" + recipient.smtpForm() + ">");
      if (auto e = failureOf(r)) co_return e;
      const Reply& reply = std::get<Reply>(r);
      if (reply.code < 250 || reply.code > 259) co_return reply.asError();
    }
    if (auto e = failureOf(co_await expect(s, "DATA", 354))) co_return e;
    co_return co_await writeData(s, writer);
  }

  // The message leaves in large writes, the last of them carrying the closing
  // dot, so no write waits on another.
  asio::awaitable<std::optional<SmtpError>> writeData(Session& s, MessageWriter& writer) {
    DataStream data;
    std::string out;
    for (std::string_view piece = writer.next(); !piece.empty(); piece = writer.next()) {
      data.transform(piece, out);
      if (out.size() < kDataWriteSize) continue;
      if (auto e = co_await s.conn.write(out)) co_return e;
      out.clear();
    }
    // The end of the data commits the message, so it never follows bytes that no
    // command asked for: those could pass for the server's acceptance.
    if (auto e = s.conn.expectSilence()) co_return e;
    out.append(data.ending());
    if (auto e = co_await s.conn.write(out)) co_return e;
    ReplyOrError end = co_await s.conn.readReply();
    if (auto* reply = std::get_if<Reply>(&end); reply && reply->code != 250) {
      co_return reply->asError();
    }
    co_return failureOf(end);
  }

  const Message& message_;
  DeliverySettings settings_;
  WriterSeams seams_;
  asio::any_io_executor executor_;
};

}  // namespace

asio::awaitable<Outcome> deliver(const Message& message, DeliverySettings settings,
                                 WriterSeams seams) {
  auto executor = co_await asio::this_coro::executor;
  Delivery delivery(message, std::move(settings), std::move(seams), executor);
  co_return co_await delivery.run();
}

}  // namespace ferrypost::smtp
