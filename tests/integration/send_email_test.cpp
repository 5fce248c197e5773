// sendEmail against scriptable servers: the answer before the goodbye, and the
// operator's fallback servers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>

#include "delivery/send_email.h"
#include "delivery_run.h"
#include "smtp_peer.h"

namespace ferrypost {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::PeerScript;
using testing::SmtpPeer;
using Transcript = std::vector<std::string>;

DeliveryRequest smallMail() {
  return DeliveryRequest{"a@example.com", {"b@example.com"}, {}, {}, "hi", "<p>hello</p>", {}};
}

DeliveryRequest copyOf(const DeliveryRequest& mail) {
  return DeliveryRequest{mail.from, mail.to, mail.cc, mail.bcc, mail.subject, mail.html, {}};
}

SmtpServer at(unsigned short port) {
  return SmtpServer{.host = "127.0.0.1", .port = port, .user = "", .password = ""};
}

// A loopback port where nothing listens.
unsigned short closedPort() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

struct Sent {
  Result<Delivered> result = Error{"the delivery never finished"};
  std::chrono::steady_clock::duration took{};
};

// Runs sendEmail; with `stopOnReturn`, stops at its return rather than
// waiting for what goes on after it (the goodbye).
Sent send(SmtpServer server, const std::vector<SmtpServer>& fallbacks = {},
          bool stopOnReturn = false, DeliveryRequest mail = smallMail(),
          smtp::TransactionReport* report = nullptr, bool pipelining = false) {
  asio::io_context ioc;
  Sent sent;
  // Named: GCC 12 mishandles temporaries in a co_await's arguments.
  SenderSettings sender;
  sender.pipelining = pipelining;
  const DeliveryBounds bounds;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        sent.result = co_await sendEmail(mail, server, sender, bounds, fallbacks, report);
        sent.took = std::chrono::steady_clock::now() - start;
        if (stopOnReturn) ioc.stop();
      },
      testing::rethrow);
  ioc.run();
  return sent;
}

TEST(SendEmail, AnswersOnceTheDotsReplyIsIn) {
  // The server never answers QUIT: the delivery's outcome is known without it.
  PeerScript script;
  script.stallOn = {"QUIT"};
  SmtpPeer peer({script});
  Sent sent = send(at(peer.port()), {}, true);
  ASSERT_TRUE(sent.result) << sent.result.error().text;
  EXPECT_LT(sent.took, 5s);  // the QUIT alone would hold it for the 10 s time limit
  ASSERT_EQ(peer.messages().size(), 1u);
}

// The report holds each RCPT's reply in the order sent and the dot's, one
// command at a time or pipelined; a failure leaves what was known by then.
TEST(SendEmail, ReportsWhatTheServerSaid) {
  using Replies = std::vector<std::pair<std::string, std::string>>;
  DeliveryRequest mail = smallMail();
  mail.to = {"b@example.com", "C <c@example.com>"};
  mail.cc = {"b@example.com"};  // a repeat is named once
  mail.bcc = {"d@example.com"};
  const std::string dot = "250 2.0.0 Ok: queued as 4XyZ";
  struct Case {
    const char* what;
    std::map<std::string, std::string> replies;
    Replies recipients;
    std::optional<std::string> queued;
    std::string error;
    Replies pipelined = {};  // when they differ: pipelined, every RCPT goes
  };
  const Case cases[] = {
      {"accepted",
       {{"RCPT TO:<c@example.com>", "251 2.1.5 forwarded"}, {".", dot}},
       {{"b@example.com", "250 ok"},
        {"c@example.com", "251 2.1.5 forwarded"},
        {"d@example.com", "250 ok"}},
       dot,
       ""},
      {"a refused recipient",
       {{"RCPT TO:<c@example.com>", "550 5.1.1 no such user"}},
       {{"b@example.com", "250 ok"}, {"c@example.com", "550 5.1.1 no such user"}},
       std::nullopt,
       "failed to send message 1: 550 5.1.1 no such user",
       {{"b@example.com", "250 ok"},
        {"c@example.com", "550 5.1.1 no such user"},
        {"d@example.com", "250 ok"}}},
      {"refused at the dot",
       {{".", "554 5.7.1 rejected"}},
       {{"b@example.com", "250 ok"}, {"c@example.com", "250 ok"}, {"d@example.com", "250 ok"}},
       "554 5.7.1 rejected",
       "failed to send message 1: 554 5.7.1 rejected"},
  };
  for (const Case& c : cases) {
    for (bool pipelining : {false, true}) {
      PeerScript script;
      script.ehlo = "250-peer\r\n250 PIPELINING";
      script.replies = c.replies;
      SmtpPeer peer({script});
      smtp::TransactionReport report;
      Sent sent = send(at(peer.port()), {}, false, copyOf(mail), &report, pipelining);
      const std::string what = std::string(c.what) + (pipelining ? ", pipelined" : "");
      EXPECT_EQ(sent.result ? "" : sent.result.error().text, c.error) << what;
      EXPECT_EQ(report.recipients, pipelining && !c.pipelined.empty() ? c.pipelined : c.recipients)
          << what;
      EXPECT_EQ(report.queued, c.queued) << what;
    }
  }
}

