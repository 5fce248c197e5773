#include "delivery/smtp/connection.h"
#include "base/awaitable_tuple.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/text.h"
#include "delivery/smtp/resolver.h"

namespace ferrypost::smtp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using boost::system::error_code;
using asio::ip::tcp;

// Bounds one reply line, and all the lines of one reply together.
constexpr size_t kMaxReply = 64 * 1024;

ssl::context& clientTlsContext() {
  static ssl::context context = [] {
    ssl::context ctx(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_3_VERSION);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(ssl::verify_peer);
    return ctx;
  }();
  return context;
}

Connection::Connection(asio::any_io_executor executor) : tcp_(std::move(executor)) {}

asio::awaitable<Result<>> Connection::connect(const ServerAddress& address, Clock::duration limit,
                                              const std::string& nameServers) {
  const auto deadline = Clock::now() + limit;
  auto dialError = [&address](std::string_view why, Stage stage = Stage::Connect) {
    return Error{.text = "dial tcp " + address.text() + ": " + std::string(why), .stage = stage};
  };
  Endpoints endpoints;
  if (address.literal()) {
    endpoints.emplace_back(address.ip, address.port);
  } else {
    auto found = co_await resolve(address.host, address.port, deadline, nameServers);
    if (!found) co_return dialError(found.error().text, Stage::Lookup);
    endpoints = std::move(*found);
  }

  tcp_.expires_at(deadline);
  auto [connectError, endpoint] = co_await tcp_.async_connect(endpoints, kTuple);
  tcp_.expires_never();
  if (connectError) co_return dialError(failure(connectError).text);
  // Each command leaves in one write; waiting to coalesce would only meet the
  // server's delayed acknowledgement.
  error_code ignored;
  tcp_.socket().set_option(tcp::no_delay(true), ignored);
  co_return Result<>{};
}

void Connection::setSendBuffer(int bytes) {
  error_code ignored;
  tcp_.socket().set_option(asio::socket_base::send_buffer_size(bytes), ignored);
}

asio::awaitable<Result<>> Connection::startTls(const ServerAddress& address) {
  if (address.host.empty()) {
    co_return Error{.text = "tls: no server name to verify the certificate against",
                    .stage = Stage::Tls};
  }
  // Anything the server sent ahead of the handshake could be injected.
  input_.clear();
  tls_ = std::make_unique<ssl::stream<beast::tcp_stream&>>(tcp_, clientTlsContext());
  SSL* session = tls_->native_handle();
  if (address.literal()) {
    // By value, not text: "127.1" names 127.0.0.1, and a zone is no part of it.
    auto verifyIp = [session](const auto& bytes) {
      X509_VERIFY_PARAM_set1_ip(SSL_get0_param(session), bytes.data(), bytes.size());
    };
    if (address.ip.is_v4()) {
      verifyIp(address.ip.to_v4().to_bytes());
    } else {
      verifyIp(address.ip.to_v6().to_bytes());
    }
  } else {
    SSL_set_tlsext_host_name(session, address.host.c_str());
    SSL_set1_host(session, address.host.c_str());
  }
  auto [ec] = co_await tls_->async_handshake(ssl::stream_base::client, kTuple);
  if (ec) {
    long verify = SSL_get_verify_result(session);
    std::string text = "tls: " + failure(ec).text;
    if (verify != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(verify));
    co_return breakWith(Error{.text = text, .lost = failure(ec).lost, .stage = Stage::Tls});
  }
  co_return Result<>{};
}

void Connection::setDeadline(Clock::time_point deadline) { tcp_.expires_at(deadline); }

Error Connection::failure(const error_code& ec) const {
  if (ec == beast::error::timeout) return Error{"i/o timeout", true};
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
    return Error{"connection closed by the server", true};
  }
  bool lost = ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
              ec == asio::error::connection_aborted;
  return Error{ec.message(), lost};
}

Error Connection::breakWith(Error error) {
  if (!broken_) broken_ = std::move(error);
  return *broken_;
}

