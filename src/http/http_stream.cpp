// A client connection's bytes: reads and writes under their time limits, and when the connection
// ends.
#include "http/http_stream.h"
#include "base/awaitable_tuple.h"
#include "base/metrics.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace ferrypost {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Clock = HttpStream::Clock;

namespace {

// The wait for a request reads little, so an idle connection holds little.
constexpr size_t kFirstRead = 512;
constexpr size_t kRead = 16 * 1024;
// A body that keeps filling its reads is large: fewer, larger reads cost less.
constexpr size_t kLargeRead = 128 * 1024;
// After a refusal: enough that a body over the limit by as much again is read
// to its end, and the client sees the reply instead of a reset.
constexpr size_t kLingerBytes = kBodyLimit;

}  // namespace

HttpStream::HttpStream(HttpSocket socket, const HttpLimits& limits)
    : stream_(std::move(socket)),
      buffer_(kHeaderLimit + kLargeRead),
      limits_(limits),
      bodyRead_(kRead) {}

bool HttpStream::bytesWaiting() {
  error_code ec;
  return stream_.socket().available(ec) > 0;
}

asio::awaitable<error_code> HttpStream::readMore(size_t most) {
  if (endsNow()) co_return asio::error::operation_aborted;
  const size_t room = buffer_.max_size() - buffer_.size();
  auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(std::min(most, room)), kTuple);
  buffer_.commit(n);
  metrics::add(metrics::registry().httpReceivedBytes, n);
  if (ec == asio::error::eof) {
    endAt(ConnectionEnd::PeerClosed);
  } else if (ec) {
    endAt(ConnectionEnd::Failed);
  }
  co_return ec;
}

asio::awaitable<void> HttpStream::awaitRequest(StopState& stop) {
  if (buffer_.size() > 0) co_return;
  // An idle connection keeps no buffer.
  buffer_.shrink_to_fit();
  // A request whose bytes are already here is one being read, not an idle
  // wait: ending it would reset the connection under a client that sent it.
  StopState::IdleWait idle(stop, stream_.get_executor(), [this] {
    if (!bytesWaiting()) stream_.cancel();
  });
  if (idle.refused() && !bytesWaiting()) {
    if (!firstRequest_) {
      endAt(ConnectionEnd::Failed);
      co_return;
    }
    stream_.expires_after(std::min(limits_.idle, limits_.stopGrace));
  } else {
    stream_.expires_after(limits_.idle);
  }
  co_await readMore(kFirstRead);
}

asio::awaitable<std::pair<error_code, size_t>> HttpStream::readHeader(RequestParser& parser) {
  bodyRead_ = kRead;
  firstRequest_ = false;
  bodyStarted_ = false;
  // The header's own time runs from its first byte, as the request's does.
  const auto start = Clock::now();
  requestDeadline_ = start + limits_.request;
  stream_.expires_at(std::min(start + limits_.header, requestDeadline_));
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

Clock::time_point HttpStream::bodyDeadline() const {
  const std::uint64_t rate = std::max<std::uint64_t>(limits_.bodyFloorRate, 1);
  const auto atFloorRate = std::chrono::microseconds(bodyBytes_ / rate * 1'000'000 +
                                                     bodyBytes_ % rate * 1'000'000 / rate);
  return std::min(bodyStart_ + limits_.bodyGrace + atFloorRate, requestDeadline_);
}

size_t HttpStream::bodyReadSize(const RequestParser& parser) const {
  // A body of known length is read no further than its end (or a small read),
  // so the buffer of a small request that waits for its delivery stays small.
  if (auto left = parser.content_length_remaining()) {
    return static_cast<size_t>(
        std::min<std::uint64_t>(bodyRead_, std::max<std::uint64_t>(*left, kFirstRead)));
  }
  return bodyRead_;
}

asio::awaitable<std::pair<std::string_view, error_code>> HttpStream::readBody(RequestParser& parser,
                                                                              size_t trailerRoom) {
  if (!std::exchange(bodyStarted_, true)) {
    bodyStart_ = Clock::now();
    bodyBytes_ = 0;
  }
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
    stream_.expires_at(std::min(Clock::now() + limits_.progress, bodyDeadline()));
    const size_t before = buffer_.size();
    error_code ec = co_await readMore(bodyReadSize(parser));
    bodyBytes_ += buffer_.size() - before;
    if (buffer_.size() - before == bodyRead_) bodyRead_ = std::min(2 * bodyRead_, kLargeRead);
    if (ec) {
      // A request cut short is a failed read like any other.
      if (ec == asio::error::eof) {
        endAt(ConnectionEnd::Failed);
        ec = http::error::partial_message;
      }
      co_return std::pair{std::string_view{}, ec};
    }
  }
}

bool HttpStream::callerLeft() {
  if (endsNow()) return true;
  char byte;
  const ssize_t n = ::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return n == 0;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

Clock::time_point HttpStream::writeEnd() const {
  return std::max(requestDeadline_, Clock::now() + limits_.replyGrace);
}

asio::awaitable<void> HttpStream::writeRaw(std::string_view bytes) {
  if (endsNow()) co_return;
  stream_.expires_at(std::min(Clock::now() + limits_.progress, writeEnd()));
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes), kTuple);
  metrics::add(metrics::registry().httpSentBytes, n);
  if (ec) endAt(ConnectionEnd::Failed);
}

template <class Body>
asio::awaitable<void> HttpStream::writeResponse(http::response<Body>& response, bool headOnly) {
  metrics::countHttpStatus(response.result_int());
  http::response_serializer<Body> serializer(response);
  serializer.split(headOnly);
  auto done = [&] { return headOnly ? serializer.is_header_done() : serializer.is_done(); };
  // The progress limit is for each write, so a long reply that moves is cut
  // only at the end of the request's time.
  const auto end = writeEnd();
  while (!endsNow() && !done()) {
    stream_.expires_at(std::min(Clock::now() + limits_.progress, end));
    auto [ec, n] = co_await http::async_write_some(stream_, serializer, kTuple);
    metrics::add(metrics::registry().httpSentBytes, n);
    if (ec) endAt(ConnectionEnd::Failed);
  }
}

asio::awaitable<void> HttpStream::write(http::response<http::string_body>& response,
                                        bool headOnly) {
  co_await writeResponse(response, headOnly);
}

asio::awaitable<void> HttpStream::writeBare(http::status status, unsigned version,
                                            const std::string& location) {
  http::response<http::empty_body> res{status, version};
  if (!location.empty()) res.set(http::field::location, location);
  res.keep_alive(open());
  res.content_length(0);
  co_await writeResponse(res, false);
}

// A close with unread bytes resets the connection, and the client may lose
// the reply.
asio::awaitable<void> HttpStream::closeGracefully() {
  error_code ignored;
  stream_.socket().shutdown(asio::socket_base::shutdown_send, ignored);
  const auto end = Clock::now() + limits_.lingerTotal;
  size_t dropped = 0;
  while (!endsNow() && dropped < kLingerBytes) {
    buffer_.clear();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    stream_.expires_after(std::min(limits_.lingerIdle, left));
    if (co_await readMore(kRead)) break;
    dropped += buffer_.size();
  }
}

}  // namespace ferrypost
