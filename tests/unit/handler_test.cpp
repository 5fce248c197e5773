// The handler against a stand-in exchange: its reply, status and log line for each outcome.
#include "endpoint/handler.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <vector>

namespace ferrypost {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// An exchange as the handler sees it: a body given whole or failing, and
// what its claim, deadline and caller say.
struct Exchange : RequestBody, ReplyWriter {
  std::string body;
  std::optional<std::string> readFailure;
  bool busyServer = false;
  Claim claimed = Claim::Proceed;
  Clock::time_point latest = Clock::time_point::max();
  bool gone = false;

  int claims = 0;
  std::vector<std::pair<std::string, ReplyStatus>> replies;

  asio::awaitable<Result<BodyPiece>> next() override {
    if (readFailure) co_return Error{*readFailure};
    co_return BodyPiece{body, true};
  }
  bool overloaded() const override { return busyServer; }
  Clock::time_point deadline() const override { return latest; }
  bool callerLeft() override { return gone; }
  asio::awaitable<Claim> claim() override {
    ++claims;
    co_return claimed;
  }
  asio::awaitable<void> write(std::string reply, ReplyStatus status) override {
    replies.emplace_back(std::move(reply), status);
    co_return;
  }
};

// A loopback port nothing listens on: a delivery there fails at once.
std::int64_t closedPort() {
  asio::io_context ctx;
  asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Runs the handler to its end; returns the log it wrote.
std::string handle(Exchange& exchange, SharedBudget& deliveries) {
  CommandLineSettings cli;
  cli.smtp.host = "127.0.0.1";
  cli.smtp.port = closedPort();
  asio::io_context ctx;
  testing::internal::CaptureStderr();
  asio::co_spawn(ctx, sendRequestedEmail(exchange, exchange, cli, deliveries),
                 [](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 });
  ctx.run();
  return testing::internal::GetCapturedStderr();
}

constexpr std::string_view kMail = R"({"from": "a@example.com", "to": ["b@example.com"]})";
constexpr std::string_view kBusy = R"({"error": "Server busy, try again later"})";

TEST(Handler, RepliesForEachOutcome) {
  struct Case {
    const char* what;
    Exchange exchange;
    bool noSlot;
    std::vector<std::pair<std::string, ReplyStatus>> replies;
    int claims;
    std::string logged;
  };
  auto exchange = [](auto change) {
    Exchange e;
    e.body = std::string(kMail);
    change(e);
    return e;
  };
  const std::string refused = "Error sending email: dial tcp 127.0.0.1:";
  Case cases[] = {
      {"no room for the body",
       exchange([](Exchange& e) {
         e.readFailure = "no memory for the body in time";
         e.busyServer = true;
       }),
       false,
       {{std::string(kBusy), ReplyStatus::Busy}},
       0,
       "Server busy, try again later: no memory for the body in time"},
      {"a body that failed on its own",
       exchange([](Exchange& e) { e.readFailure = "unexpected EOF"; }),
       false,
       {{R"({"error": "Error decoding JSON request body: unexpected EOF"})", ReplyStatus::Ok}},
       0,
       "error decoding JSON request body: unexpected EOF"},
      {"a refused body claims no key",
       exchange([](Exchange& e) { e.body = R"({"attachments": {"a": "%"}})"; }),
       false,
       {{R"({"error": "Error decoding base64 attachment: illegal base64 data at input byte 0"})",
         ReplyStatus::Ok}},
       0,
       "Error decoding base64 attachment: illegal base64 data at input byte 0"},
      {"a repeat answered already",
       exchange([](Exchange& e) { e.claimed = Claim::Answered; }),
       false,
       {},
       1,
       "Idempotency-Key repeated: answered with the first request's reply"},
      {"a key used with another body",
       exchange([](Exchange& e) { e.claimed = Claim::Conflict; }),
       false,
       {{R"({"error": "Idempotency-Key was used with a different request body"})",
         ReplyStatus::Conflict}},
       1,
       "Idempotency-Key was used with a different request body"},
      {"a key that is not one",
       exchange([](Exchange& e) { e.claimed = Claim::BadKey; }),
       false,
       {{R"({"error": "Invalid Idempotency-Key: it must be 1 to 255 printable ASCII characters"})",
         ReplyStatus::BadRequest}},
       1,
       "Invalid Idempotency-Key: it must be 1 to 255 printable ASCII characters"},
      {"a repeat whose first outlasted it",
       exchange([](Exchange& e) { e.claimed = Claim::Busy; }),
       false,
       {{std::string(kBusy), ReplyStatus::Busy}},
       1,
       "Server busy, try again later: the first request with its Idempotency-Key is still "
       "running"},
      {"no delivery slot by the deadline",
       exchange([](Exchange& e) { e.latest = Clock::now(); }),
       true,
       {{std::string(kBusy), ReplyStatus::Busy}},
       1,
       "Server busy, try again later: no delivery slot came free before the request's deadline"},
      {"a failed delivery with its caller there",
       exchange([](Exchange&) {}),
       false,
       {{"", ReplyStatus::Ok}},
       1,
       refused},
      {"a failed delivery whose caller left",
       exchange([](Exchange& e) { e.gone = true; }),
       false,
       {},
       1,
       "Error sending email: abandoned: the caller closed its connection"},
  };
  for (Case& c : cases) {
    SharedBudget deliveries(1);
    if (c.noSlot) {
      ASSERT_TRUE(deliveries.tryTake(1));
    }
    const std::string log = handle(c.exchange, deliveries);
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << ": " << log;
    EXPECT_EQ(c.exchange.claims, c.claims) << c.what;
    ASSERT_EQ(c.exchange.replies.size(), c.replies.size()) << c.what;
    for (size_t i = 0; i < c.replies.size(); ++i) {
      // A delivery error's text names the port: only its start is fixed.
      if (c.replies[i].first.empty()) {
        EXPECT_EQ(c.exchange.replies[i].first.rfind("{\"error\": \"" + refused, 0), 0u) << c.what;
      } else {
        EXPECT_EQ(c.exchange.replies[i].first, c.replies[i].first) << c.what;
      }
      EXPECT_EQ(c.exchange.replies[i].second, c.replies[i].second) << c.what;
    }
    // The slot of a delivery goes back when it ends.
    EXPECT_EQ(deliveries.used(), c.noSlot ? 1u : 0u) << c.what;
  }
}

}  // namespace
}  // namespace ferrypost
