#include "delivery/smtp/client.h"

#include <boost/assert.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/metrics.h"
#include "delivery/smtp/connection.h"
#include "delivery/smtp/data_stream.h"
#include "delivery/smtp/session.h"
#include "delivery/smtp/session_pool.h"

namespace ferrypost::smtp {

namespace asio = boost::asio;

namespace {

// Pipelined replies answer MAIL, a RCPT or DATA.
metrics::Step stepOf(Stage stage) {
  if (stage == Stage::Mail) return metrics::Step::Mail;
  return stage == Stage::Data ? metrics::Step::Data : metrics::Step::Rcpt;
}

// Every reply line after the first: keyword, a blank, then the parameter text.
// Keywords are case-insensitive, so the table holds them in capitals: a server
// that offers "starttls" must still get STARTTLS.
std::map<std::string, std::string, std::less<>> parseExtensions(std::string_view text) {
  std::map<std::string, std::string, std::less<>> table;
  size_t start = text.find('\n');
  while (start != std::string_view::npos) {
    size_t end = text.find('\n', start + 1);
    std::string_view line = text.substr(
        start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
    size_t blank = line.find(' ');
    std::string_view keyword = line.substr(0, blank);
    std::string_view parameter = blank == std::string_view::npos ? "" : line.substr(blank + 1);
    std::string upper(keyword);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    table[upper] = std::string(parameter);
    start = end;
  }
  return table;
}

Result<> withoutReply(const Result<Reply>& reply) {
  if (!reply) return reply.error();
  return {};
}

// Names the stage of a failure that the connection has not named already.
Error atStage(Stage stage, Error failure) {
  if (failure.stage == Stage::None) failure.stage = stage;
  return failure;
}

template <class T>
Result<T> atStage(Stage stage, Result<T> result) {
  if (!result) return atStage(stage, result.error());
  return result;
}

// Only a connection that went away at MAIL, or during the hello that MAIL
// reports, is worth a fresh one: a server's refusal would just come again.
bool worthAFreshConnection(const Error& failure) {
  return failure.lost && (failure.stage == Stage::Mail || failure.stage == Stage::Hello);
}

// A kept connection may have gone stale while idle: whatever ends it before
// MAIL's reply (a write that fails, a close, a reset, a line it sent unasked,
// a 421 to MAIL) comes before anything was accepted, so the transaction goes
// again on a fresh one. Any other reply is the server's word on the envelope.
bool staleKeptConnection(const Error& failure) {
  return (failure.stage == Stage::Mail || failure.stage == Stage::Hello) &&
         (failure.replyCode == 0 || failure.replyCode == 421);
}

// Where a failed transaction leaves its connection. A reply ended the step it
// answered, and RSET ends the rest; a failure without one (lost, out of step,
// cut off mid-data, abandoned) leaves nothing safe to say, and a 421 says the
// server is closing. One outside the dialogue sent nothing at all.
SessionState afterFailure(const Error& failure) {
  if (failure.stage == Stage::None && failure.replyCode == 0 && !failure.lost) {
    return SessionState::Ready;
  }
  if (failure.abandoned || failure.lost || failure.replyCode == 0 || failure.replyCode == 421) {
    return SessionState::Unknown;
  }
  return SessionState::NeedsReset;
}

constexpr size_t kDataWriteSize = 256 * 1024;

// Appends without the doubling that a string grows by: a small message's last
// write holds no more than its bytes, and thousands may wait on theirs at once.
void appendInPlace(std::string& out, std::string_view tail) {
  if (out.capacity() - out.size() < tail.size()) {
    std::string exact;
    exact.reserve(out.size() + tail.size());
    exact.append(out);
    out.swap(exact);
  }
  out.append(tail);
}

// The data's write buffer, kept by each thread for its next delivery: a buffer
// this large is otherwise a fresh mapping every time, each of its pages
// faulted in anew.
thread_local std::string spareDataBuffer;

class DataBuffer {
 public:
  DataBuffer() : bytes(std::move(spareDataBuffer)) { bytes.clear(); }
  ~DataBuffer() { giveBack(); }
  DataBuffer(const DataBuffer&) = delete;
  DataBuffer& operator=(const DataBuffer&) = delete;

  // To the thread's spare when larger than it, else freed: a delivery that
  // waits for its final reply holds no buffer.
  void giveBack() {
    if (bytes.capacity() <= 2 * kDataWriteSize && bytes.capacity() > spareDataBuffer.capacity()) {
      spareDataBuffer = std::move(bytes);
    }
    bytes = std::string();
  }

  std::string bytes;
};

// Pipelined commands leave in groups of this many bytes at most, each group's
// replies read before the next leaves: a server that stops reading while its
// replies wait must not meet a client that writes without reading. A usual
// envelope fits in one.
constexpr size_t kPipelineGroup = 16 * 1024;

std::string rcptCommand(const MailAddress& recipient) {
  return "RCPT TO:<" + recipient.smtpForm() + ">";
}

// 251 and 252 take the recipient too.
bool recipientAccepted(int code) { return code >= 250 && code <= 259; }

}  // namespace

std::string TransactionReport::kept(std::string reply) {
  const size_t left = kMaxReplyTotal - std::min(keptBytes_, kMaxReplyTotal);
  const size_t room = std::max<size_t>(3, std::min(kMaxReplyBytes, left));  // the code stays
  if (reply.size() > room) reply.resize(room);
  keptBytes_ += reply.size();
  return reply;
}

Client::Client(SmtpServer server, ClientOptions options, asio::any_io_executor executor)
    : server_(std::move(server)),
      address_(parseServerAddress(server_)),
      options_(std::move(options)),
      executor_(std::move(executor)) {}

Client::~Client() = default;

asio::awaitable<Result<>> Client::open() {
  if (options_.pool > 0 && address_ && !callerGone()) {
    if (auto key = poolKey(server_, options_)) {
      session_ = SessionPool::of(executor_).take(*key);
      if (session_) co_return Result<>{};
    }
  }
  auto session = co_await openSession();
  if (!session) co_return session.error();
  session_ = std::move(*session);
  co_return Result<>{};
}

Client::Clock::time_point Client::deadline() const {
  return std::min(Clock::now() + options_.timeLimit, options_.latest);
}

asio::awaitable<Error> Client::abandon(Session& session, Stage stage, Goodbye goodbye) {
  co_await end(session, session.helloFailed() ? Goodbye::Close : goodbye);
  co_return Error{.text = std::string(kAbandoned), .stage = stage, .abandoned = true};
}

asio::awaitable<Result<std::unique_ptr<Session>>> Client::openSession() {
  if (!address_) co_return atStage(Stage::Connect, address_.error());
  if (callerGone()) {
    co_return Error{.text = std::string(kAbandoned), .stage = Stage::Connect, .abandoned = true};
  }
  auto session = std::make_unique<Session>(executor_);
  auto opened = co_await opening(*session);
  if (!opened) co_return opened.error();
  co_return std::move(session);
}

// The opening, step by step. A step that fails ends the connection there:
// without QUIT, but for authentication, which knows when one is due.
// Awaited results are kept in variables: GCC 12 miscompiles co_await inside
// && and || operands.
asio::awaitable<Result<>> Client::opening(Session& session) {
  Connection& conn = session.conn;
  auto phaseStart = Clock::now();
  auto connected = co_await conn.connect(*address_, deadline(), options_.nameServers);
  if (!connected) {
    co_await end(session, Goodbye::Close);
    co_return connected;
  }
  metrics::observePhase(metrics::Phase::Connect, Clock::now() - phaseStart);
  if (options_.sendBufferSize > 0) conn.setSendBuffer(options_.sendBufferSize);
  conn.setDeadline(deadline());  // bounds the handshake and the wait for the greeting

  if (options_.implicitTls) {
    phaseStart = Clock::now();
    auto secured = co_await conn.startTls(*address_);
    if (!secured) {
      co_await end(session, Goodbye::Close);
      co_return secured;
    }
    metrics::observePhase(metrics::Phase::Tls, Clock::now() - phaseStart);
  }

  auto greeted = co_await greeting(session);
  if (!greeted) {
    co_await end(session, Goodbye::Close);
    co_return greeted;
  }
  conn.setDeadline(deadline());  // one deadline for the rest of the opening

  // The hello, when the opening needs the server's extensions: for the STARTTLS
  // question or for authentication. Otherwise MAIL says it.
  if (!options_.implicitTls || !server_.user.empty()) {
    if (callerGone()) co_return co_await abandon(session, Stage::Hello, Goodbye::Quit);
    auto said = co_await hello(session);
    if (!said) co_return Result<>{};  // surfaces at MAIL: see hello()
  }

  if (!options_.implicitTls && session.extensions.contains("STARTTLS")) {
    if (callerGone()) co_return co_await abandon(session, Stage::Tls, Goodbye::Quit);
    auto secured = co_await startTls(session);
    if (!secured) {
      co_await end(session, Goodbye::Close);
      co_return secured;
    }
  }

  if (!server_.user.empty() && mechanism_ == Mechanism::None) {
    auto offer = session.extensions.find("AUTH");
    if (offer != session.extensions.end()) mechanism_ = chooseMechanism(offer->second);
  }
  if (mechanism_ != Mechanism::None) {
    if (callerGone()) co_return co_await abandon(session, Stage::Auth, Goodbye::Quit);
    phaseStart = Clock::now();
    auto authenticated = co_await authenticate(session);
    if (authenticated) metrics::observePhase(metrics::Phase::Auth, Clock::now() - phaseStart);
    co_return authenticated;
  }
  co_return Result<>{};
}

asio::awaitable<Result<>> Client::greeting(Session& session) {
  auto greeting = co_await session.conn.readReply();
  if (greeting) metrics::countSmtpReply(metrics::Step::Greeting, greeting->code);
  if (greeting && greeting->code != 220) co_return atStage(Stage::Greeting, greeting->asError());
  co_return atStage(Stage::Greeting, withoutReply(greeting));
}

asio::awaitable<Result<Reply>> Client::expect(Session& session, std::string_view line, int code,
                                              Stage stage) {
  auto reply = co_await session.conn.command(line);
  if (reply && reply->code != code) co_return atStage(stage, reply->asError());
  co_return atStage(stage, std::move(reply));
}

// EHLO, or HELO when the EHLO fails; said once per connection, its outcome
// kept. A failed hello fails nothing at once: the opening stops there, without
// STARTTLS or authentication, and reports success; MAIL then fails with the
// hello's failure and is not sent (a connection lost here is retried as one
// lost at MAIL), and close() sends no QUIT.
asio::awaitable<Result<>> Client::hello(Session& session) {
  if (session.helloOutcome) co_return *session.helloOutcome;
  auto ehlo = co_await expect(session, "EHLO " + options_.helloName, 250, Stage::Hello);
  if (ehlo) {
    session.extensions = parseExtensions(ehlo->text);
    session.helloOutcome = Result<>{};
    co_return Result<>{};
  }
  session.extensions.clear();
  auto helo = co_await expect(session, "HELO " + options_.helloName, 250, Stage::Hello);
  session.helloOutcome = withoutReply(helo);
  co_return *session.helloOutcome;
}

asio::awaitable<Result<>> Client::startTls(Session& session) {
  auto accepted = co_await expect(session, "STARTTLS", 220, Stage::Tls);
  if (!accepted) co_return accepted.error();
  const auto handshakeStart = Clock::now();
  auto secured = co_await session.conn.startTls(*address_);
  if (!secured) co_return secured;
  metrics::observePhase(metrics::Phase::Tls, Clock::now() - handshakeStart);
  // Nothing offered before TLS counts; no HELO fallback here.
  session.extensions.clear();
  if (callerGone()) co_return co_await abandon(session, Stage::Hello, Goodbye::Quit);
  auto ehlo = co_await expect(session, "EHLO " + options_.helloName, 250, Stage::Hello);
  if (!ehlo) co_return ehlo.error();
  session.extensions = parseExtensions(ehlo->text);
  co_return Result<>{};
}

// Ends the connection itself when it fails: QUIT once the exchange is over,
// and nothing more when the connection has failed.
asio::awaitable<Result<>> Client::authenticate(Session& session) {
  if (auto allowed = mayUse(mechanism_, session.conn.tls(), *address_); !allowed) {
    co_await end(session, Goodbye::Quit);
    co_return atStage(Stage::Auth, allowed.error());
  }
  const Credentials credentials{server_.user, server_.password};
  auto reply = co_await session.conn.command(authCommand(mechanism_, credentials));
  for (;;) {
    if (!reply) {
      co_await end(session, Goodbye::Close);
      co_return atStage(Stage::Auth, reply.error());
    }
    if (reply->code == 235) co_return Result<>{};
    if (reply->code != 334) {
      // A final reply has ended the exchange already: "*" only answers a
      // challenge, and servers take it for a command that is not SMTP.
      co_await end(session, Goodbye::Quit);
      co_return atStage(Stage::Auth, reply->asError());
    }
    uint64_t badByte = 0;
    auto challenge = base64Decode(reply->text, &badByte);
    std::string problem = base64ErrorText(badByte);
    if (challenge) {
      auto answer = respond(mechanism_, *challenge, credentials);
      if (answer) {
        reply = co_await session.conn.command(base64Encode(*answer));
        continue;
      }
      problem = answer.error().text;
    }
    // A challenge that cannot be answered: the exchange is broken off.
    co_await session.conn.command("*");
    co_await end(session, Goodbye::Quit);
    co_return Error{.text = problem, .stage = Stage::Auth};
  }
}

// Every connection ends here.
asio::awaitable<void> Client::end(Session& session, Goodbye goodbye) {
  if (goodbye == Goodbye::Quit) co_await session.conn.command("QUIT");
  session.conn.close();
}

asio::awaitable<void> Client::close() {
  BOOST_ASSERT(session_);
  Session& session = *session_;
  std::optional<PoolKey> key;
  if (options_.pool > 0 && !session.helloFailed() && session.state != SessionState::Unknown) {
    key = poolKey(server_, options_);
  }
  if (!key) {
    co_await end(session, session.helloFailed() ? Goodbye::Close : Goodbye::Quit);
    co_return;
  }
  if (session.state == SessionState::NeedsReset) {
    // The caller has its answer: one time limit from now, whatever its latest.
    session.conn.setDeadline(Clock::now() + options_.timeLimit);
    auto reset = co_await expect(session, "RSET", 250, Stage::None);
    if (!reset) {
      co_await end(session, Goodbye::Close);
      co_return;
    }
    session.state = SessionState::Ready;
  }
  session_ =
      SessionPool::of(executor_).giveBack(*key, std::move(session_),
                                          PoolLimits{.idle = options_.pool,
                                                     .idleFor = options_.poolIdle,
                                                     .transactions = options_.poolTransactions,
                                                     .quitWithin = options_.timeLimit});
  if (session_) co_await end(*session_, Goodbye::Quit);
}

asio::awaitable<Result<>> Client::mail(Session& session, const Envelope& envelope) {
  auto said = co_await hello(session);  // said already, unless the opening had no need
  if (!said) co_return said;
  if (auto allowed = smtpUtf8Refusal(envelope, session.extensions.contains("SMTPUTF8")); !allowed) {
    co_return allowed;
  }
  std::string command = "MAIL FROM:<" + envelope.sender.smtpForm() + ">";
  if (session.extensions.contains("8BITMIME")) command += " BODY=8BITMIME";
  if (session.extensions.contains("SMTPUTF8")) command += " SMTPUTF8";
  if (pipelines(session)) co_return co_await pipelined(session, envelope, std::move(command));
  auto reply = co_await expect(session, command, 250, Stage::Mail);
  co_return withoutReply(reply);
}

bool Client::pipelines(const Session& session) const {
  return options_.pipelining && session.extensions.contains("PIPELINING");
}

// Every reply is read, in order, so that a QUIT or a fresh connection after a
// failure meets no late reply; the failure is the first step's, as one command
// at a time would have met it. A group after a failure is never sent.
asio::awaitable<Result<>> Client::pipelined(Session& session, const Envelope& envelope,
                                            std::string mailCommand) {
  std::vector<std::string> commands;
  commands.reserve(envelope.recipients.size() + 2);
  commands.push_back(std::move(mailCommand));
  for (const MailAddress& recipient : envelope.recipients) {
    commands.push_back(rcptCommand(recipient));
  }
  commands.push_back("DATA");
  const auto stageOf = [&commands](size_t step) {
    if (step == 0) return Stage::Mail;
    return step + 1 == commands.size() ? Stage::Data : Stage::Rcpt;
  };
  std::optional<Error> failed;
  int dataCode = 0;
  if (options_.report) *options_.report = {};
  for (size_t begin = 0; begin < commands.size() && !failed;) {
    // The first group's poll was MAIL's; later ones follow replies all read.
    if (begin > 0 && callerGone()) {
      co_return co_await abandon(session, stageOf(begin), Goodbye::Quit);
    }
    size_t end = begin;
    for (size_t bytes = 0; end < commands.size(); ++end) {
      bytes += commands[end].size() + 2;
      if (bytes > kPipelineGroup && end > begin) break;
    }
    auto group = std::span<const std::string>(commands).subspan(begin, end - begin);
    auto written = co_await session.conn.writeCommands(group);
    if (!written) co_return atStage(stageOf(begin), written.error());
    for (size_t step = begin; step < end; ++step) {
      const Stage stage = stageOf(step);
      auto reply = co_await session.conn.readReply();
      if (reply) metrics::countSmtpReply(stepOf(stage), reply->code);
      if (!reply) {
        // Out of step with the replies still due (a malformed one leaves the
        // connection open): closed, no QUIT.
        Error first = failed ? *failed : atStage(stage, reply.error());
        session.conn.breakOff(first);
        co_return first;
      }
      bool accepted = recipientAccepted(reply->code);
      if (stage == Stage::Mail) accepted = reply->code == 250;
      if (stage == Stage::Data) {
        accepted = reply->code == 354;
        dataCode = reply->code;
      }
      if (stage == Stage::Rcpt && options_.report) {
        options_.report->recipients.emplace_back(envelope.recipients[step - 1].smtpForm(),
                                                 options_.report->kept(reply->describe()));
      }
      if (!accepted && !failed) failed = atStage(stage, reply->asError());
    }
    begin = end;
  }
  if (!failed) co_return Result<>{};
  // DATA taken after an earlier step failed: the end of the data would deliver
  // an empty message to the recipients taken, and no command can be said
  // within the data, not even QUIT.
  if (dataCode == 354) session.conn.breakOff(*failed);
  co_return *failed;
}

asio::awaitable<Result<>> Client::mailWithRetry(const Envelope& envelope) {
  for (int fresh = 0;; ++fresh) {
    if (callerGone()) co_return co_await abandon(*session_, Stage::Mail, Goodbye::Quit);
    session_->conn.setDeadline(deadline());
    auto mailed = co_await mail(*session_, envelope);
    // Past the caller's latest a fresh connection could only time out.
    if (mailed || !worthAnotherConnection(*session_, mailed.error()) ||
        fresh >= options_.maxFreshConnections || Clock::now() >= options_.latest) {
      co_return mailed;
    }
    if (callerGone()) co_return co_await abandon(*session_, Stage::Mail, Goodbye::Close);
    auto reopened = co_await openSession();
    if (!reopened) co_return mailed;
    co_await end(*session_, Goodbye::Close);
    session_ = std::move(*reopened);
  }
}

bool Client::worthAnotherConnection(const Session& session, const Error& failure) const {
  if (session.reused) return staleKeptConnection(failure);
  return options_.retry && worthAFreshConnection(failure);
}

asio::awaitable<Result<>> Client::send(const Envelope& envelope, const MessageSource& message) {
  BOOST_ASSERT(session_);
  auto sent = co_await transaction(envelope, message);
  // The session that carried it, a fresh one in place of a stale one included.
  ++session_->transactions;
  session_->state = sent ? SessionState::Ready : afterFailure(sent.error());
  co_return sent;
}

asio::awaitable<Result<>> Client::transaction(const Envelope& envelope,
                                              const MessageSource& message) {
  auto mailed = co_await mailWithRetry(envelope);
  if (!mailed) co_return mailed;
  Session& session = *session_;
  if (!pipelines(session)) {  // pipelined, they went with MAIL
    auto named = co_await recipientsAndData(session, envelope);
    if (!named) co_return named;
  }
  const auto transferStart = Clock::now();
  auto written = co_await writeData(session, message);
  if (written) metrics::observePhase(metrics::Phase::Transfer, Clock::now() - transferStart);
  co_return atStage(Stage::Transfer, std::move(written));
}

asio::awaitable<Result<>> Client::recipientsAndData(Session& session, const Envelope& envelope) {
  if (options_.report) *options_.report = {};
  for (const MailAddress& recipient : envelope.recipients) {
    if (callerGone()) co_return co_await abandon(session, Stage::Rcpt, Goodbye::Quit);
    auto reply = co_await session.conn.command(rcptCommand(recipient));
    if (!reply) co_return atStage(Stage::Rcpt, reply.error());
    if (options_.report) {
      options_.report->recipients.emplace_back(recipient.smtpForm(),
                                               options_.report->kept(reply->describe()));
    }
    if (!recipientAccepted(reply->code)) co_return atStage(Stage::Rcpt, reply->asError());
  }
  if (callerGone()) co_return co_await abandon(session, Stage::Data, Goodbye::Quit);
  auto data = co_await expect(session, "DATA", 354, Stage::Data);
  co_return withoutReply(data);
}

// The message leaves in large writes, the last of them carrying the closing
// dot, so no write waits on another. While it flows, the deadline moves with
// progress, and a floor on the average rate bounds the whole. A caller that
// leaves, or a server that speaks, before the dot is out stops it: the
// connection closes mid-data and the server drops what it has.
asio::awaitable<Result<>> Client::writeData(Session& session, const MessageSource& message) {
  DataStream data;
  DataBuffer buffer;
  std::string& out = buffer.bytes;
  const Clock::time_point start = Clock::now();
  std::uint64_t total = 0;
  auto bound = [&] { return std::min(dataBound(start, total), options_.latest); };
  for (std::string_view piece = message(); !piece.empty(); piece = message()) {
    data.transform(piece, out);
    if (out.size() < kDataWriteSize) continue;
    if (callerGone()) co_return co_await abandon(session, Stage::Transfer, Goodbye::Close);
    total += out.size();
    auto written = co_await session.conn.writeWithProgress(out, options_.timeLimit, bound());
    if (!written) co_return written;
    out.clear();
  }
  if (callerGone()) co_return co_await abandon(session, Stage::Transfer, Goodbye::Close);
  // The dot commits the message: never once the caller's latest has passed.
  if (Clock::now() >= options_.latest) {
    co_return session.conn.breakOff(Error{"i/o timeout", true});
  }
  // The end of the data commits the message, so it never follows bytes that no
  // command asked for: those could pass for the server's acceptance.
  if (auto silent = session.conn.expectSilence(); !silent) co_return silent;
  appendInPlace(out, data.ending());
  total += out.size();
  auto written = co_await session.conn.writeWithProgress(out, options_.timeLimit, bound());
  if (!written) co_return written;
  buffer.giveBack();
  // The last write returns once the system holds the bytes, not once the server
  // has read them: the reply (and the QUIT after it) has a fresh limit, and never
  // less than the floor's bound for the whole; past the caller's latest, no more
  // than the fresh limit.
  const Clock::time_point fresh = Clock::now() + options_.timeLimit;
  session.conn.setDeadline(
      std::min(std::max(fresh, dataBound(start, total)), std::max(fresh, options_.latest)));
  auto end = co_await session.conn.readReply();
  if (end) metrics::countSmtpReply(metrics::Step::Dot, end->code);
  if (end && options_.report) options_.report->queued = options_.report->kept(end->describe());
  if (end && end->code != 250) co_return end->asError();
  if (end) finalReply_ = end->describe();
  co_return withoutReply(end);
}

Client::Clock::time_point Client::dataBound(Clock::time_point start, std::uint64_t bytes) const {
  const std::uint64_t rate = std::max<std::uint64_t>(options_.minDataRate, 1);
  const auto atFloor =
      std::chrono::microseconds(bytes / rate * 1'000'000 + bytes % rate * 1'000'000 / rate);
  return start + options_.timeLimit + std::chrono::duration_cast<Clock::duration>(atFloor);
}

}  // namespace ferrypost::smtp
