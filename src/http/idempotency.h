// Idempotency keys: which request holds a key, who waits for it, and the replies kept for repeats.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/exchange.h"

namespace ferrypost {

// What a key promises: the same body as the first request that brought it.
using BodyDigest = std::array<unsigned char, 32>;

// SHA-256 of a body, fed as its pieces arrive.
class BodyHasher {
 public:
  BodyHasher();
  ~BodyHasher();
  BodyHasher(const BodyHasher&) = delete;
  BodyHasher& operator=(const BodyHasher&) = delete;

  void add(std::string_view bytes);
  // Once, after the last piece.
  BodyDigest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// A reply as the first request with a key sent it.
struct KeptReply {
  ReplyStatus status;
  std::string body;
};

// What an IdempotencyTable holds at most, and how long.
struct IdempotencyBounds {
  std::size_t keys = 10'000;
  std::uint64_t replyBytes = std::uint64_t{64} << 20;
  std::chrono::steady_clock::duration kept = std::chrono::hours(24);
};

// A bounded table of keys shared by the connections on every thread. A key
// is running while one request holds it, then done with its reply kept. Done
// keys go, oldest first, when the table holds more keys or reply bytes than
// its bounds, and expire a while after they finished; running keys stay
// until their holder ends. Lost on restart.
class IdempotencyTable {
 public:
  using Clock = std::chrono::steady_clock;

 private:
  struct Entry;
  struct Waiter;

 public:
  // A running key, held by the request that runs it. Destroyed without
  // keep(), it frees the key: the first waiter, if any, takes it over.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    ~Hold() { release(); }
    explicit operator bool() const { return entry_ != nullptr; }

    // The key is done: its waiters and its repeats get this reply.
    void keep(ReplyStatus status, std::string body);
    void release();

   private:
    friend class IdempotencyTable;
    Hold(IdempotencyTable& table, std::shared_ptr<Entry> entry)
        : table_(&table), entry_(std::move(entry)) {}
    IdempotencyTable* table_ = nullptr;
    std::shared_ptr<Entry> entry_;
  };

  struct Outcome {
    Claim claim = Claim::Proceed;
    Hold hold;                               // with Proceed
    std::shared_ptr<const KeptReply> reply;  // with Answered
  };

  explicit IdempotencyTable(IdempotencyBounds bounds = {},
                            std::function<Clock::time_point()> now = Clock::now)
      : bounds_(bounds), now_(std::move(now)) {}
  IdempotencyTable(const IdempotencyTable&) = delete;
  IdempotencyTable& operator=(const IdempotencyTable&) = delete;

  // A request with `key` and a body of `digest`: Proceed with the key held,
  // Answered with the first one's reply, Conflict for another body, or Busy
  // when the first did not end by `deadline` or the table is full of running
  // keys. Waits on the caller's executor.
  boost::asio::awaitable<Outcome> claim(std::string key, BodyDigest digest,
                                        Clock::time_point deadline);

  std::size_t size() const;

 private:
  void finish(const std::shared_ptr<Entry>& entry, std::shared_ptr<const KeptReply> reply);
  void forget(const std::shared_ptr<Entry>& entry);
  // With the mutex held.
  void dropExpired(Clock::time_point now);
  void dropDone(std::shared_ptr<Entry> entry);

  const IdempotencyBounds bounds_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
  // Done entries in the order they finished: the front goes first.
  std::list<std::shared_ptr<Entry>> done_;
  std::uint64_t replyBytes_ = 0;
};

}  // namespace ferrypost
