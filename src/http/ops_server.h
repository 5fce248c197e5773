// The operations listener: metrics, health and readiness on a port apart from the handler's.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/http_connection.h"

namespace ferrypost {

// What the operations pages show, asked afresh for each request.
struct OpsPages {
  std::function<std::string()> metrics;  // the Prometheus exposition
  std::function<bool()> ready;           // the main listener takes connections
};

// "host:port" with an IPv4 address, a bracketed IPv6 one or none (":9465",
// all addresses); no names, so that nothing is looked up at start.
Result<boost::asio::ip::tcp::endpoint> parseOpsAddress(std::string_view text);

// Opens a listener at the address; the error names the failed step ("bind:
// address already in use").
Result<> openOpsListener(boost::asio::ip::tcp::acceptor& acceptor,
                         const boost::asio::ip::tcp::endpoint& where);

// Serves GET /metrics, /healthz and /readyz on the acceptor's executor until
// it stops: 404 for other paths, 405 for other methods, 400 (and the end of
// the connection) for a request with a body, which is never read. Header size
// and time-outs are the main port's; at most kOpsConnections at once, more
// are closed at once. The acceptor and `pages` must outlive the executor's run.
void spawnOpsServer(boost::asio::ip::tcp::acceptor& acceptor, const OpsPages& pages,
                    const HttpLimits& limits);

inline constexpr std::size_t kOpsConnections = 32;

}  // namespace ferrypost
