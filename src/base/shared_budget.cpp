// A count of units shared by coroutines on every thread: takers wait in order for room.
#include "base/shared_budget.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/awaitable_tuple.h"

namespace ferrypost {

namespace asio = boost::asio;

// A waiter's timer lives on its own executor: the giver, on another thread,
// only posts its wake-up there.
struct SharedBudget::Waiter {
  Waiter(asio::any_io_executor executor, std::uint64_t units)
      : executor(executor), timer(executor), units(units) {}
  asio::any_io_executor executor;
  asio::steady_timer timer;
  std::uint64_t units;
  bool granted = false;
};

std::uint64_t SharedBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

bool SharedBudget::tryTake(std::uint64_t units) {
  std::lock_guard lock(mutex_);
  if (!waiting_.empty() || units > total_ - used_) return false;
  used_ += units;
  return true;
}

asio::awaitable<bool> SharedBudget::take(std::uint64_t units, Clock::time_point deadline) {
  if (units > total_) co_return false;
  if (tryTake(units)) co_return true;
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, units);
  waiter->timer.expires_at(deadline);
  {
    // Looked at again with the place in line taken in the same step: room
    // given back in between would otherwise wake nobody.
    std::lock_guard lock(mutex_);
    if (waiting_.empty() && units <= total_ - used_) {
      used_ += units;
      co_return true;
    }
    waiting_.push_back(waiter);
  }
  // A wait that ends without its grant (its deadline, or its coroutine
  // destroyed with its executor) leaves the line in the same step as it looks
  // at the grant, and whoever waited behind it may fit now. A grant that came
  // to a destroyed coroutine is given back.
  struct Leave {
    SharedBudget& budget;
    const std::shared_ptr<Waiter>& waiter;
    bool settled = false;
    bool granted = false;
    void settle() {
      {
        std::lock_guard lock(budget.mutex_);
        granted = waiter->granted;
        if (!granted) {
          auto it = std::find(budget.waiting_.begin(), budget.waiting_.end(), waiter);
          if (it != budget.waiting_.end()) budget.waiting_.erase(it);
        }
      }
      settled = true;
      if (!granted) budget.give(0);
    }
    ~Leave() {
      if (settled) return;
      settle();
      if (granted) budget.give(waiter->units);
    }
  } leave{*this, waiter};
  co_await waiter->timer.async_wait(kTuple);
  leave.settle();
  co_return leave.granted;
}

void SharedBudget::give(std::uint64_t units) {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    used_ -= std::min(units, used_);
    while (!waiting_.empty() && waiting_.front()->units <= total_ - used_) {
      used_ += waiting_.front()->units;
      waiting_.front()->granted = true;
      woken.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
  }
  for (auto& waiter : woken) {
    // An expiry in the past, not a cancel: it also ends a wait that has not begun yet.
    asio::post(waiter->executor, [waiter] { waiter->timer.expires_at(Clock::time_point::min()); });
  }
}

}  // namespace ferrypost
