#include "http/http_server.h"
#include "base/awaitable_tuple.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/shared_budget.h"
#include "http/body_memory.h"
#include "http/listener.h"
#include "http/ops_server.h"

namespace ferrypost {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

bool isTemporary(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
      // Other categories reuse these numbers: Asio's fd_set_failure is 4, as EINTR is.
      return ec.category() == asio::error::get_system_category();
    default: return false;
  }
}

// Connections catch their own exceptions; one thrown from anywhere else is
// logged too, and the thread goes back to serving.
void runLogged(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      logLine(std::string("HTTP server error: ") + e.what());
    }
  }
}

constexpr std::chrono::milliseconds kQueueLookPause{20};

// What the connections of one listener share.
struct Bounds {
  std::shared_ptr<SharedBudget> connections;
  std::shared_ptr<SharedBudget> bodyMemory;
  std::shared_ptr<IdempotencyTable> keys;
};

std::uint64_t descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return limit.rlim_cur;
}

// A place for one more connection, once one is free.
asio::awaitable<ConnectionSlot> takeSlot(const Bounds& bounds) {
  co_await bounds.connections->take(1, SharedBudget::Clock::time_point::max());
  co_return ConnectionSlot{bounds.connections, BudgetShare(*bounds.connections, 1)};
}

void serveAccepted(tcp::socket socket, const RequestHandler& handler, const HttpLimits& limits,
                   const std::shared_ptr<StopState>& stop, const Bounds& bounds,
                   ConnectionSlot slot) {
  // Each reply leaves in one write: nothing to gain from waiting to coalesce.
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Starting a connection can run out of memory: that connection is lost,
  // the listener goes on.
  try {
    spawnConnection(HttpSocket(std::move(socket)), handler, limits, stop, bounds.bodyMemory,
                    std::move(slot), bounds.keys);
  } catch (const std::exception& e) {
    logLine(std::string("HTTP connection not served: ") + e.what());
  }
}

// Clients the system had already taken in when the stop came have sent, or
// are sending, a request: closing the listener would reset them. A lack of
// descriptors or of room for connections delays them, as before the stop.
asio::awaitable<void> serveQueuedThenClose(tcp::acceptor& acceptor, const RequestHandler& handler,
                                           const HttpLimits& limits,
                                           const ConnectionExecutors& executors,
                                           const std::shared_ptr<StopState>& stop,
                                           const Bounds& bounds) {
  error_code ec;
  acceptor.non_blocking(true, ec);
  std::chrono::milliseconds delay{0};
  asio::steady_timer timer(acceptor.get_executor());
  // A handshake the client saw end just before the stop may reach the queue
  // just after the first look finds it empty: a look after a short pause
  // finds it, within the stop's grace.
  const auto lastLook = std::chrono::steady_clock::now() + limits.stopGrace;
  bool pausedSinceLast = false;
  while (!ec) {
    ConnectionSlot slot = co_await takeSlot(bounds);
    tcp::socket socket(executors());
    acceptor.accept(socket, ec);
    if (!ec) {
      delay = std::chrono::milliseconds{0};
      pausedSinceLast = false;
      serveAccepted(std::move(socket), handler, limits, stop, bounds, std::move(slot));
    } else if (isTemporary(ec)) {
      ec = {};
      delay = nextAcceptDelay(delay);
      timer.expires_after(delay);
      co_await timer.async_wait(kTuple);
    } else if (ec == asio::error::would_block && !pausedSinceLast &&
               std::chrono::steady_clock::now() < lastLook) {
      ec = {};
      pausedSinceLast = true;
      timer.expires_after(kQueueLookPause);
      co_await timer.async_wait(kTuple);
    }
  }
  acceptor.close(ec);
}

