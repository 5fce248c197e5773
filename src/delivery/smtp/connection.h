#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "delivery/smtp/reply.h"

namespace ferrypost::smtp {

// The client TLS settings shared by every delivery: TLS 1.2 and 1.3, peers
// verified against the system's trusted roots. Set up once, then only read.
boost::asio::ssl::context& clientTlsContext();

// One SMTP connection: plain or TLS, one absolute deadline for every read and
// write, and a line reader for replies.
class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Connection(boost::asio::any_io_executor executor);

  // Connects to "host:port" within the limit, name resolution included.
  // `nameServers` as for resolve(); empty: the system's.
  boost::asio::awaitable<std::optional<SmtpError>> connect(std::string_view host,
                                                           std::int64_t port,
                                                           Clock::duration limit,
                                                           const std::string& nameServers = {});
  // Starts TLS on the connection, verifying the certificate against the host.
  // Whatever was read before the handshake is dropped.
  boost::asio::awaitable<std::optional<SmtpError>> startTls(const std::string& host);

  void setDeadline(Clock::time_point deadline);
  bool tls() const { return tls_ != nullptr; }

  boost::asio::awaitable<std::optional<SmtpError>> writeLine(std::string_view line);
  boost::asio::awaitable<std::optional<SmtpError>> write(std::string_view bytes);
  // Reads one whole reply, possibly of several lines.
  boost::asio::awaitable<std::variant<Reply, SmtpError>> readReply();
  // Sends a command and reads its reply.
  boost::asio::awaitable<std::variant<Reply, SmtpError>> command(std::string_view line);

  void close();

 private:
  boost::asio::awaitable<std::optional<SmtpError>> readLine(std::string& line);
  SmtpError failure(const boost::system::error_code& ec) const;

  boost::beast::tcp_stream tcp_;
  std::unique_ptr<boost::asio::ssl::stream<boost::beast::tcp_stream&>> tls_;
  std::string input_;
};

}  // namespace ferrypost::smtp
