#include "http/http_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "http/request_parser.h"
#include "http/router.h"

namespace ferrypost {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Header and trailer fields together.
constexpr std::uint32_t kHeaderLimit = 1 << 20;
constexpr std::uint64_t kBodyLimit = std::uint64_t{64} << 20;
// The wait for a request reads little, so an idle connection holds little.
constexpr size_t kFirstRead = 512;
constexpr size_t kRead = 16 * 1024;
// A body that keeps filling its reads is large: fewer, larger reads cost less.
constexpr size_t kLargeRead = 128 * 1024;
// After a refusal: enough that a body over the limit by as much again is read
// to its end, and the client sees the reply instead of a reset.
constexpr size_t kLingerBytes = kBodyLimit;
constexpr std::string_view kTooLarge = "request body too large";

using Stream = beast::basic_stream<asio::generic::stream_protocol>;

// Beast hands out its category only inside a code. Any code of that category is a
// parse fault; the same number from the socket's category is something else.
bool isHttpParseError(const error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_target).category();
}

// One client connection: reads requests, hands each to the handler, writes
// the replies. A failed read or write ends it at once.
class Connection {
 public:
  Connection(HttpSocket socket, const RequestHandler& handler, const HttpLimits& limits,
             StopState& stop)
      : stream_(std::move(socket)),
        buffer_(kHeaderLimit + kLargeRead),
        handler_(handler),
        limits_(limits),
        stop_(stop) {}

  asio::awaitable<void> serve();

  bool broken() const { return broken_; }
  bool stopping() const { return stop_.stopping(); }
  // The next body bytes, or why there are none; the bytes stay valid until
  // the next read. A chunk line or trailer waiting for its end may take
  // `trailerRoom` bytes: what the header left of the header limit.
  asio::awaitable<std::pair<std::string_view, error_code>> readBody(RequestParser& parser,
                                                                    size_t trailerRoom);
  asio::awaitable<void> writeRaw(std::string_view bytes);
  template <class Body>
  asio::awaitable<void> writeResponse(http::response<Body>& response, bool headOnly);

 private:
  asio::awaitable<error_code> readMore(size_t most = kRead);
  asio::awaitable<std::pair<error_code, size_t>> readHeader(RequestParser& parser);
  asio::awaitable<void> writeBare(http::status status, unsigned version, bool keepAlive,
                                  const std::string& location = {});
  asio::awaitable<void> closeGracefully();
  bool bytesWaiting() {
    error_code ec;
    return stream_.socket().available(ec) > 0;
  }

  Stream stream_;
  beast::flat_buffer buffer_;
  const RequestHandler& handler_;
  HttpLimits limits_;
  StopState& stop_;
  size_t bodyRead_ = kRead;  // what the next body read may take
  bool peerClosed_ = false;
  bool broken_ = false;
};

// One request on a connection: feeds the body to the handler in pieces and
// sends the reply it writes.
class Exchange final : public RequestBody, public ReplyWriter {
 public:
  Exchange(Connection& connection, RequestParser& parser, size_t headerSize, bool tooLarge)
      : connection_(connection),
        parser_(parser),
        trailerRoom_(kHeaderLimit - std::min<size_t>(headerSize, kHeaderLimit)),
        keepAlive_(parser.keepAlive() && !tooLarge),
        head_(parser.method() == http::verb::head),
        expectsContinue_(parser.version() >= 11 && parser.expectsContinue()),
        failed_(tooLarge),
        refused_(tooLarge) {}

  asio::awaitable<Result<BodyPiece>> next() override {
    if (refused_) {
      refused_ = false;
      co_return Error{std::string(kTooLarge)};
    }
    if (parser_.is_done() || failed_) co_return BodyPiece{{}, true};
    if (expectsContinue_) {
      // Sent only when the body is wanted, so clients do not stall waiting.
      expectsContinue_ = false;
      co_await connection_.writeRaw("HTTP/1.1 100 Continue\r\n\r\n");
    }
    auto [data, ec] = co_await connection_.readBody(parser_, trailerRoom_);
    if (ec) {
      failed_ = true;
      keepAlive_ = false;
      co_return Error{ec == http::error::body_limit ? std::string(kTooLarge) : ec.message()};
    }
    co_return BodyPiece{data, parser_.is_done()};
  }

