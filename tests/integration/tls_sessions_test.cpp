// TLS session resumption against a real TLS server on loopback: what is kept, for whom, and when.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "delivery/smtp/connection.h"
#include "delivery/smtp/tls_sessions.h"
#include "delivery_run.h"
#include "peer_certificates.h"
#include "smtp_peer.h"

namespace ferrypost {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using smtp::clientTlsSessions;
using smtp::Connection;
using testing::PeerScript;
using testing::SmtpPeer;

// TLS from the first byte, as on port 465.
PeerScript implicitTls() {
  PeerScript script;
  script.implicitTls = true;
  return script;
}

// A peer whose TLS goes no higher than `version`.
std::unique_ptr<SmtpPeer> peerUpTo(int version, const std::string& cert = "server") {
  auto peer = std::make_unique<SmtpPeer>(std::vector<PeerScript>{implicitTls()}, cert);
  SSL_CTX_set_max_proto_version(peer->tlsContext().native_handle(), version);
  return peer;
}

// How one connection's handshake went: "" or the failure, and whether it resumed.
struct Handshake {
  std::string error;
  bool resumed = false;
};

// Connects and handshakes; with `greet`, also reads the greeting, which brings
// a TLS 1.3 server's tickets along.
asio::awaitable<Handshake> open(Connection& conn, const std::string& host, unsigned short port,
                                bool greet = true) {
  SmtpServer server;
  server.host = host;
  server.port = port;
  auto address = smtp::parseServerAddress(server);
  if (!address) co_return Handshake{address.error().text};
  const auto deadline = Connection::Clock::now() + 5s;
  auto connected = co_await conn.connect(*address, deadline);
  if (!connected) co_return Handshake{connected.error().text};
  conn.setDeadline(deadline);
  auto secured = co_await conn.startTls(*address);
  if (!secured) co_return Handshake{secured.error().text};
  if (greet) {
    auto greeting = co_await conn.readReply();
    if (!greeting) co_return Handshake{greeting.error().text};
  }
  co_return Handshake{"", conn.resumed()};
}

// Runs one connection to the end on an io_context of its own.
Handshake connectOnce(const std::string& host, unsigned short port) {
  asio::io_context ioc;
  Handshake outcome{"the connection never finished"};
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        Connection conn(co_await asio::this_coro::executor);
        outcome = co_await open(conn, host, port);
      },
      testing::rethrow);
  ioc.run();
  return outcome;
}

class TlsSessions : public ::testing::Test {
 protected:
  void SetUp() override { clientTlsSessions().clear(); }
};

TEST_F(TlsSessions, TheNextConnectionToTheServerResumes) {
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
    clientTlsSessions().clear();
    auto peer = peerUpTo(version);
    // The third shows a TLS 1.3 ticket replaced by the one the resumed
    // connection brought, and a TLS 1.2 session offered again.
    for (bool resumes : {false, true, true}) {
      Handshake outcome = connectOnce("127.0.0.1", peer->port());
      ASSERT_EQ(outcome.error, "");
      EXPECT_EQ(outcome.resumed, resumes);
    }
  }
}

// Connections at once after one full handshake, whose server issued two
// tickets (OpenSSL's default): each TLS 1.3 ticket goes to one connection
// alone, a TLS 1.2 session to every one.
TEST_F(TlsSessions, ATls13TicketIsOfferedOnce) {
  struct Case {
    int version;
    bool thirdResumes;
  };
  for (const Case& c : {Case{TLS1_3_VERSION, false}, Case{TLS1_2_VERSION, true}}) {
    SCOPED_TRACE(c.version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
    clientTlsSessions().clear();
    auto peer = peerUpTo(c.version);
    ASSERT_EQ(connectOnce("127.0.0.1", peer->port()).error, "");
    asio::io_context ioc;
    std::vector<Handshake> handshakes(3, Handshake{"never finished"});
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto executor = co_await asio::this_coro::executor;
          Connection a(executor);
          Connection b(executor);
          Connection d(executor);
          // No greeting read: their own new tickets stay unread.
          handshakes[0] = co_await open(a, "127.0.0.1", peer->port(), false);
          handshakes[1] = co_await open(b, "127.0.0.1", peer->port(), false);
          handshakes[2] = co_await open(d, "127.0.0.1", peer->port(), false);
        },
        testing::rethrow);
    ioc.run();
    for (const Handshake& h : handshakes) ASSERT_EQ(h.error, "");
    EXPECT_TRUE(handshakes[0].resumed);
    EXPECT_TRUE(handshakes[1].resumed);
    EXPECT_EQ(handshakes[2].resumed, c.thirdResumes);
  }
}