// With fallbacks the report is the last server's: a first server that put
// the mail off at MAIL, its pipelined RCPTs answered, leaves nothing in it.
TEST(SendEmail, ReportIsTheLastServersAlone) {
  PeerScript putOff;
  putOff.ehlo = "250-peer\r\n250 PIPELINING";
  putOff.replies = {{"MAIL", "451 4.3.0 try later"}, {"RCPT", "503 5.5.1 no MAIL"}};
  SmtpPeer first({putOff});
  smtp::TransactionReport report;
  Sent sent = send(at(first.port()), {at(closedPort())}, false, smallMail(), &report, true);
  ASSERT_FALSE(sent.result);
  EXPECT_EQ(report.recipients, (std::vector<std::pair<std::string, std::string>>{}));
  EXPECT_EQ(report.queued, std::nullopt);
}

// A server may answer each of thousands of RCPTs at length: the report keeps
// each reply to a line's length and all of them to a bound, codes always.
// Replies of 4 KiB pass both bounds many times over and keep the dialogue
// within its time limit on sanitized builds under load.
TEST(SendEmail, ReportOfHugeRepliesIsBounded) {
  DeliveryRequest mail = smallMail();
  mail.to.clear();
  for (int i = 0; i < 1000; ++i) mail.to.push_back("r" + std::to_string(i) + "@example.com");
  std::string huge;
  for (int i = 0; i < 4; ++i) huge += "250-" + std::string(1000, '\x01') + "\r\n";
  huge += "250 ok";
  PeerScript script;
  script.replies = {{"RCPT", huge}, {".", huge}};
  SmtpPeer peer({script});
  smtp::TransactionReport report;
  Sent sent = send(at(peer.port()), {}, false, copyOf(mail), &report);
  ASSERT_TRUE(sent.result) << sent.result.error().text;
  ASSERT_EQ(report.recipients.size(), 1000u);
  size_t total = 0;
  for (const auto& [address, reply] : report.recipients) {
    EXPECT_EQ(reply.substr(0, 3), "250") << address;
    EXPECT_LE(reply.size(), smtp::TransactionReport::kMaxReplyBytes) << address;
    total += reply.size();
  }
  EXPECT_LE(total, smtp::TransactionReport::kMaxReplyTotal + 3 * report.recipients.size());
  ASSERT_TRUE(report.queued);
  EXPECT_EQ(report.queued->substr(0, 3), "250");
}

// Descriptors open in this process: the peer's side of each connection too.
size_t openDescriptors() {
  return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                              std::filesystem::directory_iterator{}));
}

TEST(SendEmail, GoodbyesUnderWayAreBounded) {
  // Deliveries one after another, as one caller's requests on a kept HTTP
  // connection come. Goodbyes that end give their place back, so every
  // connection hears QUIT; ones that wait on a server that never answers
  // must not take a descriptor each without end.
  for (const bool answersQuit : {true, false}) {
    SCOPED_TRACE(answersQuit ? "QUIT answered" : "QUIT never answered");
    PeerScript script;
    if (!answersQuit) script.stallOn = {"QUIT"};
    SmtpPeer peer({script});
    const size_t before = openDescriptors();
    constexpr size_t kDeliveries = 4 * kGoodbyesPerThread;
    asio::io_context ioc;
    const DeliveryRequest mail = smallMail();
    const SenderSettings sender;
    const DeliveryBounds bounds;
    const SmtpServer server = at(peer.port());
    size_t delivered = 0;
    size_t during = 0;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          for (size_t i = 0; i < kDeliveries; ++i) {
            auto sent = co_await sendEmail(mail, server, sender, bounds);
            if (sent) ++delivered;
          }
          peer.waitForConnections(kDeliveries);
          during = openDescriptors();
          if (!answersQuit) ioc.stop();  // else the goodbyes end on their own
        },
        testing::rethrow);
    ioc.run();
    EXPECT_EQ(delivered, kDeliveries);
    EXPECT_EQ(peer.messages().size(), kDeliveries);
    // Both ends of each goodbye's connection live in this process.
    EXPECT_LE(during, before + 2 * kGoodbyesPerThread + 4);
    if (answersQuit) {
      for (const Transcript& seen : peer.transcripts()) {
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), "QUIT");
      }
    }
  }
}