  asio::awaitable<void> write(std::string body) override {
    written_ = true;
    if (connection_.broken()) co_return;
    // A client still waiting for 100 Continue may send its body or not: the
    // connection cannot carry another request.
    if (expectsContinue_ && !parser_.is_done()) keepAlive_ = false;
    if (connection_.stopping()) keepAlive_ = false;
    http::response<http::string_body> res{http::status::ok, parser_.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    res.keep_alive(keepAlive_);
    res.prepare_payload();
    co_await connection_.writeResponse(res, head_);
  }

  bool written() const { return written_; }
  bool keepAlive() const { return keepAlive_; }

  // Reads and drops what the handler left of the body.
  asio::awaitable<bool> drain() {
    while (!parser_.is_done() && !failed_) co_await next();
    co_return !failed_;
  }

 private:
  Connection& connection_;
  RequestParser& parser_;
  const size_t trailerRoom_;
  bool keepAlive_;
  const bool head_;
  bool expectsContinue_;
  bool failed_;
  bool refused_;
  bool written_ = false;
};

asio::awaitable<void> Connection::serve() {
  while (!broken_) {
    RequestParser parser(kHeaderLimit, kBodyLimit);
    auto [ec, headerSize] = co_await readHeader(parser);
    if (broken_ || peerClosed_) co_return;
    if (ec == http::error::header_limit) {
      co_await writeBare(http::status::request_header_fields_too_large, 11, false);
      break;
    }
    const bool tooLarge = ec == http::error::body_limit;
    if (ec && !tooLarge) {
      if (isHttpParseError(ec)) co_await writeBare(http::status::bad_request, 11, false);
      break;
    }

    RouteDecision decision = route(parser.target());
    if (decision.status != 0) {
      bool keepAlive = parser.keepAlive() && parser.is_done() && !tooLarge && !stop_.stopping();
      co_await writeBare(static_cast<http::status>(decision.status), parser.version(), keepAlive,
                         decision.location);
      if (!keepAlive) break;
      continue;
    }

    Exchange exchange(*this, parser, headerSize, tooLarge);
    co_await handler_(exchange, exchange);
    if (!exchange.written()) co_await exchange.write("");
    if (!exchange.keepAlive()) break;
    if (!co_await exchange.drain()) break;
  }
  if (!broken_) co_await closeGracefully();
}

asio::awaitable<error_code> Connection::readMore(size_t most) {
  if (broken_) co_return asio::error::operation_aborted;
  const size_t room = buffer_.max_size() - buffer_.size();
  auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(std::min(most, room)), kTuple);
  buffer_.commit(n);
  if (ec == asio::error::eof) {
    peerClosed_ = true;
  } else if (ec) {
    broken_ = true;
  }
  co_return ec;
}

// Returns the parser's verdict on the header and the header's size.
asio::awaitable<std::pair<error_code, size_t>> Connection::readHeader(RequestParser& parser) {
  bodyRead_ = kRead;
  if (buffer_.size() == 0) {
    // An idle connection keeps no buffer.
    buffer_.shrink_to_fit();
    // A request whose bytes are already here is one being read, not an idle
    // wait: ending it would reset the connection under a client that sent it.
    StopState::IdleWait idle(stop_, stream_.get_executor(), [this] {
      if (!bytesWaiting()) stream_.cancel();
    });
    if (idle.refused() && !bytesWaiting()) {
      broken_ = true;
      co_return std::pair{error_code(asio::error::operation_aborted), size_t{0}};
    }
    stream_.expires_after(limits_.idle);
    if (error_code ec = co_await readMore(kFirstRead)) co_return std::pair{ec, size_t{0}};
  }
  // The header's own time runs from its first byte.
  stream_.expires_after(limits_.header);
  size_t consumed = 0;
  for (;;) {
    error_code ec;
    const size_t used = parser.put(buffer_.data(), ec);
    buffer_.consume(used);
    consumed += used;
    if (ec != http::error::need_more && (ec || parser.is_header_done())) {
      co_return std::pair{ec, consumed};
    }
    if (consumed + buffer_.size() >= kHeaderLimit) {
      co_return std::pair{error_code(http::error::header_limit), consumed};
    }
    // Grown by doubling, so a header that trickles in holds little.
    const size_t most = std::clamp(buffer_.capacity() - buffer_.size(), kFirstRead, kRead);
    if (error_code read = co_await readMore(most)) co_return std::pair{read, consumed};
  }
}

