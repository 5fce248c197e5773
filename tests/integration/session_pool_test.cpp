// Reused SMTP sessions against a hostile scriptable server: what is kept, what is sent again, what
// is closed.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base/base64.h"
#include "delivery/smtp/session_pool.h"
#include "delivery_run.h"
#include "peer_certificates.h"
#include "result_text.h"
#include "smtp_peer.h"

// GCC 12 takes the coroutine frame's own operator delete for a mismatch with
// its operator new (a false positive that comes and goes with inlining).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ferrypost {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::DeliverySetup;
using testing::PeerScript;
using testing::SmtpPeer;
using Transcript = std::vector<std::string>;

// One delivery of a sequence: its sender tells its transaction apart in the
// transcripts.
struct Delivery {
  std::string from;
  std::string error = "";  // "": delivered
  std::string to = "b@example.com";
  std::chrono::milliseconds after{0};                      // idle time before it
  std::function<void(DeliverySetup&)> settings = nullptr;  // its own, on top of the row's
};

// MAIL to the end of the data, for the sender's local part.
Transcript sent(const std::string& from, const std::string& to = "b@example.com") {
  return {"MAIL FROM:<" + from + "@example.com>", "RCPT TO:<" + to + ">", "DATA", "."};
}

Transcript join(std::initializer_list<Transcript> parts) {
  Transcript all;
  for (const Transcript& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const Transcript kEhlo = {"EHLO localhost"};
const Transcript kQuit = {"QUIT"};

// Runs the deliveries one after another on one context, so that they share
// its pool, then ends the pool as a stop does. The context must then run out
// of work: nothing the pool kept outlives the stop.
std::vector<std::string> deliverInTurn(const DeliverySetup& base,
                                       const std::vector<Delivery>& deliveries) {
  asio::io_context ioc;
  std::vector<std::string> outcomes;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (const Delivery& d : deliveries) {
          if (d.after > 0ms) {
            asio::steady_timer idle(ioc, d.after);
            co_await idle.async_wait(asio::use_awaitable);
          }
          DeliverySetup setup = base;
          if (d.settings) d.settings(setup);
          Message message;
          message.setHeader("From", {d.from + "@example.com"});
          message.setHeader("To", {d.to});
          message.setBody("text/html", d.from);  // a view: the row outlives the delivery
          auto delivered = co_await deliverMessage(message, setup.server, setup.options);
          outcomes.push_back(errorText(delivered));
          if (!delivered) {
            // The caller is answered first; the RSET that makes the session
            // reusable follows. Let it land before the next delivery.
            asio::steady_timer reset(ioc, 200ms);
            co_await reset.async_wait(asio::use_awaitable);
          }
        }
        co_await smtp::endIdleSessions();
      },
      testing::rethrow);
  ioc.run_for(20s);
  EXPECT_TRUE(ioc.stopped()) << "the context still had work once the pool had ended";
  return outcomes;
}

std::vector<std::string> expectedOutcomes(const std::vector<Delivery>& deliveries) {
  std::vector<std::string> outcomes;
  for (const Delivery& d : deliveries) outcomes.push_back(d.error);
  return outcomes;
}

struct Scenario {
  const char* name;
  std::vector<PeerScript> scripts;
  std::function<void(DeliverySetup&)> settings;
  std::vector<Delivery> deliveries;
  std::vector<Transcript> transcripts;
  size_t endsOfData = 0;  // when set: the final dots the server read in all
};

DeliverySetup pooled(const SmtpPeer& peer) {
  DeliverySetup s;
  s.server.host = "127.0.0.1";
  s.server.port = peer.port();
  s.options.timeLimit = 2s;
  s.options.pool = 4;
  return s;
}

void run(const Scenario& c) {
  SCOPED_TRACE(c.name);
  SmtpPeer peer(c.scripts);
  DeliverySetup settings = pooled(peer);
  if (c.settings) c.settings(settings);
  EXPECT_EQ(deliverInTurn(settings, c.deliveries), expectedOutcomes(c.deliveries));
  peer.waitForConnections(c.transcripts.size());
  EXPECT_EQ(peer.transcripts(), c.transcripts);
  if (c.endsOfData > 0) {
    EXPECT_EQ(peer.endsOfData(), c.endsOfData);
  }
}

PeerScript with(std::function<void(PeerScript&)> change) {
  PeerScript s;
  change(s);
  return s;
}

