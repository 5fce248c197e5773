// The stop registry: counts the connections still serving and ends their idle waits.
#include "http/stop_state.h"

#include <boost/asio/steady_timer.hpp>

#include <utility>
#include <vector>

namespace ferrypost {

namespace asio = boost::asio;
using boost::system::error_code;

void StopState::stop(std::function<void()> drained, std::chrono::milliseconds idleGrace) {
  std::vector<std::pair<asio::any_io_executor, std::uint64_t>> waiting;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    if (connections_ > 0) drained_ = std::exchange(drained, nullptr);
    for (const auto& [id, idle] : idle_) waiting.emplace_back(idle.executor, id);
  }
  // Each wait is cancelled on its connection's own executor, where it cannot
  // race with the connection ending; one that has ended by then is gone.
  for (auto& [executor, id] : waiting) {
    auto grace = std::make_shared<asio::steady_timer>(executor, idleGrace);
    grace->async_wait(
        [self = shared_from_this(), id = id, grace](const error_code&) { self->cancelIdle(id); });
  }
  if (drained) drained();
}

bool StopState::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void StopState::enter() {
  std::lock_guard lock(mutex_);
  ++connections_;
}

void StopState::leave() {
  std::function<void()> drained;
  {
    std::lock_guard lock(mutex_);
    if (--connections_ == 0) drained = std::exchange(drained_, nullptr);
  }
  if (drained) drained();
}

std::uint64_t StopState::idleBegins(asio::any_io_executor executor, std::function<void()> cancel) {
  std::lock_guard lock(mutex_);
  if (stopping_) return 0;
  const std::uint64_t id = nextId_++;
  idle_.emplace(id, Idle{std::move(executor), std::move(cancel)});
  return id;
}

void StopState::idleEnds(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  idle_.erase(id);
}

void StopState::cancelIdle(std::uint64_t id) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(id);
    if (it == idle_.end()) return;
    cancel = std::move(it->second.cancel);
    idle_.erase(it);
  }
  cancel();
}

}  // namespace ferrypost
