#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>

#include "shell/http_connection.h"

namespace ferrypost {

// Listens on all local addresses at the port and serves each connection as a
// coroutine of its own, on as many threads as there are cores. Returns when the
// listener cannot be opened or accepting fails for good.
void serveHttp(std::int64_t port, RequestHandler handler);

// Serves each connection the listener accepts, each on a strand of its own;
// ends when accepting fails for good.
boost::asio::awaitable<void> acceptConnections(boost::asio::ip::tcp::acceptor& acceptor,
                                               const RequestHandler& handler,
                                               HttpLimits limits = {});

// The delay before accepting again after a temporary failure: 5 ms, doubling,
// at most 1 s.
std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous);

}  // namespace ferrypost
