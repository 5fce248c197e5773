// Idempotency keys: the table's bounds on a fake clock, and repeats over real loopback HTTP.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "http/idempotency.h"

namespace ferrypost {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

BodyDigest digestOf(std::string_view body) {
  BodyHasher hasher;
  hasher.add(body);
  return hasher.finish();
}

// Runs one claim to its end on a context of its own.
IdempotencyTable::Outcome claimNow(IdempotencyTable& table, const std::string& key,
                                   std::string_view body,
                                   Clock::time_point deadline = Clock::now() + 5s) {
  asio::io_context ioc;
  std::optional<IdempotencyTable::Outcome> outcome;
  asio::co_spawn(ioc, table.claim(key, digestOf(body), deadline),
                 [&](std::exception_ptr, IdempotencyTable::Outcome o) { outcome = std::move(o); });
  ioc.run();
  return std::move(*outcome);
}

TEST(IdempotencyTable, DoneKeysGoOldestFirstByCountBytesAndAge) {
  struct Case {
    const char* name;
    IdempotencyBounds bounds;
    std::vector<std::pair<std::string, size_t>> kept;  // key and reply size, 1 s apart
    Clock::duration later;                             // from the last one kept
    std::vector<std::string> gone;
  };
  const auto bounds = [](size_t keys, std::uint64_t bytes) {
    IdempotencyBounds b;
    b.keys = keys;
    b.replyBytes = bytes;
    return b;
  };
  const Case cases[] = {
      {"over the count", bounds(2, 1000), {{"a", 1}, {"b", 1}, {"c", 1}}, 0s, {"a"}},
      {"over the reply bytes", bounds(10, 100), {{"a", 60}, {"b", 30}, {"c", 20}}, 0s, {"a"}},
      {"a reply larger than all", bounds(10, 100), {{"a", 10}, {"b", 101}}, 0s, {"a", "b"}},
      // "a" finished 24 h ago to the second, "b" a second later.
      {"24 h after finishing", {}, {{"a", 1}, {"b", 1}}, 24h - 1s, {"a"}},
  };
  for (const Case& c : cases) {
    Clock::time_point now{1000h};
    IdempotencyTable table(c.bounds, [&now] { return now; });
    for (const auto& [key, size] : c.kept) {
      now += 1s;
      auto outcome = claimNow(table, key, "body");
      ASSERT_EQ(outcome.claim, Claim::Proceed) << c.name;
      outcome.hold.keep(ReplyStatus::Ok, std::string(size, 'r'));
    }
    now += c.later;
    auto isGone = [&](const std::string& key) {
      return std::find(c.gone.begin(), c.gone.end(), key) != c.gone.end();
    };
    // The kept ones first: a claim of a gone key takes room again.
    for (const auto& [key, size] : c.kept) {
      if (isGone(key)) continue;
      auto outcome = claimNow(table, key, "body");
      EXPECT_EQ(outcome.claim, Claim::Answered) << c.name << ": " << key;
      if (outcome.reply) {
        EXPECT_EQ(outcome.reply->body.size(), size) << c.name << ": " << key;
      }
    }
    for (const auto& key : c.gone) {
      EXPECT_EQ(claimNow(table, key, "body").claim, Claim::Proceed) << c.name << ": " << key;
    }
  }
}

TEST(IdempotencyTable, RunningKeysAreNeverForgotten) {
  IdempotencyBounds bounds;
  bounds.keys = 1;
  IdempotencyTable table(bounds);
  auto first = claimNow(table, "a", "body");
  ASSERT_EQ(first.claim, Claim::Proceed);
  EXPECT_EQ(claimNow(table, "b", "body").claim, Claim::Busy);
  EXPECT_EQ(claimNow(table, "a", "other").claim, Claim::Conflict);
  const auto start = Clock::now();
  EXPECT_EQ(claimNow(table, "a", "body", start + 50ms).claim, Claim::Busy);
  EXPECT_GE(Clock::now() - start, 50ms);

  first.hold.keep(ReplyStatus::Ok, "{}");
  EXPECT_EQ(claimNow(table, "a", "other").claim, Claim::Conflict);
  EXPECT_EQ(claimNow(table, "b", "body").claim, Claim::Proceed);
  EXPECT_EQ(claimNow(table, "a", "body").claim, Claim::Proceed);
  EXPECT_EQ(table.size(), 0u);
}

// The server as the service runs it (two threads, a strand per connection),
// with a key table of its own.
class Server {
 public:
  explicit Server(RequestHandler handler)
      : handler_(std::move(handler)), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(
        asio::make_strand(ioc_),
        acceptConnections(acceptor_, handler_, {}, {}, std::make_shared<StopState>(), keys_),
        asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Server() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  std::shared_ptr<IdempotencyTable> keys_ = std::make_shared<IdempotencyTable>();
  asio::io_context ioc_;
  RequestHandler handler_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// Sends the bytes and returns all the server sends back until it closes
// (within 5 s).
std::string exchange(unsigned short port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string received;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
  } else if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, n);
  }
  ::close(fd);
  return received;
}