asio::awaitable<Result<>> acceptUntilStopped(tcp::acceptor& acceptor, const RequestHandler& handler,
                                             HttpLimits limits, ConnectionExecutors executors,
                                             std::shared_ptr<StopState> stop, Bounds bounds) {
  std::chrono::milliseconds delay{0};
  asio::steady_timer timer(acceptor.get_executor());
  for (;;) {
    // Checked before each wait too: a stop during the retry delay or the wait
    // for a slot cancels nothing.
    if (stop->stopping()) {
      co_await serveQueuedThenClose(acceptor, handler, limits, executors, stop, bounds);
      co_return Result<>{};
    }
    // At the cap, the next connection waits in the system's backlog.
    ConnectionSlot slot = co_await takeSlot(bounds);
    if (stop->stopping()) continue;
    auto [ec, socket] = co_await acceptor.async_accept(executors(), kTuple);
    if (!ec) {
      delay = std::chrono::milliseconds{0};
      serveAccepted(std::move(socket), handler, limits, stop, bounds, std::move(slot));
      continue;
    }
    if (stop->stopping()) continue;
    if (!isTemporary(ec)) co_return Error{systemReason(ec)};
    delay = nextAcceptDelay(delay);
    logLine("accept error: " + ec.message() + "; retrying in " + std::to_string(delay.count()) +
            "ms");
    timer.expires_after(delay);
    co_await timer.async_wait(kTuple);
  }
}

}  // namespace

asio::awaitable<Result<>> acceptConnections(tcp::acceptor& acceptor, const RequestHandler& handler,
                                            HttpLimits limits, ConnectionExecutors executors,
                                            std::shared_ptr<StopState> stop,
                                            std::shared_ptr<IdempotencyTable> keys) {
  if (!executors) {
    executors = [&acceptor]() -> asio::any_io_executor {
      return asio::make_strand(acceptor.get_executor());
    };
  }
  Bounds bounds{
      std::make_shared<SharedBudget>(
          limits.connections > 0 ? limits.connections
                                 : connectionCap(descriptorLimit(), limits.keptDescriptors)),
      std::make_shared<SharedBudget>(limits.bodyMemory > 0 ? limits.bodyMemory
                                                           : derivedBodyMemory()),
      std::move(keys)};
  stop->enter();
  auto accepted = co_await acceptUntilStopped(acceptor, handler, limits, std::move(executors), stop,
                                              std::move(bounds));
  stop->leave();
  co_return accepted;
}

std::uint64_t connectionCap(std::uint64_t descriptorLimit, std::uint64_t kept) {
  constexpr std::uint64_t kReserved = 64;
  const std::uint64_t left = descriptorLimit - std::min(kept, descriptorLimit);
  return left > kReserved + 2 ? (left - kReserved) / 2 : 1;
}

std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous) {
  using std::chrono::milliseconds;
  if (previous.count() == 0) return milliseconds{5};
  return std::min(previous * 2, milliseconds{1000});
}