// From the second message on a connection, the fault is the server's.
PeerScript afterFirstMessage(std::function<void(PeerScript&)> fault) {
  return with([&](PeerScript& s) {
    s.faultsAfterMessages = 1;
    fault(s);
  });
}

auto login(std::string user, std::string password) {
  return [=](DeliverySetup& s) {
    s.server.host = "localhost";
    s.server.user = user;
    s.server.password = password;
  };
}

std::string plainAuth(const std::string& user, const std::string& password) {
  return "AUTH PLAIN " + base64Encode(std::string(1, '\0') + user + '\0' + password);
}

TEST(SessionPool, KeepsAndReuses) {
  const PeerScript auth = with([](auto& s) { s.ehlo = "250-peer\r\n250 AUTH PLAIN"; });
  const auto other = [](std::string password) { return login("u", password); };
  const Scenario cases[] = {
      {"two deliveries, one connection: one greeting and login, no QUIT between",
       {auth},
       login("u", "p"),
       {{"a"}, {"c"}},
       {join({kEhlo, {plainAuth("u", "p")}, sent("a"), sent("c"), kQuit})}},
      {"another password is another session",
       {auth},
       login("u", "p"),
       {{"a"}, {"c", "", "b@example.com", 0ms, other("q")}, {"d"}},
       {join({kEhlo, {plainAuth("u", "p")}, sent("a"), sent("d"), kQuit}),
        join({kEhlo, {plainAuth("u", "q")}, sent("c"), kQuit})}},
      {"at most `pool` idle on the context in all: the oldest ends first",
       {auth},
       [&](DeliverySetup& s) {
         login("u", "p")(s);
         s.options.pool = 1;
       },
       {{"a"}, {"c", "", "b@example.com", 0ms, other("q")}, {"d"}},
       {join({kEhlo, {plainAuth("u", "p")}, sent("a"), kQuit}),
        join({kEhlo, {plainAuth("u", "q")}, sent("c"), kQuit}),
        join({kEhlo, {plainAuth("u", "p")}, sent("d"), kQuit})}},
      {"the transaction limit: QUIT after the last, then a fresh connection",
       {PeerScript{}},
       [](DeliverySetup& s) { s.options.poolTransactions = 2; },
       {{"a"}, {"c"}, {"d"}},
       {join({kEhlo, sent("a"), sent("c"), kQuit}), join({kEhlo, sent("d"), kQuit})}},
      {"the idle limit: QUIT once it is over, then a fresh connection",
       {PeerScript{}},
       [](DeliverySetup& s) { s.options.poolIdle = 100ms; },
       {{"a"}, {"c", "", "b@example.com", 400ms}},
       {join({kEhlo, sent("a"), kQuit}), join({kEhlo, sent("c"), kQuit})}},
      {"a caller gone before a kept connection is taken: it stays for the next",
       {PeerScript{}},
       nullptr,
       {{"a"},
        {"c", std::string(smtp::kAbandoned), "b@example.com", 0ms,
         [](DeliverySetup& s) { s.options.callerLeft = [] { return true; }; }},
        {"d"}},
       {join({kEhlo, sent("a"), sent("d"), kQuit})}},
  };
  for (const Scenario& c : cases) run(c);
}

// A connection goes back only in a known clean state; any other is closed.
TEST(SessionPool, CleanStateOnly) {
  const std::string refused = "failed to send message 1: 550 5.1.1 unknown";
  const auto refuseRcpt = [](PeerScript& s) {
    s.replies["RCPT TO:<bad@example.com>"] = "550 5.1.1 unknown";
  };
  const Delivery toBad{"a", refused, "bad@example.com"};
  const Transcript kRefused = {"MAIL FROM:<a@example.com>", "RCPT TO:<bad@example.com>"};
  const Scenario cases[] = {
      {"a refused recipient: RSET, 250, then reused",
       {with(refuseRcpt)},
       nullptr,
       {toBad, {"c"}},
       {join({kEhlo, kRefused, {"RSET"}, sent("c"), kQuit})}},
      {"RSET refused: closed without QUIT, the next delivery fresh",
       {with([&](PeerScript& s) {
         refuseRcpt(s);
         s.replies["RSET"] = "500 5.5.1 no";
       })},
       nullptr,
       {toBad, {"c"}},
       {join({kEhlo, kRefused, {"RSET"}}), join({kEhlo, sent("c"), kQuit})}},
      {"the message refused at its end: RSET, then reused",
       {with([](auto& s) { s.replies["."] = "554 5.7.1 rejected"; })},
       nullptr,
       {{"a", "failed to send message 1: 554 5.7.1 rejected"},
        {"c", "failed to send message 1: 554 5.7.1 rejected"}},
       {join({kEhlo, sent("a"), {"RSET"}, sent("c"), {"RSET"}, kQuit})}},
      {"a 421 to the end of the data: not kept (QUIT as without a pool), never sent again",
       {with([](auto& s) { s.replies["."] = "421 4.3.2 going down"; }), PeerScript{}},
       nullptr,
       {{"a", "failed to send message 1: 421 4.3.2 going down"}, {"c"}},
       {join({kEhlo, sent("a"), kQuit}), join({kEhlo, sent("c"), kQuit})},
       2},
      {"a line after the message's acceptance: delivered, closed without QUIT",
       {with([](auto& s) { s.replies["."] = "250 queued\r\n250 stray"; }), PeerScript{}},
       nullptr,
       {{"a"}, {"c"}},
       {join({kEhlo, sent("a")}), join({kEhlo, sent("c"), kQuit})}},
  };
  for (const Scenario& c : cases) run(c);
}

