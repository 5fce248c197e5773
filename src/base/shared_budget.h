// A count of units (bytes, connections, deliveries) shared by coroutines on every thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace ferrypost {

// Takers that find too little room wait in order of arrival, each on its own
// executor (one that runs a handler at a time: a strand or a one-thread
// context), until room is given back or their deadline passes. A take larger
// than the whole never succeeds.
class SharedBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SharedBudget(std::uint64_t total) : total_(total) {}
  SharedBudget(const SharedBudget&) = delete;
  SharedBudget& operator=(const SharedBudget&) = delete;

  std::uint64_t total() const { return total_; }
  std::uint64_t used() const;

  // Takes `units` now if they fit and nobody waits before them.
  bool tryTake(std::uint64_t units);
  // Takes `units`, waiting for room until `deadline`; false when it passed first.
  boost::asio::awaitable<bool> take(std::uint64_t units, Clock::time_point deadline);
  void give(std::uint64_t units);

 private:
  struct Waiter;

  const std::uint64_t total_;
  mutable std::mutex mutex_;
  std::uint64_t used_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

// Units taken from a budget, given back when this ends.
class BudgetShare {
 public:
  BudgetShare() = default;
  BudgetShare(SharedBudget& budget, std::uint64_t units) : budget_(&budget), units_(units) {}
  BudgetShare(BudgetShare&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), units_(std::exchange(other.units_, 0)) {}
  BudgetShare& operator=(BudgetShare&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::exchange(other.budget_, nullptr);
      units_ = std::exchange(other.units_, 0);
    }
    return *this;
  }
  ~BudgetShare() { release(); }

  std::uint64_t units() const { return units_; }
  // Counts `more` units, taken from the same budget, in this share.
  void add(std::uint64_t more) { units_ += more; }
  void release() {
    if (budget_ && units_ > 0) budget_->give(units_);
    units_ = 0;
  }

 private:
  SharedBudget* budget_ = nullptr;
  std::uint64_t units_ = 0;
};

}  // namespace ferrypost
