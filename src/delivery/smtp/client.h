#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "delivery/mail/envelope.h"
#include "delivery/smtp/auth.h"
#include "delivery/smtp/reply.h"
#include "delivery/smtp/server.h"
#include "delivery/smtp/server_address.h"

namespace ferrypost::smtp {

struct Session;

// What the server said to each RCPT, in the order sent, and to the final dot:
// what a delivery knew when it ended, for a caller that asks.
struct TransactionReport {
  // A server may send 64 KiB to each of thousands of RCPTs: each reply is kept
  // to a reply line's length, and past a total only its code is kept.
  static constexpr std::size_t kMaxReplyBytes = 512;
  static constexpr std::size_t kMaxReplyTotal = 256 * 1024;

  std::vector<std::pair<std::string, std::string>> recipients;  // address, reply
  std::optional<std::string> queued;  // the reply to the dot, where servers name the queue id

  // The reply as kept, cut to what the bounds leave.
  std::string kept(std::string reply);

 private:
  std::size_t keptBytes_ = 0;
};

// How a delivery talks to its server. Tests shorten the limits.
struct ClientOptions {
  bool implicitTls = false;  // TLS from the first byte rather than after STARTTLS
  // Each deadline's span; while the message flows, the longest write without progress.
  std::chrono::steady_clock::duration timeLimit = std::chrono::seconds(10);
  bool retry = true;
  int maxFreshConnections = 3;  // for a MAIL step that lost its connection
  std::string helloName = "localhost";
  std::string nameServers;  // "ip:port,..." for name lookups; empty: the system's
  // The floor on the message's average rate, in bytes a second: its data may
  // take timeLimit plus its size at this rate.
  std::uint64_t minDataRate = 32 * 1024;
  // SO_SNDBUF in bytes; 0 leaves the system's. Tests shrink it, so that the
  // kernel's buffer does not hide a slow reader.
  int sendBufferSize = 0;
  // The caller's own limits. Every wait (lookup and connect, handshake, each
  // reply, each write, the data) ends by `latest`, failing as "i/o timeout".
  // The final dot commits the message, so it never goes past `latest`: the
  // delivery ends there, the connection closed mid-data. Once the dot is out,
  // its reply may take one timeLimit even past `latest` (a proxy in front
  // waits longer than `latest` by more than that).
  std::chrono::steady_clock::time_point latest = std::chrono::steady_clock::time_point::max();
  // Polled between steps, never during a wait (each wait has its own bound,
  // so the delivery ends within one step): before connecting, before each
  // command of the opening and of the transaction (with pipelining, before
  // each write of its commands), before each write of the data and before
  // the dot. Once it says true the delivery is abandoned:
  // with QUIT where the dialogue allows it, closed without the dot during the
  // data (the server drops an unfinished message). After the dot it is never
  // asked: the delivery completes. May be empty: the caller stays.
  std::function<bool()> callerLeft;
  // MAIL, the RCPTs and DATA in one write when the server offers PIPELINING
  // (RFC 2920); their replies are read in order and fail the delivery as one
  // command at a time would have.
  bool pipelining = false;
  // Idle opened connections kept for reuse on this thread, in all (so per
  // server and credentials too); 0: a fresh connection for each delivery,
  // QUIT after it. See SessionPool.
  std::size_t pool = 0;
  // A kept connection idle this long ends with QUIT; sooner when its server
  // speaks or closes meanwhile.
  std::chrono::steady_clock::duration poolIdle = std::chrono::seconds(30);
  // A kept connection that has carried this many transactions ends with QUIT.
  std::size_t poolTransactions = 100;
  // Filled as the replies come in, when given; each transaction starts it afresh.
  TransactionReport* report = nullptr;
};

// The failure text of a delivery given up because its caller left.
inline constexpr std::string_view kAbandoned = "abandoned: the caller closed its connection";

// The message's bytes, a piece per call; an empty piece once it is complete.
using MessageSource = std::function<std::string_view()>;

// One delivery's dialogue with its server, phase by phase: open() connects,
// greets, says hello, secures and authenticates; send() names the envelope and
// streams the message; close() says goodbye. It takes the message as bytes:
// what they mean is none of its business. Its failures name their Stage.
class Client {
 public:
  Client(SmtpServer server, ClientOptions options, boost::asio::any_io_executor executor);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connection, TLS, greeting, hello, STARTTLS and authentication. A failed
  // hello does not fail it: that failure is send()'s.
  boost::asio::awaitable<Result<>> open();
  // MAIL (again on a fresh connection when the old one was lost), RCPT for
  // each recipient, DATA and the message; with pipelining, MAIL, the RCPTs
  // and DATA leave together. Only after a successful open(); a failed one has
  // closed the connection already.
  boost::asio::awaitable<Result<>> send(const Envelope& envelope, const MessageSource& message);
  // QUIT, unless the hello failed. Only after a successful open(). With a
  // pool, a connection in a clean state (after 250 to the dot, or after RSET
  // answered 250 once a transaction failed) goes back to it instead.
  boost::asio::awaitable<void> close();
  // The server's reply to the final dot, once send() succeeded ("250 2.0.0 Ok: queued as ...").
  const std::string& finalReply() const { return finalReply_; }