std::string post(const std::string& body, const std::string& fields = "",
                 const std::string& connection = "close") {
  return "POST / HTTP/1.1\r\nHost: x\r\nConnection: " + connection + "\r\n" + fields +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string keyed(const std::string& key, const std::string& body) {
  return post(body, "Idempotency-Key: " + key + "\r\n");
}

// A handler that claims the key once the body is read, as the service's does.
// Runs wait at the gate while it is shut; the first run may end without a reply.
struct Stub {
  std::atomic<int> claims{0};
  std::atomic<int> runs{0};
  std::atomic<bool> gateOpen{true};
  std::function<asio::awaitable<void>(ReplyWriter&)> abandonFirst;
};

asio::awaitable<void> claimThenRun(ReplyWriter& w, RequestBody& r, Stub& stub) {
  size_t bytes = 0;
  for (;;) {
    auto piece = co_await r.next();
    if (!piece) co_return;
    bytes += piece->data.size();
    if (piece->end) break;
  }
  ++stub.claims;
  switch (co_await r.claim()) {
    case Claim::Proceed: break;
    case Claim::Answered: co_return;
    case Claim::Conflict:
      co_await w.write("{\"error\": \"conflict\"}", ReplyStatus::Conflict);
      co_return;
    case Claim::BadKey:
      co_await w.write("{\"error\": \"bad key\"}", ReplyStatus::BadRequest);
      co_return;
    case Claim::Busy: co_await w.write("{\"error\": \"busy\"}", ReplyStatus::Busy); co_return;
  }
  const int run = ++stub.runs;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 500 && !stub.gateOpen; ++i) {
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (run == 1 && stub.abandonFirst) {
    co_await stub.abandonFirst(w);
    co_return;
  }
  co_await w.write("{\"run\": " + std::to_string(run) + ", \"bytes\": " + std::to_string(bytes) +
                   "}");
}

RequestHandler handlerFor(Stub& stub) {
  return [&stub](ReplyWriter& w, RequestBody& r) { return claimThenRun(w, r, stub); };
}

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + 5s;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string bodyOf(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

TEST(IdempotencyKeys, RepeatGetsTheFirstRepliesBytesAndRunsNothing) {
  Stub stub;
  Server server(handlerFor(stub));
  const std::string body = R"({"to": "a@example.com"})";
  const std::string first = exchange(server.port(), keyed("k1", body));
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_EQ(bodyOf(first), "{\"run\": 1, \"bytes\": 23}");

  // The same body in chunks is the same body.
  const std::string chunked =
      "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nIdempotency-Key: k1\r\n"
      "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"to\"\r\n12\r\n: \"a@example.com\"}\r\n0\r\n\r\n";
  EXPECT_EQ(exchange(server.port(), keyed("k1", body)), first);
  EXPECT_EQ(exchange(server.port(), chunked), first);
  // On a connection kept open, the repeat is a reply like any other.
  const std::string pipelined =
      exchange(server.port(), post(body, "Idempotency-Key: k1\r\n", "keep-alive") + post("[]"));
  EXPECT_TRUE(pipelined.starts_with("HTTP/1.1 200 OK\r\n")) << pipelined;
  EXPECT_NE(pipelined.find("\r\n\r\n{\"run\": 1, \"bytes\": 23}HTTP/1.1 200 OK\r\n"),
            std::string::npos)
      << pipelined;
  EXPECT_TRUE(pipelined.ends_with("{\"run\": 2, \"bytes\": 2}")) << pipelined;

  const std::string other = exchange(server.port(), keyed("k1", R"({"to": "b@example.com"})"));
  EXPECT_TRUE(other.starts_with("HTTP/1.1 422 ")) << other;
  EXPECT_EQ(bodyOf(other), "{\"error\": \"conflict\"}");
  EXPECT_EQ(exchange(server.port(), keyed("k1", body)), first);

  EXPECT_EQ(bodyOf(exchange(server.port(), keyed("k2", body))), "{\"run\": 3, \"bytes\": 23}");
  EXPECT_EQ(bodyOf(exchange(server.port(), post(body))), "{\"run\": 4, \"bytes\": 23}");
  EXPECT_EQ(bodyOf(exchange(server.port(), post(body))), "{\"run\": 5, \"bytes\": 23}");
}

TEST(IdempotencyKeys, OnlyPrintableKeysUpTo255AreKeys) {
  struct Case {
    const char* name;
    std::string fields;
    bool key;
  };
  const Case cases[] = {
      {"255 characters", "Idempotency-Key: " + std::string(255, 'a') + "\r\n", true},
      {"every printable byte", "Idempotency-Key: !~09AZaz\"\\{}\r\n", true},
      {"the name in capitals", "IDEMPOTENCY-KEY: caps\r\n", true},
      {"twice the same", "Idempotency-Key: twice\r\nIdempotency-Key: twice\r\n", true},
      {"256 characters", "Idempotency-Key: " + std::string(256, 'a') + "\r\n", false},
      {"empty", "Idempotency-Key: \r\n", false},
      {"a tab inside", "Idempotency-Key: a\tb\r\n", false},
      {"a space inside", "Idempotency-Key: a b\r\n", false},
      {"a byte over 0x7e", "Idempotency-Key: a\x80z\r\n", false},
      {"two that differ", "Idempotency-Key: one\r\nIdempotency-Key: two\r\n", false},
      {"a bad one, then a good one", "Idempotency-Key: a b\r\nIdempotency-Key: ab\r\n", false},
  };
  for (const Case& c : cases) {
    Stub stub;
    Server server(handlerFor(stub));
    const std::string response = exchange(server.port(), post("{}", c.fields));
    if (c.key) {
      EXPECT_EQ(bodyOf(response), "{\"run\": 1, \"bytes\": 2}") << c.name;
      EXPECT_EQ(exchange(server.port(), post("{}", c.fields)), response) << c.name;
    } else {
      EXPECT_TRUE(response.starts_with("HTTP/1.1 400 ")) << c.name << ": " << response;
      EXPECT_EQ(bodyOf(response), "{\"error\": \"bad key\"}") << c.name;
    }
    EXPECT_EQ(stub.runs, c.key ? 1 : 0) << c.name;
  }
}

// Starts `request` on a thread of its own; the response lands in `response`.
std::thread sendAside(unsigned short port, std::string request, std::string& response) {
  return std::thread(
      [port, request = std::move(request), &response] { response = exchange(port, request); });
}

TEST(IdempotencyKeys, RepeatWhileTheFirstRunsWaitsForItsReply) {
  Stub stub;
  stub.gateOpen = false;
  Server server(handlerFor(stub));
  std::string first, second;
  std::thread running = sendAside(server.port(), keyed("k", "{}"), first);
  EXPECT_TRUE(eventually([&] { return stub.runs == 1; }));
  std::thread waiting = sendAside(server.port(), keyed("k", "{}"), second);
  EXPECT_TRUE(eventually([&] { return stub.claims == 2; }));
  std::this_thread::sleep_for(100ms);
  stub.gateOpen = true;
  running.join();
  waiting.join();
  EXPECT_EQ(bodyOf(first), "{\"run\": 1, \"bytes\": 2}");
  EXPECT_EQ(second, first);
  EXPECT_EQ(stub.runs, 1);
}

asio::awaitable<void> writeNothing(ReplyWriter&) { co_return; }
asio::awaitable<void> writeBusy(ReplyWriter& w) { co_await w.write("{}", ReplyStatus::Busy); }
asio::awaitable<void> fail(ReplyWriter&) {
  throw std::runtime_error("connection failed");
  co_return;
}

// A first run that ends without an Ok reply keeps nothing: the repeat waiting
// for it runs in its place, and what that one replies is kept.
TEST(IdempotencyKeys, FirstEndingWithoutAReplyHandsTheKeyToAWaiter) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(ReplyWriter&)> abandon;
    std::string firstStatus;  // empty: the connection ends without a reply
  };
  const Case cases[] = {
      {"writes nothing", writeNothing, "HTTP/1.1 200 OK\r\n"},
      {"writes 503", writeBusy, "HTTP/1.1 503 "},
      {"its connection fails", fail, ""},
  };
  for (const Case& c : cases) {
    Stub stub;
    stub.gateOpen = false;
    stub.abandonFirst = c.abandon;
    Server server(handlerFor(stub));
    std::string first, second;
    std::thread abandoned = sendAside(server.port(), keyed("k", "{}"), first);
    EXPECT_TRUE(eventually([&] { return stub.runs == 1; })) << c.name;
    std::thread waiting = sendAside(server.port(), keyed("k", "{}"), second);
    EXPECT_TRUE(eventually([&] { return stub.claims == 2; })) << c.name;
    std::this_thread::sleep_for(100ms);
    if (c.firstStatus.empty()) ::testing::internal::CaptureStderr();
    stub.gateOpen = true;
    abandoned.join();
    waiting.join();
    if (c.firstStatus.empty()) ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(first.starts_with(c.firstStatus)) << c.name << ": " << first;
    if (c.firstStatus.empty()) {
      EXPECT_EQ(first, "") << c.name;
    }
    EXPECT_EQ(bodyOf(second), "{\"run\": 2, \"bytes\": 2}") << c.name;
    EXPECT_EQ(exchange(server.port(), keyed("k", "{}")), second) << c.name;
    EXPECT_EQ(stub.runs, 2) << c.name;
  }
}

// Many repeats of two keys at once, over both threads: each key runs once and
// all its repeats get the same bytes.
TEST(IdempotencyKeys, ConcurrentRepeatsRunEachKeyOnce) {
  Stub stub;
  stub.gateOpen = false;
  Server server(handlerFor(stub));
  constexpr int kEach = 8;
  std::vector<std::string> responses(2 * kEach);
  std::vector<std::thread> clients;
  for (int i = 0; i < 2 * kEach; ++i) {
    const std::string key = i % 2 ? "odd" : "even";
    clients.push_back(
        sendAside(server.port(), keyed(key, "{\"key\": \"" + key + "\"}"), responses[i]));
  }
  EXPECT_TRUE(eventually([&] { return stub.runs == 2; }));
  std::this_thread::sleep_for(50ms);
  stub.gateOpen = true;
  for (auto& client : clients) client.join();
  EXPECT_EQ(stub.runs, 2);
  for (int i = 2; i < 2 * kEach; ++i) {
    EXPECT_EQ(responses[i], responses[i % 2]) << i;
    EXPECT_TRUE(responses[i].starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << responses[i];
  }
  EXPECT_NE(responses[0], responses[1]);
}

}  // namespace
}  // namespace ferrypost
