#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <thread>

#include "delivery_run.h"
#include "dns_peer.h"
#include "result_text.h"
#include "smtp_peer.h"

namespace ferrypost {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::DeliverySetup;
using testing::DnsPeer;
using testing::DnsScript;
using testing::PeerScript;
using testing::SmtpPeer;

Message sampleMessage() {
  Message message;
  message.setHeader("From", {"a@example.com"});
  message.setHeader("To", {"b@example.com"});
  message.setBody("text/html", "hello");
  return message;
}

DeliverySetup settingsFor(const SmtpPeer& peer, const DnsPeer& dns, std::string host) {
  DeliverySetup s;
  s.server.host = std::move(host);
  s.server.port = peer.port();
  s.options.timeLimit = 3s;
  s.options.nameServers = dns.server();
  return s;
}

Result<> deliver(const DeliverySetup& setup) {
  return testing::runDelivery(sampleMessage(), setup);
}

DnsScript silentServer() {
  DnsScript script;
  script.silent = true;
  return script;
}

DnsScript answering(std::map<std::string, std::vector<std::string>> addresses) {
  DnsScript script;
  script.addresses = std::move(addresses);
  return script;
}

std::string dialError(const std::string& host, const SmtpPeer& peer, const std::string& cause) {
  return "dial tcp " + host + ":" + std::to_string(peer.port()) + ": " + cause;
}

TEST(NameLookup, LiteralsAndHostsFileAskNoServer) {
  SmtpPeer peer({PeerScript{}});
  DnsPeer dns(silentServer());
  for (const char* host : {"127.0.0.1", "[127.0.0.1]", "127.1", "localhost"}) {
    EXPECT_EQ(errorText(deliver(settingsFor(peer, dns, host))), "") << host;
  }
  EXPECT_EQ(dns.questions(), std::vector<std::string>{});
}

TEST(NameLookup, ThroughNameServer) {
  SmtpPeer peer({PeerScript{}});
  DnsScript zone = answering(
      {{"relay.example", {"127.0.0.1"}}, {"several.example", {"::1", "127.0.0.2", "127.0.0.1"}}});
  zone.failing = {"broken.example"};
  DnsPeer dns(zone);
  struct Case {
    std::string host;
    std::string error;  // empty: delivered
  };
  const std::string withNul("127.0.0.1\0x", 11);
  const Case cases[] = {
      {"relay.example", ""},
      // The name ends nowhere before its last byte, so no prefix of it is dialled.
      {withNul, dialError(withNul, peer, "lookup " + withNul + ": Host not found (authoritative)")},
      // Nothing listens on the first two: each refuses and the next is tried.
      {"several.example", ""},
      {"nowhere.example", dialError("nowhere.example", peer,
                                    "lookup nowhere.example: Host not found (authoritative)")},
      {"broken.example",
       dialError("broken.example", peer,
                 "lookup broken.example: Host not found (non-authoritative), try again later")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorText(deliver(settingsFor(peer, dns, c.host))), c.error) << c.host;
  }
  EXPECT_EQ(peer.transcripts().size(), 2u);
  for (const std::string& question : dns.questions()) {
    EXPECT_EQ(question.find("127.0.0.1"), std::string::npos)
        << "the name with a NUL is not asked for";
  }
}

TEST(NameLookup, TruncatedAnswerAskedAgainOverTcp) {
  SmtpPeer peer({PeerScript{}});
  DnsScript zone = answering({{"relay.example", {"127.0.0.1"}}});
  zone.truncated = true;
  DnsPeer dns(zone);
  EXPECT_EQ(errorText(deliver(settingsFor(peer, dns, "relay.example"))), "");
  // Each question twice: over UDP, then over TCP.
  EXPECT_EQ(dns.questions().size(), 4u);
}

TEST(NameLookup, Ipv6Records) {
  std::unique_ptr<SmtpPeer> peer;
  try {
    peer = std::make_unique<SmtpPeer>(std::vector<PeerScript>{PeerScript{}}, "server", "::1");
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  DnsPeer dns(answering({{"six.example", {"::1"}}}));
  EXPECT_EQ(errorText(deliver(settingsFor(*peer, dns, "six.example"))), "");
}

// A name server that never answers holds up only the deliveries that need it:
// others in the same io_context, to an address, go through meanwhile.
TEST(NameLookup, SilentServerHoldsOnlyItsOwnDelivery) {
  SmtpPeer peer({PeerScript{}});
  DnsPeer dns(silentServer());
  constexpr auto kLimit = 1s;
  constexpr int kHostile = 3;
  constexpr int kPlain = 24;

  struct Run {
    std::string host;
    Clock::duration startAfter;
    Result<> outcome;
    Clock::duration took{};
    bool done = false;
  };
  std::vector<Run> runs;
  for (int i = 0; i < kHostile; ++i) runs.push_back({"silent.example", i * 400ms, {}});
  for (int i = 0; i < kPlain; ++i) runs.push_back({"127.0.0.1", i * 50ms, {}});

  const Message message = sampleMessage();
  asio::io_context ioc;
  for (Run& run : runs) {
    auto strand = asio::make_strand(ioc);
    asio::co_spawn(
        strand,
        [&, strand]() -> asio::awaitable<void> {
          asio::steady_timer pause(strand, run.startAfter);
          co_await pause.async_wait(asio::use_awaitable);
          DeliverySetup settings = settingsFor(peer, dns, run.host);
          settings.options.timeLimit = kLimit;
          const auto start = Clock::now();
          run.outcome = co_await deliverMessage(message, settings.server, settings.options);
          run.took = Clock::now() - start;
          run.done = true;
        },
        testing::rethrow);
  }
  std::thread second([&] { ioc.run(); });
  ioc.run();
  second.join();

  for (const Run& run : runs) {
    SCOPED_TRACE(run.host);
    ASSERT_TRUE(run.done);
    if (run.host == "127.0.0.1") {
      EXPECT_EQ(errorText(run.outcome), "");
      continue;
    }
    EXPECT_EQ(errorText(run.outcome), dialError(run.host, peer, "i/o timeout"));
    EXPECT_GE(run.took, kLimit);
    EXPECT_LT(run.took, kLimit + 2s);
  }
  EXPECT_EQ(peer.transcripts().size(), static_cast<size_t>(kPlain));
  EXPECT_FALSE(dns.questions().empty());
}

}  // namespace
}  // namespace ferrypost
