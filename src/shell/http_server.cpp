#include "shell/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/log.h"

namespace ferrypost {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 1 << 20;
constexpr std::uint64_t kBodyLimit = std::uint64_t{64} << 20;
// Per connection, so kept small: thousands of connections may be open at once.
constexpr size_t kBodyPieceSize = 16 * 1024;
constexpr std::string_view kTooLarge = "request body too large";

bool isHttpParseError(const error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_target).category();
}

// One request on a connection: feeds the body to the handler in pieces and
// sends the reply it writes.
class Exchange final : public RequestBody, public ReplyWriter {
 public:
  Exchange(tcp::socket& socket, beast::flat_buffer& buffer,
           http::request_parser<http::buffer_body>& parser)
      : socket_(socket), buffer_(buffer), parser_(parser) {
    const auto& req = parser_.get();
    keepAlive_ = req.keep_alive();
    head_ = req.method() == http::verb::head;
    auto expect = req[http::field::expect];
    expectsContinue_ = req.version() >= 11 && beast::iequals(expect, "100-continue");
  }

  // The header announced a body over the limit: the body fails at once.
  void refuseBody() {
    failed_ = true;
    keepAlive_ = false;
    refused_ = true;
  }

  asio::awaitable<BodyPiece> next() override {
    if (refused_) {
      refused_ = false;
      co_return BodyPiece{{}, std::string(kTooLarge), true};
    }
    if (parser_.is_done() || failed_) co_return BodyPiece{{}, std::nullopt, true};
    if (expectsContinue_) {
      // Sent only when the body is wanted, so clients do not stall waiting.
      expectsContinue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(socket_, asio::buffer(kContinue), kTuple);
    }
    auto& body = parser_.get().body();
    body.data = piece_;
    body.size = sizeof piece_;
    auto [ec, n] = co_await http::async_read(socket_, buffer_, parser_, kTuple);
    if (ec == http::error::need_buffer) ec = {};
    std::string_view data(piece_, sizeof piece_ - body.size);
    if (ec) {
      failed_ = true;
      keepAlive_ = false;
      std::string text = ec == http::error::body_limit ? std::string(kTooLarge) : ec.message();
      co_return BodyPiece{data, std::move(text), true};
    }
    co_return BodyPiece{data, std::nullopt, parser_.is_done()};
  }

  asio::awaitable<void> write(std::string body) override {
    written_ = true;
    http::response<http::string_body> res{http::status::ok, parser_.get().version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    res.keep_alive(keepAlive_);
    res.prepare_payload();
    http::response_serializer<http::string_body> serializer(res);
    if (head_) {
      co_await http::async_write_header(socket_, serializer, kTuple);
    } else {
      co_await http::async_write(socket_, serializer, kTuple);
    }
  }

  bool written() const { return written_; }
  bool keepAlive() const { return keepAlive_; }

  // Reads and drops what the handler left of the body.
  asio::awaitable<bool> drain() {
    while (!parser_.is_done() && !failed_) co_await next();
    co_return !failed_;
  }

 private:
  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  char piece_[kBodyPieceSize];
  bool keepAlive_ = true;
  bool head_ = false;
  bool expectsContinue_ = false;
  bool failed_ = false;
  bool refused_ = false;
  bool written_ = false;
};

asio::awaitable<void> writeBare(tcp::socket& socket, http::status status, unsigned version,
                                bool keepAlive, const std::string& location = {}) {
  http::response<http::empty_body> res{status, version};
  if (!location.empty()) res.set(http::field::location, location);
  res.keep_alive(keepAlive);
  res.content_length(0);
  co_await http::async_write(socket, res, kTuple);
}

asio::awaitable<void> serveConnection(tcp::socket socket, const RequestHandler& handler) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, kTuple);
    if (ec == http::error::header_limit) {
      co_await writeBare(socket, http::status::request_header_fields_too_large, 11, false);
      break;
    }
    const bool tooLarge = ec == http::error::body_limit;
    if (ec && !tooLarge) {
      if (isHttpParseError(ec) && ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        co_await writeBare(socket, http::status::bad_request, 11, false);
      }
      break;
    }

    const auto& req = parser.get();
    RouteDecision decision = route(req.target());
    if (decision.status != 0) {
      bool keepAlive = req.keep_alive() && parser.is_done() && !tooLarge;
      co_await writeBare(socket, static_cast<http::status>(decision.status), req.version(),
                         keepAlive, decision.location);
      if (!keepAlive) break;
      continue;
    }

    Exchange exchange(socket, buffer, parser);
    if (tooLarge) exchange.refuseBody();
    co_await handler(exchange, exchange);
    if (!exchange.written()) co_await exchange.write("");
    if (!exchange.keepAlive()) break;
    bool drained = co_await exchange.drain();
    if (!drained) break;
  }
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

bool isTemporary(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR:
      return ec.category() == asio::error::get_system_category();
    default:
      return false;
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, const RequestHandler& handler) {
  std::chrono::milliseconds delay{0};
  asio::steady_timer timer(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kTuple);
    if (ec) {
      if (!isTemporary(ec)) co_return;
      delay = nextAcceptDelay(delay);
      logLine("accept error: " + ec.message() + "; retrying in " + std::to_string(delay.count()) +
              "ms");
      timer.expires_after(delay);
      co_await timer.async_wait(kTuple);
      continue;
    }
    delay = std::chrono::milliseconds{0};
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serveConnection(std::move(socket), handler), asio::detached);
  }
}

// Dual-stack where the system has IPv6, else IPv4 alone.
bool openListener(tcp::acceptor& acceptor, unsigned short port) {
  for (tcp protocol : {tcp::v6(), tcp::v4()}) {
    error_code ec;
    acceptor.open(protocol, ec);
    if (ec) continue;
    if (protocol == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(tcp::endpoint(protocol, port), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return true;
    acceptor.close(ec);
    if (protocol == tcp::v6()) continue;
  }
  return false;
}

}  // namespace

std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous) {
  using std::chrono::milliseconds;
  if (previous.count() == 0) return milliseconds{5};
  return std::min(previous * 2, milliseconds{1000});
}

std::string cleanPath(std::string_view path) {
  std::string p = path.empty() || path[0] != '/' ? "/" + std::string(path) : std::string(path);
  std::vector<std::string_view> segments;
  std::string_view rest = p;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string clean;
  for (std::string_view s : segments) clean.append("/").append(s);
  if (clean.empty()) clean = "/";
  if (p.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

RouteDecision route(std::string_view target) {
  if (target == "*") return {400, {}};
  // An absolute-form target carries scheme and authority before the path.
  if (size_t scheme = target.find("://");
      scheme != std::string_view::npos && target.find('/') > scheme) {
    size_t pathStart = target.find('/', scheme + 3);
    target = pathStart == std::string_view::npos ? std::string_view{} : target.substr(pathStart);
  }
  size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string clean = cleanPath(path);
  if (clean == path) return {};
  if (question != std::string_view::npos) clean.append(target.substr(question));
  return {301, clean};
}

void serveHttp(std::int64_t port, RequestHandler handler) {
  if (port < 0 || port > 65535) return;
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context ioc(static_cast<int>(threads));
  tcp::acceptor acceptor(ioc);
  if (!openListener(acceptor, static_cast<unsigned short>(port))) return;

  asio::co_spawn(ioc, acceptLoop(acceptor, handler), [&ioc](std::exception_ptr) { ioc.stop(); });
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
}

}  // namespace ferrypost