TEST(SendEmail, FallsOverBeforeAnythingIsAccepted) {
  PeerScript greeting421;
  greeting421.greeting = "421 4.3.2 busy";
  PeerScript mail451;
  mail451.replies["MAIL"] = "451 4.3.0 try later";
  PeerScript hello450;
  hello450.ehlo = "450 not now";
  hello450.helo = "450 not now";
  PeerScript mail550;
  mail550.replies["MAIL"] = "550 5.7.1 no";
  PeerScript rcpt450;
  rcpt450.replies["RCPT"] = "450 4.2.1 mailbox busy";
  PeerScript resetAtGreeting;
  resetAtGreeting.resetOn = {""};

  struct Case {
    const char* what;
    std::optional<PeerScript> primary;  // none: nothing listens
    bool fallsOver;
    Transcript primarySaw;
  };
  const Case cases[] = {
      {"nothing listens", std::nullopt, true, {}},
      {"421 greeting", greeting421, true, {}},
      {"reset before the greeting", resetAtGreeting, true, {}},
      {"450 hello", hello450, true, {"EHLO localhost", "HELO localhost"}},
      {"451 to MAIL", mail451, true, {"EHLO localhost", "MAIL FROM:<a@example.com>", "QUIT"}},
      {"550 to MAIL: a refusal comes again",
       mail550,
       false,
       {"EHLO localhost", "MAIL FROM:<a@example.com>", "QUIT"}},
      {"450 to RCPT: MAIL was accepted",
       rcpt450,
       false,
       {"EHLO localhost", "MAIL FROM:<a@example.com>", "RCPT TO:<b@example.com>", "QUIT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<SmtpPeer> primary;
    if (c.primary) primary.emplace(std::vector<PeerScript>{*c.primary});
    SmtpPeer fallback({PeerScript{}});
    Sent sent = send(at(primary ? primary->port() : closedPort()), {at(fallback.port())});
    EXPECT_EQ(bool(sent.result), c.fallsOver);
    EXPECT_EQ(fallback.messages().size(), c.fallsOver ? 1u : 0u);
    if (primary) {
      primary->waitForConnections(1);
      ASSERT_FALSE(primary->transcripts().empty());
      EXPECT_EQ(primary->transcripts()[0], c.primarySaw);
      EXPECT_TRUE(primary->messages().empty());
    }
    if (!c.fallsOver) {
      // Today's text, with no word of the fallback.
      ASSERT_FALSE(sent.result);
      EXPECT_EQ(sent.result.error().text.find("127.0.0.1:"), std::string::npos)
          << sent.result.error().text;
    }
  }
}

TEST(SendEmail, TriesFallbacksInOrderAndNamesEachFailure) {
  PeerScript mail451;
  mail451.replies["MAIL"] = "451 4.3.0 try later";
  PeerScript greeting421;
  greeting421.greeting = "421 4.3.2 busy";
  SmtpPeer second({mail451});
  SmtpPeer third({greeting421});
  const unsigned short first = closedPort();
  Sent sent = send(at(first), {at(second.port()), at(third.port())});
  ASSERT_FALSE(sent.result);
  const std::string p1 = std::to_string(first), p2 = std::to_string(second.port()),
                    p3 = std::to_string(third.port());
  EXPECT_EQ(sent.result.error().text, "127.0.0.1:" + p1 + ": dial tcp 127.0.0.1:" + p1 +
                                          ": Connection refused; " + "127.0.0.1:" + p2 +
                                          ": failed to send message 1: 451 4.3.0 try later; " +
                                          "127.0.0.1:" + p3 + ": 421 4.3.2 busy");
  EXPECT_EQ(sent.result.error().stage, Stage::Greeting);  // the last server's
}

TEST(SendEmail, FallbacksGetTheServersCredentials) {
  PeerScript auth;
  auth.ehlo = "250-peer\r\n250 AUTH PLAIN";
  SmtpPeer fallback({auth});
  SmtpServer primary = at(closedPort());
  primary.user = "op";
  primary.password = "pw";
  // Plain text login is refused without TLS, unless the server is this host.
  Sent sent = send(primary, {at(fallback.port())});
  ASSERT_TRUE(sent.result) << sent.result.error().text;
  fallback.waitForConnections(1);
  EXPECT_EQ(fallback.transcripts()[0][1], "AUTH PLAIN AG9wAHB3");
}

}  // namespace
}  // namespace ferrypost
