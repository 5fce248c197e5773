#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/http_connection.h"

namespace ferrypost {

// What the operator sets of the HTTP side; the rest is in HttpLimits.
struct ServerSettings {
  // From a request's first byte to its reply.
  std::chrono::seconds requestTimeout{120};
  // Bytes that request bodies, and what they decode into, may hold in all; 0:
  // derived from the memory the machine, or the process's cgroup, allows.
  std::uint64_t bodyMemory = 0;
  // Idempotency keys remembered, the oldest forgotten first.
  std::size_t idempotencyKeys = 10'000;
  // Run once on each I/O thread when a stop begins; the stop waits for it to
  // end, so what it begins (goodbyes to servers) is not cut off. After it, the
  // thread holds nothing of its own that would outlive the stop. May be empty.
  std::function<boost::asio::awaitable<void>()> atStop;
  // Descriptors each I/O thread may hold beyond its connections' own (idle
  // outgoing connections kept for reuse): the connection cap leaves room for them.
  std::uint64_t descriptorsPerThread = 0;
  // Where the operations listener (metrics, health, readiness) listens; empty: nowhere.
  std::string opsAddress;
  // The /metrics page; the operations listener needs it.
  std::function<std::string()> metricsPage;
  // The address to bind (an IPv4 or IPv6 literal); empty: every local address.
  std::string address;
  // A listening socket handed over by the service manager, served instead of opening one:
  // it outlives this process, so a restart refuses no caller. -1: none.
  int listener = -1;
  // Called once the listener accepts, and once when a stop begins. May be empty.
  std::function<void()> ready;
  std::function<void()> stopping;
};

// Listens at the port (see `settings.address` and `.listener`) and serves each connection as a
// coroutine of its own, on as many threads as there are cores. The first
// SIGTERM or SIGINT stops it (see StopState): no connection is taken after it,
// every request already begun gets its reply, and it returns no error; what
// still runs `settings.requestTimeout` and a few seconds after the stop is
// ended then, so that a stop always ends. A
// second signal ends the process at once, by the signal's default action. The
// error says why the listener could not be opened, or why accepting failed
// for good ("listen tcp :8080: bind: address already in use"). `announce` is
// called once before any connection is served, with the port bound (the one
// the system chose when asked for 0), or with the port asked for when the
// listener cannot be opened.
Result<> serveHttp(std::int64_t port, RequestHandler handler,
                   const std::function<void(std::int64_t)>& announce,
                   const ServerSettings& settings = {});

// Where the next accepted connection runs.
using ConnectionExecutors = std::function<boost::asio::any_io_executor()>;

// Serves each connection the listener accepts, each on the executor that
// `executors` gives (by default a strand of the acceptor's own); ends when
// accepting fails for good, or when cancelled once `stop` is stopping: then it
// serves the connections the system had already queued, and closes the
// listener. The error is the failure that ended accepting. With
// `limits.connections` open, it waits for one to end before accepting again
// (the system's backlog holds the callers meanwhile); request bodies share
// `limits.bodyMemory`.
boost::asio::awaitable<Result<>> acceptConnections(
    boost::asio::ip::tcp::acceptor& acceptor, const RequestHandler& handler, HttpLimits limits = {},
    ConnectionExecutors executors = {},
    std::shared_ptr<StopState> stop = std::make_shared<StopState>(),
    std::shared_ptr<IdempotencyTable> keys = std::make_shared<IdempotencyTable>());

// The connections to keep open at most with `descriptorLimit` descriptors:
// each may need one more for its SMTP connection, and lookups, the log and
// the listener need a few, and `kept` are held apart (idle SMTP connections):
// (limit - 64 - kept) / 2, at least 1.
std::uint64_t connectionCap(std::uint64_t descriptorLimit, std::uint64_t kept = 0);

// The delay before accepting again after a temporary failure: 5 ms, doubling,
// at most 1 s.
std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous);

}  // namespace ferrypost
