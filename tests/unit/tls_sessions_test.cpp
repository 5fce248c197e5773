// The session cache's own rules: its bound, the sessions' lifetimes, single use under TLS 1.3.
#include "delivery/smtp/tls_sessions.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <string>

namespace ferrypost::smtp {
namespace {

constexpr std::time_t kNow = 1'700'000'000;

// A session as a server issues it: made at `made`, good for `lifetime` seconds.
SessionRef makeSession(int version, const std::string& id = "a session", std::time_t made = kNow,
                       long lifetime = 300) {
  SessionRef session(SSL_SESSION_new());
  SSL_SESSION_set_protocol_version(session.get(), version);
  // Without an id (or a ticket) a session cannot be resumed.
  SSL_SESSION_set1_id(session.get(), reinterpret_cast<const unsigned char*>(id.data()), id.size());
  SSL_SESSION_set_time(session.get(), made);
  SSL_SESSION_set_timeout(session.get(), lifetime);
  return session;
}

// Which session this is (the cache hands out copies): its id, "" for none.
std::string idOf(const SessionRef& session) {
  if (!session) return "";
  unsigned int length = 0;
  const unsigned char* id = SSL_SESSION_get_id(session.get(), &length);
  return std::string(reinterpret_cast<const char*>(id), length);
}

TEST(TlsSessionCache, OffersASessionWhileItLivesAndATls13OneOnce) {
  struct Case {
    const char* name;
    int version;
    std::time_t at;
    int offers;  // how many offers in a row find it
  };
  const Case cases[] = {
      {"TLS 1.2, fresh", TLS1_2_VERSION, kNow, 3},
      {"TLS 1.2, last second", TLS1_2_VERSION, kNow + 299, 3},
      {"TLS 1.2, expired", TLS1_2_VERSION, kNow + 300, 0},
      {"TLS 1.3, fresh", TLS1_3_VERSION, kNow, 1},
      {"TLS 1.3, expired", TLS1_3_VERSION, kNow + 300, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsSessions cache;
    cache.keep("465 name mx.example", makeSession(c.version).get(), kNow);
    for (int offer = 0; offer < 3; ++offer) {
      SessionRef offered = cache.offer("465 name mx.example", c.at);
      EXPECT_EQ(idOf(offered), offer < c.offers ? "a session" : "") << "offer " << offer;
    }
    // Neither an expired nor a used ticket is kept.
    EXPECT_EQ(cache.size(), c.offers > 1 ? 1u : 0u);
    EXPECT_EQ(cache.offer("465 name other.example", kNow), nullptr);
  }
}

TEST(TlsSessionCache, KeepsNothingThatCannotBeResumed) {
  TlsSessions cache;
  cache.keep("no id", makeSession(TLS1_2_VERSION, "").get(), kNow);
  cache.keep("expired", makeSession(TLS1_2_VERSION, "x", kNow - 300).get(), kNow);
  cache.keep("none", nullptr, kNow);
  EXPECT_EQ(cache.size(), 0u);
}

// Concurrent connections each need a ticket of their own: the newest ones are
// kept, each offered once, newest first; a TLS 1.2 session replaces them all.
TEST(TlsSessionCache, KeepsTheNewestTls13TicketsForConcurrentConnections) {
  TlsSessions cache;
  const size_t issued = TlsSessions::kTicketsPerServer + 2;
  for (size_t i = 0; i < issued; ++i) {
    cache.keep("s", makeSession(TLS1_3_VERSION, "t" + std::to_string(i)).get(), kNow);
  }
  for (size_t i = issued; i-- > issued - TlsSessions::kTicketsPerServer;) {
    EXPECT_EQ(idOf(cache.offer("s", kNow)), "t" + std::to_string(i));
  }
  EXPECT_EQ(cache.offer("s", kNow), nullptr);

  cache.keep("s", makeSession(TLS1_3_VERSION, "ticket").get(), kNow);
  cache.keep("s", makeSession(TLS1_2_VERSION, "id").get(), kNow);
  EXPECT_EQ(idOf(cache.offer("s", kNow)), "id");
  EXPECT_EQ(idOf(cache.offer("s", kNow)), "id");

  // Tickets count in all: past the bound the server stored longest ago goes.
  TlsSessions many;
  const size_t servers = TlsSessions::kMaxSessions / TlsSessions::kTicketsPerServer + 1;
  for (size_t server = 0; server < servers; ++server) {
    for (size_t i = 0; i < TlsSessions::kTicketsPerServer; ++i) {
      many.keep(std::to_string(server), makeSession(TLS1_3_VERSION).get(), kNow);
    }
  }
  EXPECT_EQ(many.size(), servers - 1);
  EXPECT_EQ(many.offer("0", kNow), nullptr);
  EXPECT_NE(many.offer(std::to_string(servers - 1), kNow), nullptr);
}

// The newest session replaces a server's older one, and the server stored
// longest ago makes room.
TEST(TlsSessionCache, ForgetsTheServerStoredLongestAgo) {
  TlsSessions cache(3);
  for (const char* server : {"a", "b", "c"}) {
    cache.keep(server, makeSession(TLS1_2_VERSION, server).get(), kNow);
  }
  cache.keep("a", makeSession(TLS1_2_VERSION, "a, newer").get(), kNow);  // a is the last stored
  cache.keep("d", makeSession(TLS1_2_VERSION, "d").get(), kNow);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(idOf(cache.offer("b", kNow)), "");
  EXPECT_EQ(idOf(cache.offer("a", kNow)), "a, newer");
  for (const char* server : {"c", "d"}) EXPECT_EQ(idOf(cache.offer(server, kNow)), server);

  cache.forget("c");
  EXPECT_EQ(idOf(cache.offer("c", kNow)), "");
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
}  // namespace ferrypost::smtp