// One server, reached by a name and by its address: each is verified on its
// own, so neither resumes what the other's handshake made.
TEST_F(TlsSessions, AnotherNameForTheSameServerGetsNoSession) {
  SmtpPeer peer({implicitTls()});
  struct Step {
    const char* host;
    bool resumes;
  };
  for (const Step& step : {Step{"localhost", false}, Step{"127.0.0.1", false},
                           Step{"localhost", true}, Step{"127.0.0.1", true}}) {
    SCOPED_TRACE(step.host);
    Handshake outcome = connectOnce(step.host, peer.port());
    ASSERT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.resumed, step.resumes);
  }
}

TEST_F(TlsSessions, AHandshakeThatFailedVerificationLeavesNoSession) {
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
    auto peer = peerUpTo(version, "wrong");
    for (int attempt = 0; attempt < 2; ++attempt) {
      Handshake outcome = connectOnce("127.0.0.1", peer->port());
      EXPECT_NE(outcome.error.find("certificate verify failed"), std::string::npos)
          << outcome.error;
    }
    EXPECT_EQ(clientTlsSessions().size(), 0u);
  }
}

// A server that stops resuming and now shows a certificate for another name:
// the handshake that offered the kept session fails, and the session goes.
TEST_F(TlsSessions, AFailedHandshakeDropsTheSessionItOffered) {
  auto peer = peerUpTo(TLS1_2_VERSION);
  ASSERT_EQ(connectOnce("127.0.0.1", peer->port()).error, "");
  ASSERT_EQ(clientTlsSessions().size(), 1u);

  auto& server = peer->tlsContext();
  const std::string& folder = SmtpPeer::certificateFolder();
  server.use_certificate_chain_file(folder + "/wrong.pem");
  server.use_private_key_file(folder + "/wrong.key", asio::ssl::context::pem);
  SSL_CTX_set_options(server.native_handle(), SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(server.native_handle(), SSL_SESS_CACHE_OFF);

  Handshake outcome = connectOnce("127.0.0.1", peer->port());
  EXPECT_NE(outcome.error.find("certificate verify failed"), std::string::npos) << outcome.error;
  EXPECT_EQ(clientTlsSessions().size(), 0u);
}

// Threads connecting at once to servers of both versions, by two names each,
// share one cache (the thread sanitizer watches it).
TEST_F(TlsSessions, ThreadsShareTheCache) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  auto tls13 = peerUpTo(TLS1_3_VERSION);
  auto tls12 = peerUpTo(TLS1_2_VERSION);
  std::atomic<int> failed{0};
  std::atomic<int> resumed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        for (SmtpPeer* peer : {tls13.get(), tls12.get()}) {
          for (const char* host : {"localhost", "127.0.0.1"}) {
            Handshake outcome = connectOnce(host, peer->port());
            if (!outcome.error.empty()) ++failed;
            if (outcome.resumed) ++resumed;
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed, 0);
  // How many depends on the race for each TLS 1.3 ticket.
  EXPECT_GT(resumed, 0);
  EXPECT_EQ(clientTlsSessions().size(), 4u);
}

}  // namespace
}  // namespace ferrypost
