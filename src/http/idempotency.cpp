// Idempotency keys: which request holds a key, who waits for it, and the replies kept for repeats.
#include "http/idempotency.h"

#include <openssl/evp.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "base/awaitable_tuple.h"

namespace ferrypost {

namespace asio = boost::asio;

struct BodyHasher::Context {
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> md{EVP_MD_CTX_new()};
  bool failed = false;
};

BodyHasher::BodyHasher() : context_(std::make_unique<Context>()) {
  context_->failed =
      !context_->md || EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr) != 1;
}

BodyHasher::~BodyHasher() = default;

void BodyHasher::add(std::string_view bytes) {
  if (context_->failed || bytes.empty()) return;
  context_->failed = EVP_DigestUpdate(context_->md.get(), bytes.data(), bytes.size()) != 1;
}

BodyDigest BodyHasher::finish() {
  BodyDigest digest{};
  unsigned size = 0;
  // Out of memory in OpenSSL: all such bodies share one digest, so a repeat is
  // taken as a conflict rather than a different body as the same.
  if (context_->failed || EVP_DigestFinal_ex(context_->md.get(), digest.data(), &size) != 1) {
    digest.fill(0xff);
  }
  context_->failed = true;
  return digest;
}

struct IdempotencyTable::Waiter {
  explicit Waiter(asio::any_io_executor executor) : executor(executor), timer(executor) {}
  asio::any_io_executor executor;
  asio::steady_timer timer;
  // Set by the holder's end, under the table's mutex.
  std::optional<Claim> outcome;
  std::shared_ptr<const KeptReply> reply;
};

struct IdempotencyTable::Entry {
  Entry(std::string key, const BodyDigest& digest) : key(std::move(key)), digest(digest) {}
  const std::string key;
  const BodyDigest digest;
  bool done = false;
  std::shared_ptr<const KeptReply> reply;
  Clock::time_point finished;
  std::list<std::shared_ptr<Entry>>::iterator doneAt;
  std::deque<std::shared_ptr<Waiter>> waiting;
};

IdempotencyTable::Hold::Hold(Hold&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), entry_(std::move(other.entry_)) {}

IdempotencyTable::Hold& IdempotencyTable::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::exchange(other.table_, nullptr);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void IdempotencyTable::Hold::keep(ReplyStatus status, std::string body) {
  if (!entry_) return;
  table_->finish(std::exchange(entry_, nullptr),
                 std::make_shared<const KeptReply>(KeptReply{status, std::move(body)}));
}

void IdempotencyTable::Hold::release() {
  if (entry_) table_->forget(std::exchange(entry_, nullptr));
}

namespace {

// The woken run on their own executors; the timer is touched only there.
template <class Waiters>
void wake(const Waiters& waiters) {
  for (const auto& waiter : waiters) {
    asio::post(waiter->executor, [waiter] { waiter->timer.cancel(); });
  }
}

}  // namespace

// Arguments by value: a coroutine keeps references, not what they point to.
asio::awaitable<IdempotencyTable::Outcome> IdempotencyTable::claim(std::string key,
                                                                   BodyDigest digest,
                                                                   Clock::time_point deadline) {
  const auto executor = co_await asio::this_coro::executor;
  const auto now = now_();
  Outcome outcome;
  std::shared_ptr<Entry> entry;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    dropExpired(now);
    if (auto found = entries_.find(key); found != entries_.end()) {
      entry = found->second;
      if (entry->digest != digest) {
        outcome.claim = Claim::Conflict;
      } else if (entry->done) {
        outcome.claim = Claim::Answered;
        outcome.reply = entry->reply;
      } else {
        waiter = std::make_shared<Waiter>(executor);
        waiter->timer.expires_at(deadline);
        entry->waiting.push_back(waiter);
      }
    } else {
      while (entries_.size() >= bounds_.keys && !done_.empty()) dropDone(done_.front());
      if (entries_.size() >= bounds_.keys) {
        // Every key runs: none may be forgotten before its outcome is known.
        outcome.claim = Claim::Busy;
      } else {
        entry = std::make_shared<Entry>(key, digest);
        entries_.emplace(std::move(key), entry);
        outcome.hold = Hold(*this, entry);
      }
    }
  }
  if (!waiter) co_return outcome;

  co_await waiter->timer.async_wait(kTuple);
  std::lock_guard lock(mutex_);
  if (!waiter->outcome) {
    entry->waiting.erase(std::find(entry->waiting.begin(), entry->waiting.end(), waiter));
    outcome.claim = Claim::Busy;
  } else if (*waiter->outcome == Claim::Proceed) {
    outcome.hold = Hold(*this, entry);
  } else {
    outcome.claim = Claim::Answered;
    outcome.reply = waiter->reply;
  }
  co_return outcome;
}

std::size_t IdempotencyTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void IdempotencyTable::finish(const std::shared_ptr<Entry>& entry,
                              std::shared_ptr<const KeptReply> reply) {
  const auto now = now_();
  std::deque<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(entry->waiting);
    for (auto& waiter : woken) {
      waiter->outcome = Claim::Answered;
      waiter->reply = reply;
    }
    entry->done = true;
    entry->finished = now;
    replyBytes_ += reply->body.size();
    entry->reply = std::move(reply);
    entry->doneAt = done_.insert(done_.end(), entry);
    dropExpired(now);
    while ((entries_.size() > bounds_.keys || replyBytes_ > bounds_.replyBytes) && !done_.empty()) {
      dropDone(done_.front());
    }
  }
  wake(woken);
}

void IdempotencyTable::forget(const std::shared_ptr<Entry>& entry) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (entry->waiting.empty()) {
      entries_.erase(entry->key);
    } else {
      // The key stays running: the next in line runs the request in its place.
      next = std::move(entry->waiting.front());
      entry->waiting.pop_front();
      next->outcome = Claim::Proceed;
    }
  }
  if (next) wake(std::array{next});
}

void IdempotencyTable::dropExpired(Clock::time_point now) {
  while (!done_.empty() && now - done_.front()->finished >= bounds_.kept) dropDone(done_.front());
}

void IdempotencyTable::dropDone(std::shared_ptr<Entry> entry) {
  done_.erase(entry->doneAt);
  replyBytes_ -= entry->reply->body.size();
  entries_.erase(entry->key);
}

}  // namespace ferrypost