TEST(SessionPool, StaleKeptConnection) {
  const std::string closed = "failed to send message 1: connection closed by the server";
  const Transcript kStaleMail = {"MAIL FROM:<c@example.com>"};
  const Transcript kFresh = join({kEhlo, sent("c"), kQuit});
  const Scenario cases[] = {
      {"421 to MAIL on a kept connection: a fresh one, delivered once",
       {with([](auto& s) { s.replies["MAIL FROM:<c@example.com>"] = "421 4.3.2 shutting down"; }),
        PeerScript{}},
       nullptr,
       {{"a"}, {"c"}},
       {join({kEhlo, sent("a"), kStaleMail}), kFresh},
       2},
      {"closed at MAIL on a kept connection: a fresh one",
       {afterFirstMessage([](auto& s) { s.closeOn = {"MAIL"}; }), PeerScript{}},
       nullptr,
       {{"a"}, {"c"}},
       {join({kEhlo, sent("a"), kStaleMail}), kFresh},
       2},
      {"reset at MAIL on a kept connection: a fresh one",
       {afterFirstMessage([](auto& s) { s.resetOn = {"MAIL"}; }), PeerScript{}},
       nullptr,
       {{"a"}, {"c"}},
       {join({kEhlo, sent("a"), kStaleMail}), kFresh},
       2},
      {"a server that fails every MAIL after the first message: three fresh connections, then "
       "MAIL's failure",
       {afterFirstMessage([](auto& s) { s.closeOn = {"MAIL"}; }),
        with([](auto& s) { s.closeOn = {"MAIL"}; })},
       nullptr,
       {{"a"}, {"c", closed}},
       {join({kEhlo, sent("a"), kStaleMail}), join({kEhlo, kStaleMail}), join({kEhlo, kStaleMail}),
        join({kEhlo, kStaleMail})}},
      {"closed while idle: the next delivery opens fresh",
       {with([](auto& s) { s.idleClose = 50ms; }), PeerScript{}},
       nullptr,
       {{"a"}, {"c", "", "b@example.com", 300ms}},
       {join({kEhlo, sent("a")}), kFresh}},
      {"a 421 while idle: dropped without QUIT, the next delivery opens fresh",
       {with([](auto& s) {
          s.idleClose = 50ms;
          s.idleLine = "421 4.4.2 idle too long";
        }),
        PeerScript{}},
       nullptr,
       {{"a"}, {"c", "", "b@example.com", 300ms}},
       {join({kEhlo, sent("a")}), kFresh}},
  };
  for (const Scenario& c : cases) run(c);
}

// Once the final dot is out the message is never sent again, on a kept
// connection as on a fresh one.
TEST(SessionPool, NeverSentTwice) {
  const Transcript kToData = {"MAIL FROM:<c@example.com>", "RCPT TO:<b@example.com>", "DATA"};
  const Scenario cases[] = {
      {"closed after the dot",
       {afterFirstMessage([](auto& s) { s.closeOn = {"."}; })},
       nullptr,
       {{"a"}, {"c", "failed to send message 1: connection closed by the server"}},
       {join({kEhlo, sent("a"), kToData})},
       2},
      {"reset after the dot",
       {afterFirstMessage([](auto& s) { s.resetOn = {"."}; })},
       nullptr,
       {{"a"}, {"c", "failed to send message 1: Connection reset by peer"}},
       {join({kEhlo, sent("a"), kToData})},
       2},
      {"no reply to the dot",
       {afterFirstMessage([](auto& s) { s.stallOn = {"."}; })},
       [](DeliverySetup& s) { s.options.timeLimit = 300ms; },
       {{"a"}, {"c", "failed to send message 1: i/o timeout"}},
       {join({kEhlo, sent("a"), kToData})},
       2},
  };
  for (const Scenario& c : cases) run(c);
}

