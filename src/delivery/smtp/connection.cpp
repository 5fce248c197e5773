#include "delivery/smtp/connection.h"
#include "base/awaitable_tuple.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/metrics.h"
#include "base/text.h"
#include "delivery/smtp/resolver.h"
#include "delivery/smtp/tls_sessions.h"

namespace ferrypost::smtp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using boost::system::error_code;
using asio::ip::tcp;

// Bounds one reply line, and all the lines of one reply together.
constexpr size_t kMaxReply = 64 * 1024;
// What the watch reads at once; more than one reply line is never needed to
// fail on it, and a reply it begins goes on through the line reader.
constexpr size_t kWatchSize = 512;  // every connection holds one: thousands wait at once

namespace {

// The step a command line is, for the replies' count: AUTH's continuation lines are AUTH's.
metrics::Step commandStep(std::string_view line) {
  const std::string_view verb = line.substr(0, line.find(' '));
  if (verb == "EHLO" || verb == "HELO") return metrics::Step::Hello;
  if (verb == "STARTTLS") return metrics::Step::StartTls;
  if (verb == "MAIL") return metrics::Step::Mail;
  if (verb == "RCPT") return metrics::Step::Rcpt;
  if (verb == "DATA") return metrics::Step::Data;
  if (verb == "RSET") return metrics::Step::Rset;
  if (verb == "QUIT") return metrics::Step::Quit;
  return metrics::Step::Auth;
}

// Where an SSL object keeps the name of its server in the session cache.
int sessionKeyIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The server as its certificate is verified: the name checked (and sent as
// SNI), or a literal's address, and the port. A resumed session skips the
// certificate, so a session may only go back to exactly what it was verified for.
std::string sessionKeyFor(const ServerAddress& address) {
  std::string key = std::to_string(address.port);
  key += address.literal() ? " ip " + address.ip.to_string() : " name " + address.host;
  return key;
}

// OpenSSL's word that the server sent a session: after the handshake under TLS
// 1.3 (a ticket, read with the first data), at its end under TLS 1.2.
int keepSession(SSL* ssl, SSL_SESSION* session) {
  const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, sessionKeyIndex()));
  // A resumed session stands in for the certificate check of the handshake
  // that made it: only a verified one may. (On resumption the result is the
  // original handshake's, carried in the session.)
  if (key != nullptr && SSL_get_verify_result(ssl) == X509_V_OK) {
    clientTlsSessions().keep(*key, session);
  }
  return 0;  // the cache keeps a copy; this reference stays OpenSSL's
}

// OpenSSL fills a certificate's extension cache on first use and checks for
// it without a lock: filled here, before any handshake shares them, the
// trusted certificates are only ever read.
void cacheTrustedExtensions(SSL_CTX* ctx) {
  STACK_OF(X509_OBJECT)* trusted = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(trusted); ++i) {
    X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(trusted, i));
    if (certificate != nullptr) X509_check_purpose(certificate, -1, 0);
  }
}

}  // namespace

