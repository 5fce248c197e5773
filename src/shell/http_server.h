#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>

#include "shell/http_connection.h"

namespace ferrypost {

// Listens on all local addresses at the port and serves each connection as a
// coroutine of its own, on as many threads as there are cores. Returns when the
// listener cannot be opened or accepting fails for good.
void serveHttp(std::int64_t port, RequestHandler handler);

// Where the next accepted connection runs.
using ConnectionExecutors = std::function<boost::asio::any_io_executor()>;

// Serves each connection the listener accepts, each on the executor that
// `executors` gives (by default a strand of the acceptor's own); ends when
// accepting fails for good.
boost::asio::awaitable<void> acceptConnections(boost::asio::ip::tcp::acceptor& acceptor,
                                               const RequestHandler& handler,
                                               HttpLimits limits = {},
                                               ConnectionExecutors executors = {});

// The delay before accepting again after a temporary failure: 5 ms, doubling,
// at most 1 s.
std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous);

}  // namespace ferrypost