asio::awaitable<Result<>> Connection::write(std::string_view bytes) {
  if (broken_) co_return *broken_;
  auto buffer = asio::buffer(bytes.data(), bytes.size());
  error_code ec;
  if (tls_) {
    std::tie(ec, std::ignore) = co_await asio::async_write(*tls_, buffer, kTuple);
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(tcp_, buffer, kTuple);
  }
  if (ec) co_return breakWith(failure(ec));
  co_return Result<>{};
}

asio::awaitable<Result<>> Connection::writeWithProgress(std::string_view bytes,
                                                        Clock::duration idle,
                                                        Clock::time_point latest) {
  if (broken_) co_return *broken_;
  while (!bytes.empty()) {
    const auto now = Clock::now();
    if (now >= latest) co_return breakWith(failure(beast::error::timeout));
    tcp_.expires_at(std::min(now + idle, latest));
    auto buffer = asio::buffer(bytes.data(), bytes.size());
    error_code ec;
    size_t n = 0;
    if (tls_) {
      std::tie(ec, n) = co_await tls_->async_write_some(buffer, kTuple);
    } else {
      std::tie(ec, n) = co_await tcp_.async_write_some(buffer, kTuple);
    }
    if (ec) co_return breakWith(failure(ec));
    bytes.remove_prefix(n);
  }
  co_return Result<>{};
}

asio::awaitable<Result<>> Connection::writeLine(std::string_view line) {
  std::string out(line);
  out.append("\r\n");
  co_return co_await write(out);
}

// Reads one line of at most `budget` bytes, its end included, and takes its
// length from the budget. The buffer never grows past the budget, so nothing
// beyond it is read ahead either.
asio::awaitable<error_code> Connection::readLine(std::string& line, size_t& budget) {
  auto buffer = asio::dynamic_buffer(input_, budget);
  error_code ec;
  size_t n = 0;
  if (tls_) {
    std::tie(ec, n) = co_await asio::async_read_until(*tls_, buffer, "\n", kTuple);
  } else {
    std::tie(ec, n) = co_await asio::async_read_until(tcp_, buffer, "\n", kTuple);
  }
  if (ec) co_return ec;
  line.assign(input_, 0, n - 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  input_.erase(0, n);
  budget -= n;
  co_return error_code{};
}

asio::awaitable<Result<Reply>> Connection::readReply() {
  if (broken_) co_return *broken_;
  Reply reply;
  std::string line;
  size_t budget = kMaxReply;
  for (bool first = true;; first = false) {
    error_code ec = co_await readLine(line, budget);
    if (ec == asio::error::not_found) {
      co_return breakWith(Error{first ? "reply line too long" : "reply too long"});
    }
    if (ec) co_return breakWith(failure(ec));
    auto parsed = parseReplyLine(line);
    if (!parsed) co_return Error{"malformed reply line: " + quoteText(line)};
    if (!first) reply.text.push_back('\n');
    reply.code = parsed->code;
    reply.text.append(parsed->text);
    if (!parsed->more) co_return reply;
  }
}

asio::awaitable<Result<Reply>> Connection::command(std::string_view line) {
  if (auto silent = expectSilence(); !silent) co_return silent.error();
  if (auto written = co_await writeLine(line); !written) co_return written.error();
  co_return co_await readReply();
}

Result<> Connection::expectSilence() {
  if (broken_) return *broken_;
  // Under TLS only decrypted data counts: the raw socket may hold records that
  // carry no data, such as TLS 1.3 session tickets.
  error_code ignored;
  size_t waiting = tls_ ? static_cast<size_t>(SSL_pending(tls_->native_handle()))
                        : tcp_.socket().available(ignored);
  if (input_.empty() && waiting == 0) return {};
  return breakWith(Error{"unsolicited data from the server"});
}

void Connection::close() {
  error_code ignored;
  tcp_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  tcp_.socket().close(ignored);
}

}  // namespace ferrypost::smtp