// Descriptors open in this process: the peer's side of each connection too.
size_t openDescriptors() {
  return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                              std::filesystem::directory_iterator{}));
}

// Two servers taking turns in a pool of one: each given back ends the
// other's idle session. The goodbyes to a server that never answers QUIT
// must not take a descriptor each without end.
TEST(SessionPool, GoodbyesOfEndedSessionsAreBounded) {
  PeerScript silentAtQuit;
  silentAtQuit.stallOn = {"QUIT"};
  SmtpPeer stalling({silentAtQuit});
  SmtpPeer answering({PeerScript{}});
  DeliverySetup toStalling = pooled(stalling);
  toStalling.options.pool = 1;
  DeliverySetup toAnswering = pooled(answering);
  toAnswering.options.pool = 1;
  constexpr size_t kRounds = 4 * smtp::kFarewellsPerThread;
  const size_t before = openDescriptors();
  asio::io_context ioc;
  size_t delivered = 0;
  size_t during = 0;
  Message message;
  message.setHeader("From", {"a@example.com"});
  message.setHeader("To", {"b@example.com"});
  message.setBody("text/html", "hello");
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (size_t i = 0; i < kRounds; ++i) {
          for (const DeliverySetup* setup : {&toStalling, &toAnswering}) {
            auto sent = co_await deliverMessage(message, setup->server, setup->options);
            if (sent) ++delivered;
          }
        }
        stalling.waitForConnections(kRounds);
        during = openDescriptors();
        ioc.stop();  // the stalled goodbyes would take their whole time limit
      },
      testing::rethrow);
  ioc.run();
  EXPECT_EQ(delivered, 2 * kRounds);
  EXPECT_EQ(stalling.messages().size(), kRounds);
  // Both ends of each connection live in this process; one idle, one
  // delivery's goodbye may be under way beside the bound.
  EXPECT_LE(during, before + 2 * (smtp::kFarewellsPerThread + 2) + 4);
}

// A stop: every idle connection says QUIT, and one given back afterwards is
// not kept either.
TEST(SessionPool, StopEndsEveryIdleConnection) {
  SmtpPeer peer({with([](auto& s) { s.ehlo = "250-peer\r\n250 AUTH PLAIN"; })});
  DeliverySetup base = pooled(peer);
  asio::io_context ioc;
  std::vector<std::string> outcomes;
  size_t idleBefore = 0;
  size_t idleAfter = 0;
  auto deliver = [&](std::string from, std::string password) -> asio::awaitable<void> {
    DeliverySetup setup = base;
    login("u", password)(setup);
    Message message;
    message.setHeader("From", {from + "@example.com"});
    message.setHeader("To", {"b@example.com"});
    message.setBody("text/html", "hello");
    outcomes.push_back(errorText(co_await deliverMessage(message, setup.server, setup.options)));
  };
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await deliver("a", "p");
        co_await deliver("c", "q");
        smtp::SessionPool& pool = smtp::SessionPool::of(ioc.get_executor());
        idleBefore = pool.idle();
        co_await smtp::endIdleSessions();
        co_await deliver("d", "p");
        idleAfter = pool.idle();
      },
      testing::rethrow);
  ioc.run_for(20s);
  EXPECT_TRUE(ioc.stopped()) << "the context still had work after the stop";
  EXPECT_EQ(outcomes, (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(idleBefore, 2u);
  EXPECT_EQ(idleAfter, 0u);
  peer.waitForConnections(3);
  EXPECT_EQ(peer.transcripts(),
            (std::vector<Transcript>{join({kEhlo, {plainAuth("u", "p")}, sent("a"), kQuit}),
                                     join({kEhlo, {plainAuth("u", "q")}, sent("c"), kQuit}),
                                     join({kEhlo, {plainAuth("u", "p")}, sent("d"), kQuit})}));
}

}  // namespace
}  // namespace ferrypost