asio::awaitable<std::pair<std::string_view, error_code>> Connection::readBody(
    RequestParser& parser, size_t trailerRoom) {
  for (;;) {
    if (buffer_.size() > 0) {
      error_code ec;
      const size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      std::string_view data = parser.takeBody();
      if (ec == http::error::need_buffer) ec = {};
      if (ec && ec != http::error::need_more) co_return std::pair{data, ec};
      if (!data.empty() || parser.is_done()) co_return std::pair{data, error_code{}};
      if (!ec && used > 0) continue;
    }
    if (buffer_.size() >= trailerRoom) {
      co_return std::pair{std::string_view{}, error_code(http::error::header_limit)};
    }
    stream_.expires_after(limits_.progress);
    const size_t before = buffer_.size();
    error_code ec = co_await readMore(bodyRead_);
    if (buffer_.size() - before == bodyRead_) bodyRead_ = std::min(2 * bodyRead_, kLargeRead);
    if (ec) {
      // A request cut short is a failed read like any other.
      if (ec == asio::error::eof) {
        broken_ = true;
        ec = http::error::partial_message;
      }
      co_return std::pair{std::string_view{}, ec};
    }
  }
}

asio::awaitable<void> Connection::writeRaw(std::string_view bytes) {
  if (broken_) co_return;
  stream_.expires_after(limits_.progress);
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes), kTuple);
  if (ec) broken_ = true;
}

template <class Body>
asio::awaitable<void> Connection::writeResponse(http::response<Body>& response, bool headOnly) {
  http::response_serializer<Body> serializer(response);
  serializer.split(headOnly);
  auto done = [&] { return headOnly ? serializer.is_header_done() : serializer.is_done(); };
  // The time limit is for each write, so a long reply that moves is not cut.
  while (!broken_ && !done()) {
    stream_.expires_after(limits_.progress);
    auto [ec, n] = co_await http::async_write_some(stream_, serializer, kTuple);
    if (ec) broken_ = true;
  }
}

asio::awaitable<void> Connection::writeBare(http::status status, unsigned version,
                                            bool keepAlive, const std::string& location) {
  http::response<http::empty_body> res{status, version};
  if (!location.empty()) res.set(http::field::location, location);
  res.keep_alive(keepAlive);
  res.content_length(0);
  co_await writeResponse(res, false);
}

// A close with unread bytes resets the connection, and the client may lose
// the reply: stop sending, then read and drop what still comes, for a while.
asio::awaitable<void> Connection::closeGracefully() {
  error_code ignored;
  stream_.socket().shutdown(asio::socket_base::shutdown_send, ignored);
  const auto end = Clock::now() + limits_.lingerTotal;
  size_t dropped = 0;
  while (!peerClosed_ && !broken_ && dropped < kLingerBytes) {
    buffer_.clear();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    stream_.expires_after(std::min(limits_.lingerIdle, left));
    if (co_await readMore()) break;
    dropped += buffer_.size();
  }
}

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

asio::awaitable<void> serveConnection(HttpSocket socket, const RequestHandler& handler,
                                      HttpLimits limits, std::shared_ptr<StopState> stop) {
  {
    // Declared outside the try, so that the socket closes after the log line.
    std::optional<Connection> connection;
    try {
      co_await connection.emplace(std::move(socket), handler, limits, *stop).serve();
    } catch (...) {
      logLine("HTTP connection ended by an error: " + describe(std::current_exception()));
    }
  }
  stop->leave();
}

}  // namespace

void spawnConnection(HttpSocket socket, const RequestHandler& handler, HttpLimits limits,
                     std::shared_ptr<StopState> stop) {
  stop->enter();
  auto executor = socket.get_executor();
  asio::co_spawn(executor,
                 serveConnection(std::move(socket), handler, limits, std::move(stop)),
                 asio::detached);
}

}  // namespace ferrypost
