// Client TLS sessions kept per server, so that the next connection there resumes them.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <ctime>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace ferrypost::smtp {

// One reference to an OpenSSL session.
struct SessionRelease {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using SessionRef = std::unique_ptr<SSL_SESSION, SessionRelease>;

// The sessions of the servers last connected to, the server stored longest ago
// forgotten first: under TLS 1.2 the newest one, under TLS 1.3 the newest
// tickets (a server issues one or more on each connection, and each is good for
// one connection, so that concurrent connections resume too). A session leaves
// when its own lifetime ends. Keys name a server as its certificate was verified (see
// Connection::startTls); the cache never looks inside them.
//
// The cache holds copies that no connection touches: OpenSSL marks a
// connection's session as not resumable when the connection ends without a
// close_notify (SMTP clients seldom send one, and TLS 1.1 dropped the rule), and
// a copy shared with connections on other threads would be written under them.
//
// One cache serves every I/O thread: deliveries to one server land on any of
// them, and per-thread caches would miss on all threads but one and keep a
// copy each. The mutex guards the map alone, never a handshake.
class TlsSessions {
 public:
  static constexpr size_t kDefaultCapacity = 1000;  // servers
  static constexpr size_t kTicketsPerServer = 32;
  static constexpr size_t kMaxSessions = 4096;  // in all: a few KiB each

  explicit TlsSessions(size_t capacity = kDefaultCapacity);
  TlsSessions(const TlsSessions&) = delete;
  TlsSessions& operator=(const TlsSessions&) = delete;

  // The session to offer to this server, if a live one is kept: a copy of its
  // own. A TLS 1.3 ticket is handed out once (servers may take each only
  // once): it leaves here, and the tickets the server sends on the new
  // connection take its place.
  SessionRef offer(const std::string& server, std::time_t now = std::time(nullptr));
  // Keeps a copy of this for the server: a TLS 1.3 ticket beside the newest
  // others, any other session in place of those before it; unless it cannot
  // be resumed or has expired.
  void keep(const std::string& server, const SSL_SESSION* session,
            std::time_t now = std::time(nullptr));
  void forget(const std::string& server);
  void clear();
  size_t size() const;

 private:
  struct Entry {
    std::deque<SessionRef> sessions;  // the newest last
    std::list<std::string>::iterator age;
  };

  void erase(std::unordered_map<std::string, Entry>::iterator at);
  void eraseOldest(std::vector<SessionRef>& dropped);

  const size_t capacity_;
  size_t sessions_ = 0;  // in all entries
  mutable std::mutex mutex_;
  std::list<std::string> ages_;  // the server stored longest ago first
  std::unordered_map<std::string, Entry> entries_;
};

// The cache behind clientTlsContext(): one per process.
TlsSessions& clientTlsSessions();

}  // namespace ferrypost::smtp