ssl::context& clientTlsContext() {
  static ssl::context context = [] {
    ssl::context ctx(ssl::context::tls_client);
    SSL_CTX* native = ctx.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    ctx.set_default_verify_paths();
    cacheTrustedExtensions(native);
    ctx.set_verify_mode(ssl::verify_peer);
    // Sessions go to our own cache, keyed by server; OpenSSL's own keeps none.
    SSL_CTX_set_session_cache_mode(native,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(native, keepSession);
    return ctx;
  }();
  return context;
}

// The socket, its TLS layer and the watch: what a pending read's completion
// touches, so it lives as long as that read.
struct Connection::Link {
  explicit Link(asio::any_io_executor executor) : tcp(executor), wake(executor) {}

  beast::tcp_stream tcp;
  std::string sessionKey;  // the TLS layer's server in the session cache
  std::unique_ptr<ssl::stream<beast::tcp_stream&>> tls;
  bool watching = false;  // the watch is started and its outcome not yet taken
  bool watched = false;   // it has completed
  error_code watchError;
  std::string watchBytes = std::string(kWatchSize, '\0');
  size_t watchSize = 0;
  bool writing = false;     // a data write is under way: the watch's end stops it
  asio::steady_timer wake;  // cancelled when the watch completes
};

Connection::Connection(asio::any_io_executor executor)
    : link_(std::make_shared<Link>(std::move(executor))), tcp_(link_->tcp) {}

// A watch still pending ends with the socket; its completion finds the link alive.
Connection::~Connection() { close(); }

bool Connection::tls() const { return link_->tls != nullptr; }

bool Connection::resumed() const {
  return link_->tls && SSL_session_reused(link_->tls->native_handle()) == 1;
}

asio::awaitable<Result<>> Connection::connect(const ServerAddress& address,
                                              Clock::time_point deadline,
                                              const std::string& nameServers) {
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
  if (broken_) co_return *broken_;
  // The handshake needs the reads: the watch ends first.
  if (link_->watching) {
    error_code ignored;
    tcp_.socket().cancel(ignored);
    co_await awaitWatch(Clock::time_point::max());
    link_->watching = false;
    tcp_.expires_at(deadline_);
  }
  // Anything the server sent ahead of the handshake could be injected.
  input_.clear();
  link_->tls = std::make_unique<ssl::stream<beast::tcp_stream&>>(tcp_, clientTlsContext());
  SSL* session = link_->tls->native_handle();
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
  link_->sessionKey = sessionKeyFor(address);
  SSL_set_ex_data(session, sessionKeyIndex(), &link_->sessionKey);
  SessionRef offered = clientTlsSessions().offer(link_->sessionKey);
  if (offered) SSL_set_session(session, offered.get());
  auto [ec] = co_await link_->tls->async_handshake(ssl::stream_base::client, kTuple);
  if (ec) {
    // Whatever went wrong, the session may have been part of it.
    if (offered) clientTlsSessions().forget(link_->sessionKey);
    long verify = SSL_get_verify_result(session);
    std::string text = "tls: " + failure(ec).text;
    if (verify != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(verify));
    co_return breakWith(Error{.text = text, .lost = failure(ec).lost, .stage = Stage::Tls});
  }
  co_return Result<>{};
}

// A read pending with the watch keeps its own bound (none): only the write's
// changes; the watch's waiter applies the deadline itself.
void Connection::setDeadline(Clock::time_point deadline) {
  deadline_ = deadline;
  tcp_.expires_at(deadline);
}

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

Error Connection::breakOff(Error why) {
  Error first = breakWith(std::move(why));
  close();
  return first;
}

asio::awaitable<Result<>> Connection::write(std::string_view bytes) {
  if (broken_) co_return *broken_;
  auto buffer = asio::buffer(bytes.data(), bytes.size());
  error_code ec;
  if (link_->tls) {
    std::tie(ec, std::ignore) = co_await asio::async_write(*link_->tls, buffer, kTuple);
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(tcp_, buffer, kTuple);
  }
  if (ec) co_return breakWith(failure(ec));
  co_return Result<>{};
}

asio::awaitable<Result<>> Connection::writeWithProgress(std::string_view bytes,
                                                        Clock::duration idle,
                                                        Clock::time_point latest) {
  while (!bytes.empty()) {
    co_await letTheWatchLand();
    if (auto silent = expectSilence(); !silent) co_return silent;
    const auto now = Clock::now();
    if (now >= latest) co_return breakWith(failure(beast::error::timeout));
    tcp_.expires_at(std::min(now + idle, latest));
    auto buffer = asio::buffer(bytes.data(), bytes.size());
    error_code ec;
    size_t n = 0;
    link_->writing = true;
    if (link_->tls) {
      std::tie(ec, n) = co_await link_->tls->async_write_some(buffer, kTuple);
    } else {
      std::tie(ec, n) = co_await tcp_.async_write_some(buffer, kTuple);
    }
    link_->writing = false;
    if (ec) {
      // The server's word may be what stopped the write: it wins. (A write's
      // own time-out closes the socket under the watch too.)
      const bool heard =
          link_->watching && link_->watched &&
          (link_->watchSize > 0 || link_->watchError != asio::error::operation_aborted);
      if (heard) co_return expectSilence();
      co_return breakWith(failure(ec));
    }
    // Bytes the watch brings once the last of these are out may be the answer
    // to them (to the dot): they are the next read's, or the next check's.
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
  if (link_->tls) {
    std::tie(ec, n) = co_await asio::async_read_until(*link_->tls, buffer, "\n", kTuple);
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
  if (link_->watching) {
    // The watch is this reply's first read.
    const bool heard = co_await awaitWatch(deadline_);
    if (!heard) co_return breakOff(failure(beast::error::timeout));
    link_->watching = false;
    if (link_->watchError) co_return breakWith(failure(link_->watchError));
    input_.append(link_->watchBytes, 0, link_->watchSize);
    tcp_.expires_at(deadline_);
  }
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
    if (!parsed->more) {
      watch();
      co_return reply;
    }
  }
}

asio::awaitable<Result<>> Connection::readyToSay() {
  co_await letTheWatchLand();
  if (auto silent = expectSilence(); !silent) co_return silent;
  // A command past its deadline would only be cut off.
  if (Clock::now() >= deadline_) co_return breakWith(failure(beast::error::timeout));
  co_return Result<>{};
}

asio::awaitable<Result<Reply>> Connection::command(std::string_view line) {
  auto ready = co_await readyToSay();
  if (!ready) co_return ready.error();
  if (auto written = co_await writeLine(line); !written) co_return written.error();
  auto reply = co_await readReply();
  if (reply) metrics::countSmtpReply(commandStep(line), reply->code);
  co_return reply;
}

asio::awaitable<Result<>> Connection::writeCommands(std::span<const std::string> lines) {
  auto ready = co_await readyToSay();
  if (!ready) co_return ready;
  std::string out;
  for (const std::string& line : lines) {
    out.append(line);
    out.append("\r\n");
  }
  co_return co_await write(out);
}

// Starts the watch once a reply is complete and nothing follows it. Its read
// has no deadline of its own: the connection's would close the socket under a
// dialogue that is merely idle, and a waiter bounds it instead.
void Connection::watch() {
  if (broken_ || !input_.empty() || link_->watching) return;
  Link& link = *link_;
  link.watching = true;
  link.watched = false;
  link.watchError = {};
  link.watchSize = 0;
  tcp_.expires_never();
  auto done = [keep = link_](error_code ec, size_t n) {
    keep->watched = true;
    keep->watchError = ec;
    keep->watchSize = n;
    keep->wake.cancel();
    if (keep->writing) {
      error_code ignored;
      keep->tcp.socket().cancel(ignored);
    }
  };
  auto buffer = asio::buffer(link.watchBytes);
  if (link.tls) {
    link.tls->async_read_some(buffer, std::move(done));
  } else {
    tcp_.async_read_some(buffer, std::move(done));
  }
  // Now only the write side takes it.
  tcp_.expires_at(deadline_);
}

// A watch that found bytes already there has read them, but its completion
// waits in the queue: one turn lets it run before a check. Bytes still in the
// socket are the check's own under plain TCP; under TLS they may be records
// without data, which only the watch can tell, so it gets a few more turns.
asio::awaitable<void> Connection::letTheWatchLand() {
  for (int turn = 0; turn < 8 && link_->watching && !link_->watched; ++turn) {
    co_await asio::post(tcp_.get_executor(), kTuple);
    error_code ignored;
    if (!link_->tls || tcp_.socket().available(ignored) == 0) break;
  }
}

// True once the watch has completed; false when `until` came first, or
// without a watch.
asio::awaitable<bool> Connection::awaitWatch(Clock::time_point until) {
  Link& link = *link_;
  while (link.watching && !link.watched) {
    link.wake.expires_at(until);
    auto [ec] = co_await link.wake.async_wait(kTuple);
    if (!ec && !link.watched) co_return false;
  }
  co_return link.watching;
}

// The watch's news, if any: bytes no command asked for, or the connection's end.
Result<> Connection::watchOutcome() {
  if (!link_->watching || !link_->watched) return {};
  if (link_->watchSize > 0) return breakWith(Error{"unsolicited data from the server"});
  return breakWith(failure(link_->watchError));
}

Result<> Connection::expectSilence() {
  if (broken_) return *broken_;
  if (auto heard = watchOutcome(); !heard) return heard;
  // Under TLS only decrypted data counts: the raw socket may hold records that
  // carry no data, such as TLS 1.3 session tickets. Those the watch reads past.
  error_code ignored;
  size_t waiting = link_->tls ? static_cast<size_t>(SSL_pending(link_->tls->native_handle()))
                              : tcp_.socket().available(ignored);
  if (input_.empty() && waiting == 0) return {};
  return breakWith(Error{"unsolicited data from the server"});
}

void Connection::close() {
  breakWith(Error{"connection closed"});
  error_code ignored;
  tcp_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  tcp_.socket().close(ignored);
}

}  // namespace ferrypost::smtp
