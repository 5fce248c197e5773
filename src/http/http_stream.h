// A client connection's bytes: reads and writes under their time limits, and when the connection
// ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "http/http_connection.h"
#include "http/request_parser.h"
#include "http/stop_state.h"

namespace ferrypost {

// Header and trailer fields together.
inline constexpr std::uint32_t kHeaderLimit = 1 << 20;
inline constexpr std::uint64_t kBodyLimit = std::uint64_t{64} << 20;

// When a connection ends, and why. It only moves forward.
enum class ConnectionEnd {
  None,        // another request may follow
  AfterReply,  // the reply says `Connection: close`, then a lingering close
  PeerClosed,  // the client ended its stream: closed at once
  Failed,      // a read or write failed or timed out, or a stop ended the wait: closed at once
};

class HttpStream {
 public:
  using Clock = std::chrono::steady_clock;

  HttpStream(HttpSocket socket, const HttpLimits& limits);

  void endAt(ConnectionEnd end) { end_ = std::max(end_, end); }
  bool open() const { return end_ == ConnectionEnd::None; }
  bool endsNow() const { return end_ >= ConnectionEnd::PeerClosed; }

  // Waits for the first bytes of the next request, unless some are here
  // already; the idle time limit and a stop end the wait. A connection's
  // first request still has the stop's grace to arrive: the system may have
  // queued the connection before the stop.
  boost::asio::awaitable<void> awaitRequest(StopState& stop);
  // The parser's verdict on the header, and the header's size. The request's
  // time starts here.
  boost::asio::awaitable<std::pair<boost::system::error_code, size_t>> readHeader(
      RequestParser& parser);
  // The next body bytes, or why there are none; the bytes stay valid until
  // the next read. A chunk line or trailer waiting for its end may take
  // `trailerRoom` bytes: what the header left of the header limit. Each read
  // must move a byte within the progress limit, and the body as a whole must
  // arrive by its floor-rate deadline and the request's.
  boost::asio::awaitable<std::pair<std::string_view, boost::system::error_code>> readBody(
      RequestParser& parser, size_t trailerRoom);

  // When the current request must have its reply: its first byte plus the request limit.
  Clock::time_point requestDeadline() const { return requestDeadline_; }
  // The client has closed its end or reset it: no reply can reach it. Looks
  // without waiting and without taking a byte.
  bool callerLeft();

  // Writes do nothing once the connection ends at once, and a failed one ends
  // it. Each must move a byte within the progress limit, and all end by the
  // later of the request's deadline and `replyGrace` after the write began.
  boost::asio::awaitable<void> writeRaw(std::string_view bytes);
  boost::asio::awaitable<void> write(
      boost::beast::http::response<boost::beast::http::string_body>& response, bool headOnly);
  // A reply without a body, keeping the connection open unless it ends.
  boost::asio::awaitable<void> writeBare(boost::beast::http::status status, unsigned version,
                                         const std::string& location = {});

  // Stops sending, then reads and drops what still comes, for a while.
  boost::asio::awaitable<void> closeGracefully();

 private:
  using Stream = boost::beast::basic_stream<boost::asio::generic::stream_protocol>;

  boost::asio::awaitable<boost::system::error_code> readMore(size_t most);
  size_t bodyReadSize(const RequestParser& parser) const;
  template <class Body>
  boost::asio::awaitable<void> writeResponse(boost::beast::http::response<Body>& response,
                                             bool headOnly);
  bool bytesWaiting();
  Clock::time_point bodyDeadline() const;
  Clock::time_point writeEnd() const;

  Stream stream_;
  boost::beast::flat_buffer buffer_;
  const HttpLimits limits_;
  size_t bodyRead_;  // what the next body read may take
  bool firstRequest_ = true;
  Clock::time_point requestDeadline_ = Clock::time_point::max();
  bool bodyStarted_ = false;
  Clock::time_point bodyStart_;
  std::uint64_t bodyBytes_ = 0;  // read from the socket since the body began
  ConnectionEnd end_ = ConnectionEnd::None;
};

}  // namespace ferrypost
