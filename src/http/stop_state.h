// What a server's connections share for a stop: who is still serving, and the waits it ends.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace ferrypost {

// Once a stop is asked for, each connection idle between requests ends at
// once, and one in a request finishes it, replies with `Connection: close`
// and ends.
class StopState : public std::enable_shared_from_this<StopState> {
 public:
  // Ends the connections idle between requests once `idleGrace` has passed
  // without a request on them; `drained` runs once, when no connection is left
  // (at once if there is none). Later calls do nothing.
  void stop(std::function<void()> drained, std::chrono::milliseconds idleGrace = {});
  bool stopping() const;

  // Each connection, and the listener, counts from enter() to leave(): the
  // stop is drained when none is left.
  void enter();
  void leave();

  // A connection's place among those a stop ends, for one wait for a request:
  // a stop runs `cancel` on `executor` while the wait lasts.
  class IdleWait {
   public:
    IdleWait(StopState& stop, boost::asio::any_io_executor executor, std::function<void()> cancel)
        : stop_(stop), id_(stop.idleBegins(std::move(executor), std::move(cancel))) {}
    ~IdleWait() { stop_.idleEnds(id_); }
    IdleWait(const IdleWait&) = delete;
    IdleWait& operator=(const IdleWait&) = delete;

    // The stop has begun: the connection ends instead of waiting.
    bool refused() const { return id_ == 0; }

   private:
    StopState& stop_;
    const std::uint64_t id_;
  };

 private:
  // Not Asio cancellation signals: one may be emitted only on its connection's thread, so this map
  // stays.
  struct Idle {
    boost::asio::any_io_executor executor;
    std::function<void()> cancel;
  };
  // Returns 0, and keeps nothing, when stopping.
  std::uint64_t idleBegins(boost::asio::any_io_executor executor, std::function<void()> cancel);
  void idleEnds(std::uint64_t id);
  void cancelIdle(std::uint64_t id);

  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::size_t connections_ = 0;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, Idle> idle_;
  std::function<void()> drained_;
};

}  // namespace ferrypost
