#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "endpoint/exchange.h"

namespace ferrypost {

// Serves every request with one handler, whatever its method and path.
using RequestHandler = std::function<boost::asio::awaitable<void>(ReplyWriter&, RequestBody&)>;

// What the router answers itself: "*" gets 400, an unclean path a 301.
struct RouteDecision {
  unsigned status = 0;       // 0: hand the request to the handler
  std::string location;      // for a redirect
};
RouteDecision route(std::string_view target);

// The path in clean form: no repeated slashes, no "." or ".." segments, rooted,
// a trailing slash kept.
std::string cleanPath(std::string_view path);

// Listens on all local addresses at the port and serves each connection as a
// coroutine of its own, on as many threads as there are cores. Returns when the
// listener cannot be opened or accepting fails for good.
void serveHttp(std::int64_t port, RequestHandler handler);

// The delay before accepting again after a temporary failure: 5 ms, doubling,
// at most 1 s.
std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous);

}  // namespace ferrypost
