// The shared budget: who waits, in what order, until when, and givers on other threads.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/shared_budget.h"

namespace ferrypost {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = SharedBudget::Clock;

// Takes `units` and writes down the outcome under `name`.
asio::awaitable<void> takeAndNote(SharedBudget& budget, std::uint64_t units,
                                  Clock::time_point deadline, std::string name,
                                  std::vector<std::string>& log) {
  const bool taken = co_await budget.take(units, deadline);
  log.push_back(name + (taken ? " took" : " gave up"));
}

TEST(SharedBudget, WaitersAreServedInOrderOfArrival) {
  asio::io_context ioc;
  SharedBudget budget(10);
  ASSERT_TRUE(budget.tryTake(8));
  std::vector<std::string> log;
  const auto later = Clock::now() + 10s;
  asio::co_spawn(ioc, takeAndNote(budget, 5, later, "first", log), asio::detached);
  asio::co_spawn(ioc, takeAndNote(budget, 2, later, "second", log), asio::detached);
  ioc.poll();
  // The second would fit, but waits behind the first; so does anyone else.
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(budget.tryTake(1));
  budget.give(8);
  ioc.run_for(2s);
  EXPECT_EQ(log, (std::vector<std::string>{"first took", "second took"}));
  EXPECT_EQ(budget.used(), 7u);
}

TEST(SharedBudget, DeadlinesAndTakesLargerThanTheWhole) {
  asio::io_context ioc;
  SharedBudget budget(4);
  ASSERT_TRUE(budget.tryTake(3));
  std::vector<std::string> log;
  asio::co_spawn(ioc, takeAndNote(budget, 5, Clock::time_point::max(), "too large", log),
                 asio::detached);
  asio::co_spawn(ioc, takeAndNote(budget, 4, Clock::now() + 50ms, "impatient", log),
                 asio::detached);
  asio::co_spawn(ioc, takeAndNote(budget, 1, Clock::now() + 10s, "behind", log), asio::detached);
  ioc.run_for(2s);
  // The one behind the impatient one fits once that one leaves, with nothing given back.
  EXPECT_EQ(log,
            (std::vector<std::string>{"too large gave up", "impatient gave up", "behind took"}));
  EXPECT_EQ(budget.used(), 4u);
}

// A wait whose coroutine is destroyed with its context leaves nothing in line.
TEST(SharedBudget, AbandonedWaitLeavesTheLine) {
  SharedBudget budget(2);
  ASSERT_TRUE(budget.tryTake(2));
  {
    asio::io_context ioc;
    std::vector<std::string> log;
    asio::co_spawn(ioc, takeAndNote(budget, 1, Clock::time_point::max(), "gone", log),
                   asio::detached);
    ioc.poll();
  }
  budget.give(2);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_TRUE(budget.tryTake(2));
}

asio::awaitable<void> takeThenGive(SharedBudget& budget, std::atomic<int>& done) {
  const bool taken = co_await budget.take(3, Clock::now() + 20s);
  if (taken) {
    budget.give(3);
    ++done;
  }
}

// Waiters on two threads, each thread with a context of its own as the
// service runs them, and givers on two more; every take is granted in the end,
// and nothing is left taken.
TEST(SharedBudget, GivesFromOtherThreadsWakeWaiters) {
  constexpr int kWaiters = 200;
  asio::io_context contexts[2];
  SharedBudget budget(4);
  std::atomic<int> done{0};
  ASSERT_TRUE(budget.tryTake(4));
  for (int i = 0; i < kWaiters; ++i) {
    asio::co_spawn(contexts[i % 2], takeThenGive(budget, done), asio::detached);
  }
  std::vector<std::thread> threads;
  for (auto& ioc : contexts) threads.emplace_back([&ioc] { ioc.run_for(20s); });
  std::this_thread::sleep_for(20ms);
  std::thread givers[2] = {std::thread([&] { budget.give(2); }),
                           std::thread([&] { budget.give(2); })};
  for (auto& t : givers) t.join();
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, kWaiters);
  EXPECT_EQ(budget.used(), 0u);
}

// Room given back on another thread just as a taker finds none and joins the
// line must still wake it: the look and the place in line are one step.
TEST(SharedBudget, RoomGivenBackAsATakerJoinsTheLineWakesIt) {
  int gaveUp = 0;
  for (int run = 0; run < 3000; ++run) {
    SharedBudget budget(1);
    ASSERT_TRUE(budget.tryTake(1));
    asio::io_context ioc(1);
    std::atomic<bool> started{false};
    bool taken = false;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          started = true;
          taken = co_await budget.take(1, Clock::now() + 2s);
        },
        asio::detached);
    std::thread giver([&] {
      while (!started) std::this_thread::yield();
      // A varying delay, so the give lands at every point of the take.
      std::atomic<int> spin{0};
      while (spin.fetch_add(1, std::memory_order_relaxed) < run % 2000) {
      }
      budget.give(1);
    });
    ioc.run();
    giver.join();
    if (!taken) ++gaveUp;
  }
  EXPECT_EQ(gaveUp, 0);
}

}  // namespace
}  // namespace ferrypost
