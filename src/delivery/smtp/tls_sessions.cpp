// The per-server cache of client TLS sessions: bound, lifetimes, single use, copies of its own.
#include "delivery/smtp/tls_sessions.h"

#include <vector>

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
  std::vector<SessionRef> dropped;  // released once the lock is
  {
    std::lock_guard lock(mutex_);
    auto at = entries_.find(server);
    if (at == entries_.end()) return nullptr;
    auto& sessions = at->second.sessions;
    while (!sessions.empty() && !usable(sessions.back().get(), now)) {
      dropped.push_back(std::move(sessions.back()));
      sessions.pop_back();
      --sessions_;
    }
    if (!sessions.empty()) {
      SSL_SESSION* session = sessions.back().get();
      once = SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION;
      if (once) {
        kept = std::move(sessions.back());
        sessions.pop_back();
        --sessions_;
      } else {
        SSL_SESSION_up_ref(session);
        kept.reset(session);
      }
    }
    if (sessions.empty()) erase(at);
  }
  if (!kept) return nullptr;
  // A TLS 1.3 ticket has left the cache and is the connection's alone; the
  // copy of any other is made outside the lock.
  return once ? std::move(kept) : SessionRef(SSL_SESSION_dup(kept.get()));
}

void TlsSessions::keep(const std::string& server, const SSL_SESSION* session, std::time_t now) {
  if (capacity_ == 0 || session == nullptr || !usable(session, now)) return;
  SessionRef copy(SSL_SESSION_dup(session));
  if (!copy) return;
  const bool ticket = SSL_SESSION_get_protocol_version(copy.get()) >= TLS1_3_VERSION;
  std::vector<SessionRef> dropped;  // released once the lock is
  std::lock_guard lock(mutex_);
  auto found = entries_.find(server);
  if (found == entries_.end()) {
    if (entries_.size() >= capacity_) eraseOldest(dropped);
    ages_.push_back(server);
    found = entries_.emplace(server, Entry{{}, std::prev(ages_.end())}).first;
  } else {
    ages_.splice(ages_.end(), ages_, found->second.age);
  }
  auto& sessions = found->second.sessions;
  // A TLS 1.2 session is offered again and again: the newest alone serves.
  const size_t room = ticket ? kTicketsPerServer - 1 : 0;
  while (sessions.size() > room) {
    dropped.push_back(std::move(sessions.front()));
    sessions.pop_front();
    --sessions_;
  }
  sessions.push_back(std::move(copy));
  ++sessions_;
  while (sessions_ > kMaxSessions && ages_.front() != server) eraseOldest(dropped);
}

void TlsSessions::eraseOldest(std::vector<SessionRef>& dropped) {
  auto oldest = entries_.find(ages_.front());
  for (auto& session : oldest->second.sessions) dropped.push_back(std::move(session));
  erase(oldest);
}

void TlsSessions::forget(const std::string& server) {
  std::deque<SessionRef> dropped;  // released once the lock is
  std::lock_guard lock(mutex_);
  if (auto found = entries_.find(server); found != entries_.end()) {
    dropped.swap(found->second.sessions);
    erase(found);
  }
}

void TlsSessions::clear() {
  std::unordered_map<std::string, Entry> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(entries_);
  ages_.clear();
  sessions_ = 0;
}

size_t TlsSessions::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void TlsSessions::erase(std::unordered_map<std::string, Entry>::iterator at) {
  sessions_ -= at->second.sessions.size();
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