 private:
  using Clock = std::chrono::steady_clock;
  // How a connection ends: QUIT first, or just closed.
  enum class Goodbye { Quit, Close };

  // One time limit from now, never past the caller's latest.
  Clock::time_point deadline() const;
  bool callerGone() const { return options_.callerLeft && options_.callerLeft(); }
  // Ends the session for a caller that left (QUIT where the dialogue allows).
  boost::asio::awaitable<Error> abandon(Session& session, Stage stage, Goodbye goodbye);
  boost::asio::awaitable<Result<std::unique_ptr<Session>>> openSession();
  boost::asio::awaitable<Result<>> opening(Session& session);
  boost::asio::awaitable<Result<>> greeting(Session& session);
  boost::asio::awaitable<Result<>> hello(Session& session);
  boost::asio::awaitable<Result<>> startTls(Session& session);
  boost::asio::awaitable<Result<>> authenticate(Session& session);
  boost::asio::awaitable<void> end(Session& session, Goodbye goodbye);
  boost::asio::awaitable<Result<Reply>> expect(Session& session, std::string_view line, int code,
                                               Stage stage);
  // Whether this connection says the transaction's commands together.
  bool pipelines(const Session& session) const;
  boost::asio::awaitable<Result<>> mail(Session& session, const Envelope& envelope);
  // MAIL, the RCPTs and DATA pipelined, up to DATA's 354.
  boost::asio::awaitable<Result<>> pipelined(Session& session, const Envelope& envelope,
                                             std::string mailCommand);
  boost::asio::awaitable<Result<>> mailWithRetry(const Envelope& envelope);
  // One command at a time: RCPT for each recipient, then DATA.
  boost::asio::awaitable<Result<>> recipientsAndData(Session& session, const Envelope& envelope);
  // Whether MAIL's failure on this session is worth it on a fresh connection.
  bool worthAnotherConnection(const Session& session, const Error& failure) const;
  boost::asio::awaitable<Result<>> transaction(const Envelope& envelope,
                                               const MessageSource& message);
  boost::asio::awaitable<Result<>> writeData(Session& session, const MessageSource& message);
  // When the first `bytes` of the data, begun at `start`, must be out: one time
  // limit plus their size at the floor rate. The whole size is known only at
  // the end, so every part the floor bounds is a prefix.
  Clock::time_point dataBound(Clock::time_point start, std::uint64_t bytes) const;

  const SmtpServer server_;
  const Result<ServerAddress> address_;  // a bad one fails each connection
  const ClientOptions options_;
  boost::asio::any_io_executor executor_;
  // Chosen from the first server's offer; a fresh connection logs in the same way.
  Mechanism mechanism_ = Mechanism::None;
  std::unique_ptr<Session> session_;
  std::string finalReply_;
};

}  // namespace ferrypost::smtp
