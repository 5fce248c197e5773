#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/shared_budget.h"
#include "http/exchange.h"
#include "http/idempotency.h"
#include "http/stop_state.h"

namespace ferrypost {

// Serves every request with one handler, whatever its method and path.
using RequestHandler = std::function<boost::asio::awaitable<void>(ReplyWriter&, RequestBody&)>;

// Time limits and bounds of the HTTP side. Tests shorten them.
struct HttpLimits {
  // No request in progress and no byte from the client.
  std::chrono::milliseconds idle{75'000};
  // A request header, from its first byte to its end.
  std::chrono::milliseconds header{60'000};
  // A body read or a reply write that moves no byte.
  std::chrono::milliseconds progress{60'000};
  // Reading and dropping what a client still sends after the server has
  // decided to close: at most this long without a byte, and this long in all.
  std::chrono::milliseconds lingerIdle{5'000};
  std::chrono::milliseconds lingerTotal{30'000};
  // After a stop, how long a connection idle between requests may still bring
  // one: a proxy that picked it from its pool just then gets the reply (told to
  // close) instead of a reset, and by the end its pool no longer holds it.
  std::chrono::milliseconds stopGrace{1'000};
  // From a request's first byte to its reply: body reads end by then, and a
  // reply write by then or `replyGrace` after it began, whichever is later.
  std::chrono::milliseconds request{120'000};
  std::chrono::milliseconds replyGrace{3'000};
  // How long a handler's work may run past the deadline once committed (a
  // delivery that wrote its final dot waits one SMTP time limit for the reply):
  // a stop waits for it too, so the message it sent is answered and logged.
  std::chrono::milliseconds committed{10'000};
  // A body in all: its first read plus this, plus its bytes so far at the
  // floor rate, so that a body dripped a byte at a time still ends.
  std::chrono::milliseconds bodyGrace{60'000};
  std::uint64_t bodyFloorRate = 32 * 1024;  // bytes a second
  // How long a request waits for room for its body before it is turned away as busy.
  std::chrono::milliseconds bodyWait{10'000};
  // Connections open at once; 0: derived from the descriptor limit (connectionCap).
  std::uint64_t connections = 0;
  // Descriptors held apart from the connections, which the derived cap leaves free.
  std::uint64_t keptDescriptors = 0;
  // Bytes that request bodies and what they decode into may hold in all; 0:
  // derived from the machine's memory (derivedBodyMemory).
  std::uint64_t bodyMemory = 0;
};

// What a request's body costs of the body memory: what it decodes into (invalid
// UTF-8 grows to 3 bytes a byte) and the handler's buffers.
constexpr std::uint64_t bodyCost(std::uint64_t bodyBytes) { return 4 * bodyBytes + 64 * 1024; }

// A connection's place among those a server may have open; it frees the place
// when the connection ends.
struct ConnectionSlot {
  std::shared_ptr<SharedBudget> connections;
  BudgetShare share;
};

// A connected stream socket of any kind: TCP from the listener, a socket pair
// in the fuzz target.
using HttpSocket = boost::asio::generic::stream_protocol::socket;

// Serves the requests on one connection until it ends, on the socket's
// executor (a strand of its own). An exception ends this connection only and
// is logged. The handler must outlive the connection. Request bodies take
// their cost from `bodyMemory` (none when null) while their exchange lasts.
// Idempotency keys are claimed in `keys`, shared with the server's other
// connections (none when null: the header is not looked at).
void spawnConnection(HttpSocket socket, const RequestHandler& handler, HttpLimits limits = {},
                     std::shared_ptr<StopState> stop = std::make_shared<StopState>(),
                     std::shared_ptr<SharedBudget> bodyMemory = nullptr, ConnectionSlot slot = {},
                     std::shared_ptr<IdempotencyTable> keys = std::make_shared<IdempotencyTable>());

}  // namespace ferrypost
