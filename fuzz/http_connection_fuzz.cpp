// Arbitrary bytes, in arbitrary pieces, through the real connection code over
// a socket pair, to a stub handler. The connection must end by itself once the
// client stops sending, and what comes back must be whole HTTP responses. The
// body memory is small and partly held, so requests wait for room and some are
// turned away as busy.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/http_connection.h"

using namespace ferrypost;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::local::stream_protocol;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void fail(const char* why, const std::string& output) {
  std::fprintf(stderr, "%s\n--- output ---\n%s\n", why, output.c_str());
  std::abort();
}

// How the stub handler treats a request.
enum class Mode { ReadAllThenWrite, WriteUnread, ReadOnePieceThenWrite, ReadAllWriteNothing };

struct Stub {
  Mode mode;
  ReplyStatus status;  // of a reply that is not busy
  std::chrono::milliseconds requestLimit;
  int calls = 0;
};

asio::awaitable<void> stubHandler(ReplyWriter& reply, RequestBody& body, Stub& stub) {
  ++stub.calls;
  const auto now = RequestBody::Clock::now();
  if (body.deadline() < now - stub.requestLimit || body.deadline() > now + stub.requestLimit) {
    fail("deadline not within the request limit", "");
  }
  // Any answer will do; the look must neither block nor take a byte.
  body.callerLeft();
  size_t bytes = 0;
  std::string failure;
  if (stub.mode != Mode::WriteUnread) {
    for (;;) {
      auto piece = co_await body.next();
      if (!piece) {
        failure = piece.error().text;
        break;
      }
      bytes += piece->data.size();
      if (piece->end || stub.mode == Mode::ReadOnePieceThenWrite) break;
    }
  }
  if (stub.mode == Mode::ReadAllWriteNothing) co_return;
  body.callerLeft();
  const ReplyStatus status = body.overloaded() ? ReplyStatus::Busy : stub.status;
  // Every reply body starts with "{", which tells a body from the next response.
  co_await reply.write(failure.empty() ? "{" + std::to_string(bytes) + "}" : "{" + failure + "}",
                       status);
}

asio::awaitable<void> sendPieces(stream_protocol::socket& client,
                                 const std::vector<std::string>& pieces, bool& sent) {
  for (const std::string& piece : pieces) {
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(piece), kTuple);
    if (ec) break;
    // Let the server read this piece before the next one arrives.
    for (int i = 0; i < 3; ++i) co_await asio::post(client.get_executor(), asio::use_awaitable);
  }
  boost::system::error_code ignored;
  client.shutdown(stream_protocol::socket::shutdown_send, ignored);
  sent = true;
}

asio::awaitable<void> receiveAll(stream_protocol::socket& client, std::string& output,
                                 bool& ended) {
  char buffer[4096];
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(buffer), kTuple);
    output.append(buffer, n);
    if (ec) break;
  }
  ended = true;
}

// The output is a series of whole responses of the kinds the server sends,
// and nothing follows one that closes the connection.
int checkResponses(const std::string& output) {
  std::string_view rest = output;
  int replies = 0;
  while (!rest.empty()) {
    size_t headerEnd = rest.find("\r\n\r\n");
    if (headerEnd == std::string_view::npos) fail("response header cut short", output);
    // A HEAD reply announces a body it does not carry.
    const bool bodyFollows = headerEnd + 4 < rest.size() && rest[headerEnd + 4] == '{';
    http::response_parser<http::string_body> parser;
    parser.skip(!bodyFollows);
    parser.eager(true);
    boost::system::error_code ec;
    size_t used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
    if (ec || !parser.is_done()) fail("malformed response", output);
    const std::string_view raw = rest.substr(0, used);
    rest.remove_prefix(used);
    const auto& res = parser.get();
    // The handler's replies carry a content type; the server's own carry none.
    const bool handlerReply = res[http::field::content_type] == "text/plain; charset=utf-8";
    switch (res.result_int()) {
      case 100:
        if (raw != "HTTP/1.1 100 Continue\r\n\r\n") fail("malformed 100 Continue", output);
        continue;
      case 503:
        if (res[http::field::retry_after].empty() || res.keep_alive()) {
          fail("busy reply without Retry-After or close", output);
        }
        [[fallthrough]];
      case 200:
      case 422:
        if (!handlerReply) fail("reply without its content type", output);
        break;
      case 301:
      case 400:
      case 431: break;
      default: fail("unexpected status", output);
    }
    replies += handlerReply;
    if (!res.keep_alive() && !rest.empty()) fail("bytes after a closing response", output);
  }
  return replies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::io_context ioc;
  static const HttpLimits limits = [] {
    HttpLimits l;
    l.idle = l.header = l.progress = l.lingerIdle = l.lingerTotal = std::chrono::seconds(2);
    l.request = std::chrono::seconds(3);
    l.replyGrace = l.bodyGrace = std::chrono::seconds(1);
    l.bodyFloorRate = 1024;
    l.bodyWait = std::chrono::milliseconds(20);
    return l;
  }();
  constexpr ReplyStatus kStatuses[] = {ReplyStatus::Ok, ReplyStatus::BadRequest,
                                       ReplyStatus::Conflict, ReplyStatus::Busy};

  FuzzedDataProvider input(data, size);
  Stub stub{static_cast<Mode>(input.ConsumeIntegralInRange<int>(0, 3)),
            kStatuses[input.ConsumeIntegralInRange<int>(0, 3)], limits.request};
  // Room for bodies of a few KiB, part of it held by someone else.
  auto bodyMemory = std::make_shared<SharedBudget>(
      bodyCost(input.ConsumeIntegralInRange<std::uint64_t>(0, 8192)));
  bodyMemory->tryTake(input.ConsumeIntegralInRange<std::uint64_t>(0, bodyCost(2048)));
  std::vector<std::string> pieces;
  while (input.remaining_bytes() > 0) {
    pieces.push_back(input.ConsumeBytesAsString(input.ConsumeIntegralInRange<size_t>(1, 512)));
  }

  stream_protocol::socket server(ioc), client(ioc);
  asio::local::connect_pair(server, client);
  RequestHandler handler = [&stub](ReplyWriter& w, RequestBody& r) {
    return stubHandler(w, r, stub);
  };
  spawnConnection(HttpSocket(std::move(server)), handler, limits, std::make_shared<StopState>(),
                  bodyMemory);
  std::string output;
  bool sent = false, ended = false;
  asio::co_spawn(ioc, sendPieces(client, pieces, sent), asio::detached);
  asio::co_spawn(ioc, receiveAll(client, output, ended), asio::detached);
  ioc.restart();
  ioc.run_for(std::chrono::seconds(10));
  if (!ioc.stopped() || !sent || !ended) fail("the connection did not end", output);

  int replies = checkResponses(output);
  // A request cut short gets no reply; every other handled request gets one.
  if (replies > stub.calls || replies + 1 < stub.calls) fail("replies and requests differ", output);
  return 0;
}
