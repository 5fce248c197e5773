// The idle sessions of one I/O context: taken, given back, aged out, ended at a stop.
#include "delivery/smtp/session_pool.h"
#include "base/awaitable_tuple.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "delivery/smtp/client.h"

// GCC 12 takes the coroutine frame's own operator delete for a mismatch with
// its operator new (a false positive that comes and goes with inlining).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ferrypost::smtp {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// Fetched once: the implicit fetch of EVP_sha256() looks the digest up under a
// lock on every delivery.
const EVP_MD* sha256() {
  static EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return digest;
}

}  // namespace

std::optional<PoolKey> poolKey(const SmtpServer& server, const ClientOptions& options) {
  PoolKey key{.host = server.host,
              .port = server.port,
              .implicitTls = options.implicitTls,
              .user = server.user,
              .helloName = options.helloName,
              .nameServers = options.nameServers,
              .sendBufferSize = options.sendBufferSize};
  unsigned size = 0;
  if (EVP_Digest(server.password.data(), server.password.size(), key.passwordDigest.data(), &size,
                 sha256(), nullptr) != 1 ||
      size != key.passwordDigest.size()) {
    return std::nullopt;
  }
  return key;
}

SessionPool::SessionPool(asio::execution_context& context)
    : asio::execution_context::service(context) {}

SessionPool::~SessionPool() = default;

SessionPool& SessionPool::of(const asio::any_io_executor& executor) {
  return asio::use_service<SessionPool>(asio::query(executor, asio::execution::context));
}

// The context is going away: nothing runs any more, so the sessions and
// timers go without a word.
void SessionPool::shutdown() {
  ended_ = true;
  idle_.clear();
  sweeper_.reset();
  allGone_.reset();
}

std::unique_ptr<Session> SessionPool::take(const PoolKey& key) {
  const auto now = Clock::now();
  for (auto it = idle_.end(); it != idle_.begin();) {
    --it;
    if (!(it->key == key)) continue;
    Idle idle = std::move(*it);
    it = idle_.erase(it);
    // A server that spoke or closed while the session was idle (a 421 before
    // its own time-out, say) has ended it: no QUIT follows that.
    if (!idle.session->conn.expectSilence()) {
      idle.session->conn.close();
      continue;
    }
    if (idle.expiry <= now) {
      farewell(std::move(idle.session), idle.quitWithin);
      continue;
    }
    idle.session->reused = true;
    return std::move(idle.session);
  }
  return nullptr;
}

std::unique_ptr<Session> SessionPool::giveBack(const PoolKey& key, std::unique_ptr<Session> session,
                                               const PoolLimits& limits) {
  if (session->state != SessionState::Ready || !session->conn.expectSilence()) {
    // Out of step: a QUIT could be taken for part of something else.
    session->conn.close();
    return nullptr;
  }
  if (ended_ || limits.idle == 0 || session->transactions >= limits.transactions) {
    return session;
  }
  const asio::any_io_executor executor = session->executor;
  idle_.push_back(Idle{key, std::move(session), Clock::now() + limits.idleFor, limits.quitWithin});
  // One bound for the whole context covers each server too: the oldest goes.
  while (idle_.size() > limits.idle) {
    Idle oldest = std::move(idle_.front());
    idle_.pop_front();
    farewell(std::move(oldest.session), oldest.quitWithin);
  }
  armSweep(executor);
  return nullptr;
}

void SessionPool::farewell(std::unique_ptr<Session> session, Clock::duration within) {
  if (!ended_ && leaving_ >= kFarewellsPerThread) {
    session->conn.close();  // no transaction is open: nothing is lost without QUIT
    return;
  }
  ++leaving_;
  const asio::any_io_executor executor = session->executor;
  auto goodbye = [](std::unique_ptr<Session> session,
                    Clock::duration within) -> asio::awaitable<void> {
    session->conn.setDeadline(Clock::now() + within);
    // Sends nothing when the server has spoken or the connection is broken.
    co_await session->conn.command("QUIT");
    session->conn.close();
  };
  // Counted down on every ending, a thrown one too; a context destroyed first
  // destroys the coroutine without running this.
  asio::co_spawn(executor, goodbye(std::move(session), within), [this](std::exception_ptr) {
    if (--leaving_ == 0 && allGone_) allGone_->cancel();
  });
}

void SessionPool::armSweep(const asio::any_io_executor& executor) {
  if (idle_.empty()) {
    if (sweeper_) sweeper_->cancel();
    sweepArmed_ = false;
    return;
  }
  auto earliest = std::min_element(idle_.begin(), idle_.end(), [](const Idle& a, const Idle& b) {
                    return a.expiry < b.expiry;
                  })->expiry;
  if (sweepArmed_ && sweepAt_ <= earliest) return;
  if (!sweeper_) sweeper_ = std::make_unique<asio::steady_timer>(executor);
  sweepAt_ = earliest;
  sweepArmed_ = true;
  sweeper_->expires_at(earliest);
  sweeper_->async_wait([this](const error_code& ec) {
    if (ec) return;  // moved or cancelled: a newer wait stands, or none is needed
    sweepArmed_ = false;
    sweep();
  });
}

// Ends what is idle past its time, and what its server ended meanwhile.
void SessionPool::sweep() {
  if (idle_.empty()) return;
  const asio::any_io_executor executor = idle_.front().session->executor;
  const auto now = Clock::now();
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (!it->session->conn.expectSilence()) {
      it->session->conn.close();
      it = idle_.erase(it);
    } else if (it->expiry <= now) {
      farewell(std::move(it->session), it->quitWithin);
      it = idle_.erase(it);
    } else {
      ++it;
    }
  }
  armSweep(executor);
}

asio::awaitable<void> SessionPool::endAll() {
  ended_ = true;
  if (sweeper_) sweeper_->cancel();
  sweepArmed_ = false;
  while (!idle_.empty()) {
    Idle idle = std::move(idle_.front());
    idle_.pop_front();
    farewell(std::move(idle.session), idle.quitWithin);
  }
  if (!allGone_) {
    // Never moved, only cancelled: a move would wake any other waiter too.
    auto executor = co_await asio::this_coro::executor;
    allGone_ = std::make_unique<asio::steady_timer>(executor, Clock::time_point::max());
  }
  while (leaving_ > 0) co_await allGone_->async_wait(kTuple);
}

asio::awaitable<void> endIdleSessions() {
  auto executor = co_await asio::this_coro::executor;
  co_await SessionPool::of(executor).endAll();
}

}  // namespace ferrypost::smtp
