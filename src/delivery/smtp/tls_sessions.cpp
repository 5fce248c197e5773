// The per-server cache of client TLS sessions: bound, lifetimes, single use, copies of its own.
#include "delivery/smtp/tls_sessions.h"

namespace ferrypost::smtp {

namespace {

bool usable(const SSL_SESSION* session, std::time_t now) {
  const long expires = SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session);
  return SSL_SESSION_is_resumable(session) == 1 && now < expires;
}

}  // namespace

TlsSessions::TlsSessions(size_t capacity) : capacity_(capacity) {}

SessionRef TlsSessions::offer(const std::string& server, std::time_t now) {
  SessionRef kept;  // this call's reference
  bool once = false;
  {
    std::lock_guard lock(mutex_);
    auto at = entries_.find(server);
    if (at == entries_.end()) return nullptr;
    SSL_SESSION* session = at->second.session.get();
    once = SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION;
    if (once || !usable(session, now)) {
      kept = std::move(at->second.session);
      erase(at);
    } else {
      SSL_SESSION_up_ref(session);
      kept.reset(session);
    }
  }
  if (!usable(kept.get(), now)) return nullptr;
  // A TLS 1.3 ticket has left the cache and is the connection's alone; the
  // copy of any other is made outside the lock.
  return once ? std::move(kept) : SessionRef(SSL_SESSION_dup(kept.get()));
}

void TlsSessions::keep(const std::string& server, const SSL_SESSION* session, std::time_t now) {
  if (capacity_ == 0 || session == nullptr || !usable(session, now)) return;
  SessionRef copy(SSL_SESSION_dup(session));
  if (!copy) return;
  SessionRef replaced;  // released once the lock is
  std::lock_guard lock(mutex_);
  if (auto found = entries_.find(server); found != entries_.end()) {
    replaced = std::move(found->second.session);
    found->second.session = std::move(copy);
    ages_.splice(ages_.end(), ages_, found->second.age);
    return;
  }
  if (entries_.size() >= capacity_) {
    auto oldest = entries_.find(ages_.front());
    replaced = std::move(oldest->second.session);
    erase(oldest);
  }
  ages_.push_back(server);
  entries_.emplace(server, Entry{std::move(copy), std::prev(ages_.end())});
}

void TlsSessions::forget(const std::string& server) {
  SessionRef dropped;  // released once the lock is
  std::lock_guard lock(mutex_);
  if (auto found = entries_.find(server); found != entries_.end()) {
    dropped = std::move(found->second.session);
    erase(found);
  }
}

void TlsSessions::clear() {
  std::unordered_map<std::string, Entry> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(entries_);
  ages_.clear();
}

size_t TlsSessions::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void TlsSessions::erase(std::unordered_map<std::string, Entry>::iterator at) {
  ages_.erase(at->second.age);
  entries_.erase(at);
}

// Never destroyed: a thread still ending at exit may yet store a session, and
// the sessions need OpenSSL, which may already be cleaned up by then.
TlsSessions& clientTlsSessions() {
  static auto* const sessions = new TlsSessions;
  return *sessions;
}

}  // namespace ferrypost::smtp
