#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "delivery/smtp/reply.h"
#include "delivery/smtp/server_address.h"

namespace ferrypost::smtp {

// The client TLS settings shared by every delivery: TLS 1.2 and 1.3, peers
// verified against the system's trusted roots, sessions kept per server in
// clientTlsSessions(). Set up once, then only read.
boost::asio::ssl::context& clientTlsContext();

// One SMTP connection: plain or TLS, one absolute deadline for every read and
// write, and a line reader for replies. A failed read or write, or a server out
// of step with the dialogue, breaks it: every later step fails at once with
// that first failure, without touching the socket.
//
// Between a reply and the next command, and through the whole of a message's
// data, one read stays outstanding (the watch): whatever the server sends then,
// decrypted under TLS, is no answer to anything, and the next check fails on it.
// Once a command is out, the watch is the first read of its reply.
class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Connection(boost::asio::any_io_executor executor);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects by the deadline, name resolution included. `nameServers` as for
  // resolve(); empty: the system's.
  boost::asio::awaitable<Result<>> connect(const ServerAddress& address, Clock::time_point deadline,
                                           const std::string& nameServers = {});
  // SO_SNDBUF in bytes, once connected.
  void setSendBuffer(int bytes);
  // Starts TLS on the connection, verifying the certificate against the host:
  // its name (also sent as SNI), or for a literal its IP address. Whatever was
  // read before the handshake is dropped. A session kept from a verified
  // handshake with the same host and port is offered; a handshake that fails
  // with one drops it.
  boost::asio::awaitable<Result<>> startTls(const ServerAddress& address);

  void setDeadline(Clock::time_point deadline);
  bool tls() const;
  // Whether the TLS handshake resumed a kept session instead of a full one.
  bool resumed() const;

  boost::asio::awaitable<Result<>> writeLine(std::string_view line);
  boost::asio::awaitable<Result<>> write(std::string_view bytes);
  // Writes all the bytes under a deadline that moves with progress: `idle`
  // from each write that moved some, but never past `latest`. Anything the
  // server sends meanwhile stops it, the write under way included: the bytes
  // not yet handed to the system never go.
  boost::asio::awaitable<Result<>> writeWithProgress(std::string_view bytes, Clock::duration idle,
                                                     Clock::time_point latest);
  // Reads one whole reply, possibly of several lines, 64 KiB at most in all.
  boost::asio::awaitable<Result<Reply>> readReply();
  // Sends a command and reads its reply.
  boost::asio::awaitable<Result<Reply>> command(std::string_view line);
  // Sends several commands in one write, after command()'s checks; their
  // replies are the next readReply()s, one each, in order.
  boost::asio::awaitable<Result<>> writeCommands(std::span<const std::string> lines);
  // Fails when the server has sent anything that no command asked for yet:
  // such bytes would be taken for the answer to the next command.
  Result<> expectSilence();
  // Breaks the connection with this failure and closes it: nothing more goes
  // out, not even a QUIT.
  Error breakOff(Error why);

  // Closes the socket; the connection counts as broken from then on.
  void close();

 private:
  struct Link;

  boost::asio::awaitable<boost::system::error_code> readLine(std::string& line, size_t& budget);
  void watch();
  boost::asio::awaitable<void> letTheWatchLand();
  // What every command waits for: no bytes unasked, and time left.
  boost::asio::awaitable<Result<>> readyToSay();
  boost::asio::awaitable<bool> awaitWatch(Clock::time_point until);
  Result<> watchOutcome();
  Error failure(const boost::system::error_code& ec) const;
  Error breakWith(Error error);

  // Shared with the watch's completion, which may come after the connection is gone.
  std::shared_ptr<Link> link_;
  boost::beast::tcp_stream& tcp_;
  std::string input_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::optional<Error> broken_;
};

}  // namespace ferrypost::smtp
