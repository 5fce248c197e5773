// The HTTP server over real loopback sockets, with stub handlers and time
// limits shortened to milliseconds.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"

namespace ferrypost {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

HttpLimits shortLimits() {
  HttpLimits limits;
  limits.idle = 400ms;
  limits.header = 400ms;
  limits.progress = 400ms;
  limits.lingerIdle = 300ms;
  limits.lingerTotal = 1500ms;
  limits.stopGrace = 0ms;
  return limits;
}

// The server as the service runs it (two threads, a strand per connection),
// on a loopback port of its own.
class Server {
 public:
  explicit Server(RequestHandler handler, HttpLimits limits = shortLimits())
      : handler_(std::move(handler)),
        acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}),
        limits_(limits) {
    asio::co_spawn(listener_, acceptConnections(acceptor_, handler_, limits_, {}, stop_),
                   asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Server() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // Holds up the accept loop, so that connections wait in the system's queue.
  void blockListener(std::chrono::milliseconds time) {
    asio::post(listener_, [time] { std::this_thread::sleep_for(time); });
  }
  const HttpLimits& limits() const { return limits_; }
  // As the service's signal handler does it.
  void stop(std::function<void()> drained) {
    stop_->stop(std::move(drained), limits_.stopGrace);
    asio::post(listener_, [this] {
      boost::system::error_code ignored;
      acceptor_.cancel(ignored);
    });
  }

 private:
  asio::io_context ioc_;
  RequestHandler handler_;
  asio::ip::tcp::acceptor acceptor_;
  // The accept loop runs here, so that it can be cancelled from outside.
  asio::strand<asio::io_context::executor_type> listener_ = asio::make_strand(ioc_);
  HttpLimits limits_;
  std::shared_ptr<StopState> stop_ = std::make_shared<StopState>();
  std::vector<std::thread> threads_;
};

// What the stub handlers saw.
struct Calls {
  std::atomic<int> count{0};
  std::mutex mutex;
  std::vector<std::string> failures;

  void failed(const std::string& text) {
    std::lock_guard lock(mutex);
    failures.push_back(text);
  }
  std::vector<std::string> failuresSeen() {
    std::lock_guard lock(mutex);
    return failures;
  }
};

// Reads the whole body; answers with its size or the failure that ended it.
asio::awaitable<std::string> readBody(RequestBody& body, Calls& calls) {
  size_t bytes = 0;
  for (;;) {
    auto piece = co_await body.next();
    if (!piece) {
      calls.failed(piece.error().text);
      co_return "{\"error\": \"" + piece.error().text + "\"}";
    }
    bytes += piece->data.size();
    if (piece->end) co_return "{\"bytes\": " + std::to_string(bytes) + "}";
  }
}

// A failure for lack of room goes out as busy, as the service's handler sends it.
ReplyStatus statusOf(const RequestBody& r) {
  return r.overloaded() ? ReplyStatus::Busy : ReplyStatus::Ok;
}

asio::awaitable<void> echo(ReplyWriter& w, RequestBody& r, Calls& calls) {
  ++calls.count;
  std::string reply = co_await readBody(r, calls);
  co_await w.write(std::move(reply), statusOf(r));
}

RequestHandler echoHandler(Calls& calls) {
  return [&calls](ReplyWriter& w, RequestBody& r) { return echo(w, r, calls); };
}

// A blocking client socket; every wait is bounded.
class Client {
 public:
  enum class End { Closed, Reset, TimedOut };
  struct Received {
    std::string data;
    End end;
  };

  explicit Client(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval sendLimit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Closes at once; `reset` sends a reset instead of the end of the stream.
  void close(bool reset = false) {
    if (reset) {
      linger now{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    ::close(std::exchange(fd_, -1));
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  unsigned short localPort() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
  }

  // False when the server stopped taking the bytes (reset, closed, stalled).
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Everything until the server ends the stream, or until `limit` passes.
  Received receiveAll(std::chrono::milliseconds limit = 5s) {
    Received received{std::move(pending_), End::TimedOut};
    pending_.clear();
    const auto deadline = Clock::now() + limit;
    for (;;) {
      std::string piece;
      End end;
      if (!receiveSome(deadline, piece, end)) {
        received.end = end;
        return received;
      }
      received.data += piece;
    }
  }

  // One response: its header and as much body as its Content-Length says.
  std::string receiveResponse(std::chrono::milliseconds limit = 5s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      size_t headerEnd = pending_.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        size_t length = 0;
        size_t at = pending_.find("Content-Length: ");
        if (at != std::string::npos && at < headerEnd) {
          length = std::stoul(pending_.substr(at + 16));
        }
        size_t total = headerEnd + 4 + length;
        if (pending_.size() >= total) {
          std::string response = pending_.substr(0, total);
          pending_.erase(0, total);
          return response;
        }
      }
      std::string piece;
      End end;
      if (!receiveSome(deadline, piece, end)) return std::exchange(pending_, {});
      pending_ += piece;
    }
  }

 private:
  bool receiveSome(Clock::time_point deadline, std::string& piece, End& end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      end = End::TimedOut;
      return false;
    }
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      end = n == 0 ? End::Closed : End::Reset;
      return false;
    }
    piece.assign(buffer, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
};

size_t openDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// The server's end of one client's connection, distinguished from every other
// descriptor of this process. A count of /proc/self/fd cannot do it: the
// server's threads open files of their own at moments the test does not see.
class ServerEnd {
 public:
  // Found by its addresses once the server has accepted the connection, then
  // followed by its socket's identity, which outlives any change of the
  // connection's state.
  ServerEnd(unsigned short serverPort, const Client& client) {
    const unsigned short clientPort = client.localPort();
    const auto deadline = Clock::now() + 5s;
    while (!find(serverPort, clientPort) && Clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  }
  bool found() const { return !socket_.empty(); }
  // Whether any descriptor of this process still refers to that socket.
  bool open() const {
    if (!found()) return false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      if (target(entry.path()) == socket_) return true;
    }
    return false;
  }

 private:
  bool find(unsigned short serverPort, unsigned short clientPort) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(entry.path().filename().string());
      sockaddr_in local{};
      sockaddr_in peer{};
      socklen_t localSize = sizeof local;
      socklen_t peerSize = sizeof peer;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) == 0 &&
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0 &&
          local.sin_family == AF_INET && ntohs(local.sin_port) == serverPort &&
          ntohs(peer.sin_port) == clientPort) {
        socket_ = target(entry.path());
        if (found()) return true;
      }
    }
    return false;
  }
  // "socket:[inode]"; empty when the descriptor was closed meanwhile.
  static std::string target(const std::filesystem::path& link) {
    std::error_code ec;
    auto to = std::filesystem::read_symlink(link, ec);
    return ec ? std::string() : to.string();
  }

  std::string socket_;
};

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