Result<> serveHttp(std::int64_t port, RequestHandler handler,
                   const std::function<void(std::int64_t)>& announce,
                   const ServerSettings& settings) {
  std::string address = ":" + std::to_string(port);
  if (port < 0 || port > 65535) {
    announce(port);
    return Error{"listen tcp " + address + ": invalid port"};
  }
  // One context per thread, run by that thread alone: a connection and its
  // delivery stay on one thread, with no strand and no hand-over between threads.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  for (unsigned i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    keepRunning.push_back(asio::make_work_guard(*contexts.back()));
  }
  // Registered before the port opens: whoever sees the port listening may
  // already stop the service, and a signal now waits for the handler below.
  asio::signal_set signals(*contexts[0], SIGTERM, SIGINT);
  tcp::acceptor acceptor(*contexts[0]);
  // The address as errors name it: "127.0.0.1:8080", "[::1]:8080", ":8080".
  const std::string host = settings.address.find(':') != std::string::npos
                               ? "[" + settings.address + "]"
                               : settings.address;
  address = host + address;
  auto opened = settings.listener >= 0
                    ? adoptListener(acceptor, settings.listener)
                    : openListener(acceptor, settings.address, static_cast<unsigned short>(port));
  if (!opened) {
    announce(port);
    return Error{"listen tcp " + address + ": " + opened.error().text};
  }
  // On the first thread, apart from the connections a stop drains: it answers until the end.
  tcp::acceptor opsAcceptor(*contexts[0]);
  if (!settings.opsAddress.empty()) {
    auto where = parseOpsAddress(settings.opsAddress);
    auto opened = where ? openOpsListener(opsAcceptor, *where) : Result<>(where.error());
    if (!opened) {
      announce(port);
      return Error{"listen tcp " + settings.opsAddress + ": " + opened.error().text};
    }
  }
  error_code ignored;
  const auto bound = acceptor.local_endpoint(ignored).port();
  address = host + ":" + std::to_string(bound);
  announce(bound);
  if (settings.ready) settings.ready();

  size_t next = 0;
  auto executors = [&]() -> asio::any_io_executor {
    return contexts[next++ % contexts.size()]->get_executor();
  };
  auto stopAll = [&contexts] {
    for (auto& context : contexts) context->stop();
  };
  HttpLimits limits;
  limits.request = settings.requestTimeout;
  limits.bodyMemory = settings.bodyMemory;
  limits.keptDescriptors = settings.descriptorsPerThread * threads;
  auto stop = std::make_shared<StopState>();
  const OpsPages opsPages{settings.metricsPage, [stop] { return !stop->stopping(); }};
  if (opsAcceptor.is_open()) spawnOpsServer(opsAcceptor, opsPages, limits);
  // After a stop, what still runs when every request's time, its committed
  // work and its reply's grace are over is ended.
  asio::steady_timer hardStop(*contexts[0]);
  Result<> served;
  // Without room for keys the header is not looked at.
  std::shared_ptr<IdempotencyTable> keys;
  if (settings.idempotencyKeys > 0) {
    IdempotencyBounds keyBounds;
    keyBounds.keys = settings.idempotencyKeys;
    keys = std::make_shared<IdempotencyTable>(keyBounds);
  }
  asio::co_spawn(*contexts[0], acceptConnections(acceptor, handler, limits, executors, stop, keys),
                 [&](std::exception_ptr thrown, Result<> accepted) {
                   if (thrown) accepted = Error{"the accept loop failed"};
                   if (stop->stopping()) return;
                   served = std::move(accepted);
                   stopAll();
                 });
  // On the acceptor's thread, where the accept loop runs too.
  signals.async_wait([&](const error_code& ec, int) {
    if (ec) return;
    error_code ignored;
    // Without a registration the next signal takes its default action.
    signals.clear(ignored);
    if (settings.stopping) settings.stopping();
    // Each thread's own part of the stop, counted like a connection: the
    // stop is not drained before it ends.
    if (settings.atStop) {
      for (auto& context : contexts) {
        stop->enter();
        asio::co_spawn(
            *context, [&settings]() -> asio::awaitable<void> { co_await settings.atStop(); },
            [stop](std::exception_ptr) { stop->leave(); });
      }
    }
    stop->stop(stopAll, limits.stopGrace);
    acceptor.cancel(ignored);
    hardStop.expires_after(limits.request + limits.committed + limits.replyGrace +
                           std::chrono::seconds(1));
    hardStop.async_wait([&](const error_code& ec) {
      if (ec) return;
      logLine("stop: requests still running at the end of their time were ended");
      stopAll();
    });
  });
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) {
    pool.emplace_back([context = contexts[i].get()] { runLogged(*context); });
  }
  runLogged(*contexts[0]);
  for (auto& t : pool) t.join();
  if (stop->stopping()) return {};
  return Error{"accept tcp " + address + ": " +
               (served ? std::string("accepting ended") : served.error().text)};
}

}  // namespace ferrypost
