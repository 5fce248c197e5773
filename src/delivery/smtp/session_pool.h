// Opened SMTP sessions kept idle between deliveries for reuse, one pool per I/O context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "delivery/smtp/server.h"
#include "delivery/smtp/session.h"

namespace ferrypost::smtp {

struct ClientOptions;

// Everything that makes one opened session differ from another: only a
// session opened with the same key may carry a delivery. The password is
// kept as its SHA-256, never in clear.
struct PoolKey {
  std::string host;
  std::int64_t port = 0;
  bool implicitTls = false;
  std::string user;
  std::array<unsigned char, 32> passwordDigest{};
  std::string helloName;
  std::string nameServers;
  int sendBufferSize = 0;

  bool operator==(const PoolKey&) const = default;
};

// Nothing when the digest cannot be made: that delivery goes unpooled.
std::optional<PoolKey> poolKey(const SmtpServer& server, const ClientOptions& options);

// Goodbyes the pool says at once on one context for sessions it ends on a
// limit (idle time, its bound); beyond them such a session just closes, as
// each holds a descriptor for as long as its server takes to answer. A stop
// says QUIT on every idle one whatever this bound.
inline constexpr std::size_t kFarewellsPerThread = 16;

// How a session given back is kept, from the giver's options.
struct PoolLimits {
  std::size_t idle = 0;  // sessions kept on this context in all, the oldest ended first
  std::chrono::steady_clock::duration idleFor = std::chrono::seconds(30);
  std::size_t transactions = 100;  // a session that has carried this many is ended
  std::chrono::steady_clock::duration quitWithin = std::chrono::seconds(10);
};

// The idle sessions of one I/O context (one thread): only that thread touches
// it, so it takes no lock. An idle session keeps its watch read pending, and
// the pool one timer for the oldest expiry: both are work for the context
// until endAll() ends them. Sessions a stop or a limit ends say QUIT; one
// whose server spoke or closed while it was idle is closed without.
class SessionPool : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit SessionPool(boost::asio::execution_context& context);
  ~SessionPool() override;

  // The pool of the context the executor belongs to.
  static SessionPool& of(const boost::asio::any_io_executor& executor);

  // The most recently given back session for the key whose server has stayed
  // silent and whose idle time is not over; nothing when there is none. Stale
  // ones met on the way are ended.
  std::unique_ptr<Session> take(const PoolKey& key);
  // Keeps a Ready session whose server is silent, within the limits, and
  // ends the oldest idle one beyond them. Returns one it does not keep (at its
  // transaction limit, or once endAll() has run) for the giver to end, so that
  // its goodbye is the delivery's own; one out of step it closes itself.
  std::unique_ptr<Session> giveBack(const PoolKey& key, std::unique_ptr<Session> session,
                                    const PoolLimits& limits);
  // Ends every idle session with QUIT, keeps none from now on, and returns
  // once every goodbye the pool began has ended (each within its limit).
  boost::asio::awaitable<void> endAll();

  std::size_t idle() const { return idle_.size(); }

 private:
  struct Idle {
    PoolKey key;
    std::unique_ptr<Session> session;
    std::chrono::steady_clock::time_point expiry;
    std::chrono::steady_clock::duration quitWithin;
  };

  void shutdown() override;
  // QUIT, then close, on a coroutine of its own; counted until it ends.
  void farewell(std::unique_ptr<Session> session, std::chrono::steady_clock::duration within);
  void sweep();
  void armSweep(const boost::asio::any_io_executor& executor);

  std::list<Idle> idle_;  // the oldest given back first
  bool ended_ = false;
  std::size_t leaving_ = 0;  // goodbyes under way
  std::unique_ptr<boost::asio::steady_timer> sweeper_;
  bool sweepArmed_ = false;
  std::chrono::steady_clock::time_point sweepAt_;
  std::unique_ptr<boost::asio::steady_timer> allGone_;  // cancelled when the last goodbye ends
};

// The pool of the calling coroutine's context: endAll(). Run on each I/O
// thread when a stop begins.
boost::asio::awaitable<void> endIdleSessions();

}  // namespace ferrypost::smtp
