#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "http/exchange.h"
#include "http/idempotency.h"
#include "http/stop_state.h"

namespace ferrypost {

// Serves every request with one handler, whatever its method and path.
using RequestHandler = std::function<boost::asio::awaitable<void>(ReplyWriter&, RequestBody&)>;

// Time limits of the HTTP side. Tests shorten them.
struct HttpLimits {
  // No request in progress and no byte from the client.
  std::chrono::milliseconds idle{75'000};
  // A request header, from its first byte to its end.
  std::chrono::milliseconds header{60'000};
  // A body read or a reply write that moves no byte.
  std::chrono::milliseconds progress{60'000};
  // Reading and dropping what a client still sends after the server has
  // decided to close: at most this long without a byte, and this long in all.
  std::chrono::milliseconds lingerIdle{5'000};
  std::chrono::milliseconds lingerTotal{30'000};
  // After a stop, how long a connection idle between requests may still bring
  // one: a proxy that picked it from its pool just then gets the reply (told to
  // close) instead of a reset, and by the end its pool no longer holds it.
  std::chrono::milliseconds stopGrace{1'000};
};

// A connected stream socket of any kind: TCP from the listener, a socket pair
// in the fuzz target.
using HttpSocket = boost::asio::generic::stream_protocol::socket;

// Serves the requests on one connection until it ends, on the socket's
// executor (a strand of its own). An exception ends this connection only and
// is logged. The handler must outlive the connection. Idempotency keys are
// claimed in `keys`, shared with the server's other connections.
void spawnConnection(HttpSocket socket, const RequestHandler& handler, HttpLimits limits = {},
                     std::shared_ptr<StopState> stop = std::make_shared<StopState>(),
                     std::shared_ptr<IdempotencyTable> keys = std::make_shared<IdempotencyTable>());

}  // namespace ferrypost