const std::string kSmallPost = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";

std::string chunkedHead() { return "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"; }

std::string trailerLines(size_t bytes) {
  std::string lines;
  while (lines.size() < bytes) lines += "X-T: " + std::string(1000, 't') + "\r\n";
  return lines;
}

TEST(HttpServer, AcceptRetryDelays) {
  using std::chrono::milliseconds;
  std::vector<long> delays;
  milliseconds d{0};
  for (int i = 0; i < 10; ++i) delays.push_back((d = nextAcceptDelay(d)).count());
  EXPECT_EQ(delays, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
}

// Two descriptors a connection (its own and its delivery's), 64 for the rest,
// and those held apart (idle SMTP connections kept for reuse) left out first.
TEST(HttpServer, ConnectionCapFromTheDescriptorLimit) {
  struct Case {
    std::uint64_t limit, kept, cap;
  };
  for (const Case& c : {Case{1024, 0, 480}, Case{1024, 2 * 100, 380}, Case{66, 0, 1},
                        Case{67, 0, 1}, Case{1024, 5000, 1}, Case{UINT64_MAX, UINT64_MAX, 1}}) {
    EXPECT_EQ(connectionCap(c.limit, c.kept), c.cap) << c.limit << " " << c.kept;
  }
}

TEST(HttpServer, LongFieldsAreServedUpToTheHeaderLimit) {
  Calls calls;
  Server server(echoHandler(calls));
  struct Case {
    const char* name;
    std::string request;
    std::string status;
    std::string body;
  };
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\n";
  const std::string close = "Connection: close\r\n";
  const Case cases[] = {
      {"value of 65,534 bytes",
       head + "X-Long: " + std::string(65'534, 'v') + "\r\n" + close +
           "Content-Length: 2\r\n\r\n{}",
       "HTTP/1.1 200", "{\"bytes\": 2}"},
      {"value just within 1 MiB of header",
       head + "X-Long: " + std::string((1 << 20) - 200, 'v') + "\r\n" + close +
           "Content-Length: 2\r\n\r\n{}",
       "HTTP/1.1 200", "{\"bytes\": 2}"},
      {"name of 70,000 bytes",
       head + std::string(70'000, 'n') + ": v\r\n" + close + "Content-Length: 2\r\n\r\n{}",
       "HTTP/1.1 200", "{\"bytes\": 2}"},
      {"trailer field of 70,000 bytes",
       chunkedHead() + close + "\r\n2\r\n{}\r\n0\r\nX-Long: " + std::string(70'000, 'v') +
           "\r\n\r\n",
       "HTTP/1.1 200", "{\"bytes\": 2}"},
      {"over 1 MiB of header", head + "X-Long: " + std::string(1 << 20, 'v') + "\r\n\r\n",
       "HTTP/1.1 431", ""},
  };
  for (const Case& c : cases) {
    Client client(server.port());
    EXPECT_TRUE(client.send(c.request)) << c.name;
    Client::Received received = client.receiveAll();
    EXPECT_EQ(received.data.substr(0, c.status.size()), c.status) << c.name;
    EXPECT_TRUE(received.data.ends_with("\r\n\r\n" + c.body)) << c.name;
    EXPECT_NE(received.data.find("Connection: close\r\n"), std::string::npos) << c.name;
    EXPECT_EQ(received.end, Client::End::Closed) << c.name;
  }
}

struct Refusal {
  const char* name;
  std::string request;
};

// Each request on a connection of its own gets a reply that ends with the
// body, and then the connection closes.
void expectRepliedThenClosed(unsigned short port, std::initializer_list<Refusal> cases,
                             std::string_view body) {
  for (const Refusal& c : cases) {
    Client client(port);
    EXPECT_TRUE(client.send(c.request)) << c.name;
    Client::Received received = client.receiveAll();
    EXPECT_TRUE(received.data.ends_with("\r\n\r\n" + std::string(body)))
        << c.name << ": " << received.data.substr(0, 200);
    EXPECT_EQ(received.end, Client::End::Closed) << c.name;
  }
}

TEST(HttpServer, TrailersCountTowardTheHeaderLimit) {
  Calls calls;
  Server server(echoHandler(calls));
  expectRepliedThenClosed(server.port(),
                          {
                              {"2 MiB of trailer", chunkedHead() + "\r\n2\r\n{}\r\n0\r\n" +
                                                       trailerLines(2 << 20) + "\r\n"},
                              {"600 KiB of header and 600 KiB of trailer",
                               chunkedHead() + "X-Long: " + std::string(600 << 10, 'v') +
                                   "\r\n\r\n2\r\n{}\r\n0\r\n" + trailerLines(600 << 10) + "\r\n"},
                          },
                          "{\"error\": \"header limit exceeded\"}");
}

// The count before is taken once a first exchange has come and gone: until the
// accept loop has begun, the server's threads may hold files of their own.
TEST(HttpServer, PipelinedThenClosedClientsLeaveNoDescriptor) {
  Calls calls;
  Server server(echoHandler(calls));
  {
    Client first(server.port());
    const ServerEnd end(server.port(), first);
    ASSERT_TRUE(end.found());
    first.send(kSmallPost);
    EXPECT_TRUE(first.receiveResponse().ends_with("{\"bytes\": 2}"));
    first.close();
    ASSERT_TRUE(eventually([&] { return !end.open(); }, 5s));
  }
  const size_t before = openDescriptors();
  for (int i = 0; i < 20; ++i) {
    Client client(server.port());
    client.send(kSmallPost + kSmallPost + kSmallPost + kSmallPost + kSmallPost);
  }
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= before; }, 5s))
      << openDescriptors() - before << " descriptors left open";
}

asio::awaitable<void> readAndThrow(RequestBody& r, Calls& calls,
                                   const std::function<void()>& raise) {
  co_await readBody(r, calls);
  raise();
}

TEST(HttpServer, ExceptionEndsOnlyItsConnection) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string logged;
  };
  const Case cases[] = {
      {"length_error", [] { throw std::length_error("field value too large"); },
       "field value too large"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
  };
  for (const Case& c : cases) {
    Calls calls;
    std::atomic<bool> thrown{false};
    Server server([&](ReplyWriter& w, RequestBody& r) {
      return thrown.exchange(true) ? echo(w, r, calls) : readAndThrow(r, calls, c.raise);
    });
    ::testing::internal::CaptureStderr();
    {
      Client client(server.port());
      client.send(kSmallPost);
      Client::Received received = client.receiveAll();
      EXPECT_EQ(received.data, "") << c.name;
      EXPECT_NE(received.end, Client::End::TimedOut) << c.name;
    }
    Client next(server.port());
    next.send(kSmallPost);
    EXPECT_TRUE(next.receiveResponse().ends_with("{\"bytes\": 2}")) << c.name;
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
}

// How long until the server ends the connection, from `start`; over 5 s counts as never.
std::chrono::milliseconds closedAfter(Client& client, Clock::time_point start) {
  Client::Received received = client.receiveAll();
  if (received.end == Client::End::TimedOut) return std::chrono::milliseconds::max();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(HttpServer, IdleConnectionsAreClosed) {
  Calls calls;
  Server server(echoHandler(calls));
  const auto idle = server.limits().idle;
  {
    Client silent(server.port());
    auto waited = closedAfter(silent, Clock::now());
    EXPECT_GE(waited, idle - 50ms);
    EXPECT_LT(waited, 5s);
  }
  Client served(server.port());
  served.send(kSmallPost);
  EXPECT_TRUE(served.receiveResponse().ends_with("{\"bytes\": 2}"));
  auto waited = closedAfter(served, Clock::now());
  EXPECT_GE(waited, idle - 50ms);
  EXPECT_LT(waited, 5s);
}

bool connectionRefused(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                       errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

// A stop ends the connection that waits between requests at once, while the
// one whose body is still arriving gets its reply, told to close; the server
// counts as drained only once both are gone.
TEST(HttpServer, StopEndsIdleConnectionsAndFinishesRequestsInProgress) {
  Calls calls;
  HttpLimits limits = shortLimits();
  limits.idle = 10s;
  limits.progress = 10s;
  Server server(echoHandler(calls), limits);
  Client idle(server.port());
  ASSERT_TRUE(idle.send(kSmallPost));
  EXPECT_TRUE(idle.receiveResponse().ends_with("{\"bytes\": 2}"));
  Client reading(server.port());
  ASSERT_TRUE(reading.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n{}"));
  ASSERT_TRUE(eventually([&] { return calls.count == 2; }, 5s));

  std::atomic<bool> drained{false};
  const unsigned short port = server.port();
  const auto start = Clock::now();
  server.stop([&drained] { drained = true; });
  EXPECT_LT(closedAfter(idle, start), 2s);
  EXPECT_TRUE(eventually([&] { return connectionRefused(port); }, 2s));
  EXPECT_FALSE(drained);

  ASSERT_TRUE(reading.send("[]"));
  const std::string reply = reading.receiveResponse();
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("{\"bytes\": 4}")) << reply;
  EXPECT_EQ(reading.receiveAll().end, Client::End::Closed);
  EXPECT_TRUE(eventually([&] { return drained.load(); }, 5s));
}

// A request that reaches an idle connection within the grace after a stop is
// answered and told to close, rather than met by a reset.
TEST(HttpServer, StopLetsAnIdleConnectionBringOneMoreRequestWithinTheGrace) {
  Calls calls;
  HttpLimits limits = shortLimits();
  limits.idle = 10s;
  limits.stopGrace = 3s;
  Server server(echoHandler(calls), limits);
  Client idle(server.port());
  Client untouched(server.port());
  for (Client* client : {&idle, &untouched}) {
    ASSERT_TRUE(client->send(kSmallPost));
    EXPECT_TRUE(client->receiveResponse().ends_with("{\"bytes\": 2}"));
  }
  // Both go back to waiting for their next request.
  std::this_thread::sleep_for(300ms);

  std::atomic<bool> drained{false};
  const auto start = Clock::now();
  server.stop([&drained] { drained = true; });
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(idle.send(kSmallPost));
  const std::string reply = idle.receiveResponse();
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("{\"bytes\": 2}")) << reply;
  EXPECT_EQ(idle.receiveAll().end, Client::End::Closed);
  // The one that brought nothing is closed when the grace ends.
  const auto closed = closedAfter(untouched, start);
  EXPECT_GE(closed, 2500ms);
  EXPECT_LT(closed, 6s);
  EXPECT_TRUE(eventually([&] { return drained.load(); }, 5s));
}

TEST(HttpServer, DrippedHeaderEndsAtItsDeadline) {
  Calls calls;
  Server server(echoHandler(calls));
  Client client(server.port());
  const std::string header = "POST / HTTP/1.1\r\nHost: x\r\nX-Drip: " + std::string(200, 'd');
  const auto firstByte = Clock::now();
  bool closed = false;
  // A byte every 100 ms keeps the connection from being idle.
  for (size_t i = 0; i < header.size() && !closed && Clock::now() - firstByte < 5s; ++i) {
    closed =
        !client.send(header.substr(i, 1)) || client.receiveAll(100ms).end != Client::End::TimedOut;
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(Clock::now() - firstByte, server.limits().header - 50ms);
  EXPECT_EQ(calls.count, 0);
}

TEST(HttpServer, StalledBodyEndsTheConnection) {
  Calls calls;
  Server server(echoHandler(calls));
  Client client(server.port());
  client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{}");
  auto waited = closedAfter(client, Clock::now());
  EXPECT_GE(waited, server.limits().progress - 50ms);
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(eventually([&] { return calls.failuresSeen().size() == 1; }, 5s));
}

asio::awaitable<void> writeHuge(ReplyWriter& w, RequestBody& r, Calls& calls,
                                std::atomic<bool>& written) {
  co_await readBody(r, calls);
  co_await w.write(std::string(64 << 20, 'x'));
  written = true;
}

TEST(HttpServer, ReplyTheClientDoesNotReadEndsTheConnection) {
  Calls calls;
  std::atomic<bool> written{false};
  Server server([&](ReplyWriter& w, RequestBody& r) { return writeHuge(w, r, calls, written); });
  Client client(server.port());
  client.send(kSmallPost);
  EXPECT_TRUE(eventually([&] { return written.load(); }, 5s));
}

asio::awaitable<void> deliverSlowly(ReplyWriter& w, RequestBody& r, Calls& calls,
                                    std::chrono::milliseconds delivery) {
  std::string reply = co_await readBody(r, calls);
  asio::steady_timer timer(co_await asio::this_coro::executor, delivery);
  co_await timer.async_wait(asio::use_awaitable);
  co_await w.write(reply, statusOf(r));
}

TEST(HttpServer, NoTimeLimitWhileTheHandlerDelivers) {
  Calls calls;
  const auto delivery = 3 * shortLimits().progress;
  Server server(
      [&](ReplyWriter& w, RequestBody& r) { return deliverSlowly(w, r, calls, delivery); });
  Client client(server.port());
  client.send(kSmallPost);
  EXPECT_TRUE(client.receiveResponse().ends_with("{\"bytes\": 2}"));
}

asio::awaitable<void> replyUnread(ReplyWriter& w, Calls& calls) {
  ++calls.count;
  co_await w.write("{}");
}

// The client waits for 100 Continue before its body; after a final reply it
// may send the body or not, so the connection cannot carry another request.
TEST(HttpServer, ReplyBeforeTheBodyIsWantedEndsTheConnection) {
  Calls calls;
  Server server([&](ReplyWriter& w, RequestBody&) { return replyUnread(w, calls); });
  Client client(server.port());
  client.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  Client::Received received = client.receiveAll();
  EXPECT_TRUE(received.data.starts_with("HTTP/1.1 200 OK\r\n")) << received.data;
  EXPECT_NE(received.data.find("Connection: close\r\n"), std::string::npos) << received.data;
  EXPECT_EQ(received.data.find("100 Continue"), std::string::npos) << received.data;
  EXPECT_EQ(received.end, Client::End::Closed);
}

TEST(HttpServer, TransferEncodingMustEndInChunked) {
  Calls calls;
  Server server(echoHandler(calls));
  for (std::string coding : {"gzip", "chunked, gzip", "chunked, chunked", ""}) {
    Client client(server.port());
    client.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding +
                "\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
    Client::Received received = client.receiveAll();
    EXPECT_TRUE(received.data.starts_with("HTTP/1.1 400 Bad Request\r\n")) << coding;
    EXPECT_EQ(received.data.find("HTTP/1.1", 1), std::string::npos) << coding;
    EXPECT_EQ(received.end, Client::End::Closed) << coding;
  }
  EXPECT_EQ(calls.count, 0);
}

std::string chunks(size_t count, size_t size) {
  std::string body;
  const std::string chunk = std::string(size, 'c');
  char line[32];
  std::snprintf(line, sizeof line, "%zx\r\n", size);
  for (size_t i = 0; i < count; ++i) body.append(line).append(chunk).append("\r\n");
  return body;
}

TEST(HttpServer, RefusedBodyStillGetsItsReply) {
  Calls calls;
  Server server(echoHandler(calls));
  expectRepliedThenClosed(
      server.port(),
      {
          {"Content-Length over 64 MiB",
           "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 67108865\r\n\r\n" +
               std::string(16 << 20, 'b')},
          {"chunked body over 64 MiB", chunkedHead() + "\r\n" + chunks(66, 1 << 20)},
      },
      "{\"error\": \"request body too large\"}");
}

// The server shuts its side first, so the client sees the end of the stream
// while the server still reads; its own close shows as its end of the
// connection leaving the descriptor table.
TEST(HttpServer, DiscardingAfterARefusalIsBounded) {
  Calls calls;
  Server server(echoHandler(calls));
  const HttpLimits limits = server.limits();
  const std::string refused = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 67108865\r\n\r\n";
  {
    Client silent(server.port());
    const ServerEnd end(server.port(), silent);
    ASSERT_TRUE(end.found());
    silent.send(refused);
    EXPECT_TRUE(silent.receiveResponse().ends_with("request body too large\"}"));
    auto start = Clock::now();
    EXPECT_TRUE(eventually([&] { return !end.open(); }, 5s));
    EXPECT_GE(Clock::now() - start, limits.lingerIdle - 50ms);
  }
  {
    Client dripping(server.port());
    const ServerEnd end(server.port(), dripping);
    ASSERT_TRUE(end.found());
    dripping.send(refused);
    EXPECT_TRUE(dripping.receiveResponse().ends_with("request body too large\"}"));
    auto start = Clock::now();
    while (end.open() && Clock::now() - start < 5s) {
      dripping.send(std::string(1024, 'b'));
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(end.open());
    EXPECT_GE(Clock::now() - start, limits.lingerTotal - 50ms);
  }
  {
    Client flooding(server.port());
    flooding.send(refused);
    bool stopped = false;
    const std::string piece(1 << 20, 'b');
    for (int i = 0; i < 256 && !stopped; ++i) stopped = !flooding.send(piece);
    EXPECT_TRUE(stopped);
  }
}

// A body that keeps coming, but too slowly, ends by its floor-rate deadline or
// the request's, whichever comes first; each byte alone beats the progress limit.
TEST(HttpServer, DrippedBodyEndsByItsDeadline) {
  struct Case {
    const char* name;
    std::chrono::milliseconds bodyGrace;
    std::uint64_t floorRate;
    std::chrono::milliseconds request;
  };
  const Case cases[] = {
      {"floor rate", 300ms, 100, 60s},
      {"request deadline", 60s, 1, 800ms},
  };
  for (const Case& c : cases) {
    Calls calls;
    HttpLimits limits = shortLimits();
    limits.bodyGrace = c.bodyGrace;
    limits.bodyFloorRate = c.floorRate;
    limits.request = c.request;
    Server server(echoHandler(calls), limits);
    Client client(server.port());
    const auto start = Clock::now();
    client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{");
    bool ended = false;
    // A byte every 100 ms: ten a second, under the floor rate of a hundred.
    while (!ended && Clock::now() - start < 5s) {
      ended = !client.send(" ") || client.receiveAll(100ms).end != Client::End::TimedOut;
    }
    EXPECT_TRUE(ended) << c.name;
    EXPECT_LT(Clock::now() - start, 2s) << c.name;
    EXPECT_TRUE(eventually([&] { return calls.failuresSeen().size() == 1; }, 2s)) << c.name;
  }
}

// At the cap, the next connection waits in the system's queue without errors,
// and is served once an open one ends.
TEST(HttpServer, ConnectionCapPausesAccepting) {
  Calls calls;
  HttpLimits limits = shortLimits();
  limits.idle = 10s;
  limits.connections = 2;
  ::testing::internal::CaptureStderr();
  Server server(echoHandler(calls), limits);
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(open.back()->send(kSmallPost));
    EXPECT_TRUE(open.back()->receiveResponse().ends_with("{\"bytes\": 2}"));
  }
  Client waiting(server.port());
  ASSERT_TRUE(waiting.send(kSmallPost));
  EXPECT_EQ(waiting.receiveResponse(500ms), "");
  EXPECT_EQ(calls.count, 2);
  open.front()->close();
  EXPECT_TRUE(waiting.receiveResponse().ends_with("{\"bytes\": 2}"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Replies with the status the body's length asks for: a hundred more than it.
asio::awaitable<void> replyAsAsked(ReplyWriter& w, RequestBody& r, Calls& calls) {
  std::string echoed = co_await readBody(r, calls);
  const int status = 100 + std::stoi(echoed.substr(echoed.find(':') + 1));
  co_await w.write("{}", static_cast<ReplyStatus>(status));
}

// Each status as asked; an Ok reply is as it always was, a busy one says when
// to come back and closes.
TEST(HttpServer, ReplyStatuses) {
  Calls calls;
  Server server([&](ReplyWriter& w, RequestBody& r) { return replyAsAsked(w, r, calls); });
  struct Case {
    int status;
    std::string reply;
    bool closes;
  };
  const std::string tail = "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\n{}";
  const Case cases[] = {
      {200, "HTTP/1.1 200 OK\r\n" + tail, false},
      {400, "HTTP/1.1 400 Bad Request\r\n" + tail, false},
      {422, "HTTP/1.1 422 Unprocessable Entity\r\n" + tail, false},
      {503,
       "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}",
       true},
  };
  for (const Case& c : cases) {
    Client client(server.port());
    const size_t length = static_cast<size_t>(c.status - 100);
    ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                            std::to_string(length) + "\r\n\r\n" + std::string(length, ' ')));
    EXPECT_EQ(client.receiveResponse(), c.reply) << c.status;
    EXPECT_EQ(client.receiveAll(c.closes ? 5s : 200ms).end,
              c.closes ? Client::End::Closed : Client::End::TimedOut)
        << c.status;
  }
}

std::string postOf(size_t bytes, const std::string& fields = "") {
  return "POST / HTTP/1.1\r\nHost: x\r\n" + fields + "Content-Length: " + std::to_string(bytes) +
         "\r\n\r\n" + std::string(bytes, 'b');
}

// Holds the body's room for a while after reading it; a busy refusal goes at once.
asio::awaitable<void> holdAfterBody(ReplyWriter& w, RequestBody& r, Calls& calls,
                                    std::chrono::milliseconds hold) {
  std::string reply = co_await readBody(r, calls);
  if (!r.overloaded()) {
    asio::steady_timer timer(co_await asio::this_coro::executor, hold);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_await w.write(reply, statusOf(r));
}

// Room for one 1000-byte body at a time: the second waits, before its 100
// Continue, for the first's handler to end, and is served if that comes within
// the wait; else it is turned away as busy, told when to come back.
TEST(HttpServer, BodyMemoryMakesRequestsWaitForRoom) {
  struct Case {
    const char* name;
    std::chrono::milliseconds hold;  // the first's handler, after its body
    std::chrono::milliseconds wait;
    std::string firstReply;
  };
  const Case cases[] = {
      {"room frees within the wait", 500ms, 3s, "HTTP/1.1 100 Continue\r\n\r\n"},
      {"the wait ends first", 2s, 300ms, "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\n"},
  };
  for (const Case& c : cases) {
    Calls calls;
    HttpLimits limits = shortLimits();
    limits.bodyMemory = bodyCost(1000) + 100;
    limits.bodyWait = c.wait;
    Server server(
        [&](ReplyWriter& w, RequestBody& r) { return holdAfterBody(w, r, calls, c.hold); }, limits);
    Client first(server.port());
    ASSERT_TRUE(first.send(postOf(1000)));
    std::this_thread::sleep_for(100ms);
    Client second(server.port());
    const auto start = Clock::now();
    ASSERT_TRUE(second.send(
        "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n"));
    std::string reply = second.receiveResponse();
    const auto waited = Clock::now() - start;
    EXPECT_TRUE(reply.starts_with(c.firstReply)) << c.name << ": " << reply;
    if (reply.starts_with("HTTP/1.1 100")) {
      EXPECT_GE(waited, c.hold - 200ms) << c.name;
      ASSERT_TRUE(second.send(std::string(1000, 'b')));
      reply = second.receiveResponse();
      EXPECT_TRUE(reply.ends_with("{\"bytes\": 1000}")) << c.name << ": " << reply;
    } else {
      EXPECT_GE(waited, c.wait - 50ms) << c.name;
      EXPECT_LT(waited, c.hold) << c.name;
      EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << c.name;
      EXPECT_EQ(second.receiveAll().end, Client::End::Closed) << c.name;
    }
    EXPECT_TRUE(first.receiveResponse().ends_with("{\"bytes\": 1000}")) << c.name;
  }
}

std::string chunked(size_t bytes) {
  return chunkedHead() + "Connection: close\r\n\r\n" + chunks(bytes / 1000, 1000) + "0\r\n\r\n";
}

// A body that would cost more than the whole budget gets the too-large
// refusal, a fixed length before its bytes are read; a chunked body takes its
// cost as it comes, so a small one needs little room and a long one is refused
// once it outgrows the budget.
TEST(HttpServer, BodyMemoryBoundsOneRequest) {
  Calls calls;
  HttpLimits limits = shortLimits();
  limits.bodyMemory = bodyCost(700'000);
  Server server(echoHandler(calls), limits);
  struct Case {
    const char* name;
    std::string request;
    std::string body;
  };
  const Case cases[] = {
      {"fixed length within the budget", postOf(700'000, "Connection: close\r\n"),
       "{\"bytes\": 700000}"},
      {"fixed length beyond it", postOf(700'001, "Expect: 100-continue\r\n").substr(0, 90),
       "{\"error\": \"request body too large\"}"},
      {"small chunked body", chunked(1000), "{\"bytes\": 1000}"},
      {"chunked body within the budget", chunked(650'000), "{\"bytes\": 650000}"},
      {"chunked body beyond it", chunked(800'000), "{\"error\": \"request body too large\"}"},
  };
  for (const Case& c : cases) {
    Client client(server.port());
    client.send(c.request);
    Client::Received received = client.receiveAll();
    EXPECT_EQ(received.data.find("100 Continue"), std::string::npos) << c.name;
    EXPECT_TRUE(received.data.ends_with("\r\n\r\n" + c.body))
        << c.name << ": " << received.data.substr(0, 300);
    EXPECT_EQ(received.end, Client::End::Closed) << c.name;
  }
}

// Records what callerLeft() says once the body is read, waiting up to a second
// for it to turn true.
asio::awaitable<void> watchCaller(ReplyWriter& w, RequestBody& r, Calls& calls) {
  co_await readBody(r, calls);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool left = false;
  for (int i = 0; i < 50 && !left; ++i) {
    left = r.callerLeft();
    timer.expires_after(20ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  calls.failed(left ? "left" : "stayed");
  co_await w.write("{}");
}

TEST(HttpServer, CallerLeft) {
  struct Case {
    const char* name;
    std::string request;
    std::function<void(Client&)> then;
    std::string seen;
  };
  const Case cases[] = {
      {"waits for the reply", kSmallPost, [](Client&) {}, "stayed"},
      {"sent its next request", kSmallPost + kSmallPost, [](Client&) {}, "stayed"},
      {"closed", kSmallPost, [](Client& c) { c.close(); }, "left"},
      {"reset", kSmallPost, [](Client& c) { c.close(true); }, "left"},
  };
  for (const Case& c : cases) {
    Calls calls;
    Server server([&](ReplyWriter& w, RequestBody& r) { return watchCaller(w, r, calls); });
    Client client(server.port());
    ASSERT_TRUE(client.send(c.request));
    std::this_thread::sleep_for(100ms);
    c.then(client);
    ASSERT_TRUE(eventually([&] { return !calls.failuresSeen().empty(); }, 3s)) << c.name;
    EXPECT_EQ(calls.failuresSeen().front(), c.seen) << c.name;
  }
}

// Connections the system queued before the stop, whose requests arrive just
// after it, all get their replies.
TEST(HttpServer, StopServesConnectionsQueuedBeforeIt) {
  constexpr int kClients = 40;
  Calls calls;
  HttpLimits limits = shortLimits();
  limits.idle = 10s;
  limits.stopGrace = 2s;
  Server server(echoHandler(calls), limits);
  server.blockListener(300ms);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(server.port()));
  std::atomic<bool> drained{false};
  server.stop([&drained] { drained = true; });
  // The listener has taken them in, and found no request yet.
  std::this_thread::sleep_for(500ms);
  for (auto& client : clients) ASSERT_TRUE(client->send(kSmallPost));
  int served = 0;
  for (auto& client : clients) served += client->receiveResponse().ends_with("{\"bytes\": 2}");
  EXPECT_EQ(served, kClients);
  EXPECT_TRUE(eventually([&] { return drained.load(); }, 5s));
}

asio::awaitable<void> neverEnds(ReplyWriter& w, Calls& calls) {
  ++calls.count;
  asio::steady_timer timer(co_await asio::this_coro::executor, 20s);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await w.write("{}");
}

// A stop ends what still runs once the request time and the reply's grace
// are over, however long the handler would take.
TEST(HttpServer, StopEndsWithinTheRequestTime) {
  Calls calls;
  std::promise<unsigned short> port;
  ServerSettings settings;
  settings.requestTimeout = 1s;
  auto served = std::async(std::launch::async, [&] {
    return serveHttp(
        0, [&](ReplyWriter& w, RequestBody&) { return neverEnds(w, calls); },
        [&](std::int64_t bound) { port.set_value(static_cast<unsigned short>(bound)); }, settings);
  });
  Client client(port.get_future().get());
  ASSERT_TRUE(client.send(kSmallPost));
  ASSERT_TRUE(eventually([&] { return calls.count == 1; }, 5s));
  const auto start = Clock::now();
  ::kill(::getpid(), SIGTERM);
  // The request's time, then what committed work and the reply may take past it.
  const auto most = 1s + HttpLimits{}.committed + HttpLimits{}.replyGrace + 2s;
  ASSERT_EQ(served.wait_for(most + 5s), std::future_status::ready);
  EXPECT_TRUE(served.get().has_value());
  EXPECT_GE(Clock::now() - start, 900ms);
  EXPECT_LT(Clock::now() - start, most);
}

}  // namespace
}  // namespace ferrypost
