#include "http/http_connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/metrics.h"
#include "http/http_stream.h"
#include "http/idempotency.h"
#include "http/request_parser.h"
#include "http/router.h"

namespace ferrypost {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

constexpr std::string_view kTooLarge = "request body too large";
constexpr std::string_view kBusy = "server busy: no room for the request body now";
// Long enough for other requests to end and give back their room.
constexpr int kRetryAfterSeconds = 5;
// A chunked body's first take covers this much of it; each later take at
// least doubles what is covered, so a large body takes few times.
constexpr std::uint64_t kFirstChunkedCover = 256 * 1024;

// Beast hands out its category only inside a code. Any code of that category is a
// parse fault; the same number from the socket's category is something else.
bool isHttpParseError(const error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_target).category();
}

// One request on a connection: feeds the body to the handler in pieces and
// sends the reply it writes. The body's cost is taken from the body memory
// before its bytes are read (a chunked body's, in steps as it arrives) and
// given back once the handler has returned.
class Exchange final : public RequestBody, public ReplyWriter {
 public:
  Exchange(HttpStream& stream, const StopState& stop, RequestParser& parser, size_t headerSize,
           bool tooLarge, SharedBudget* bodyMemory, const HttpLimits& limits,
           IdempotencyTable* keys)
      : stream_(stream),
        stop_(stop),
        parser_(parser),
        bodyMemory_(bodyMemory),
        limits_(limits),
        trailerRoom_(kHeaderLimit - std::min<size_t>(headerSize, kHeaderLimit)),
        head_(parser.method() == http::verb::head),
        expectsContinue_(parser.version() >= 11 && parser.expectsContinue()),
        body_(tooLarge ? Body::Refused : Body::Reading),
        keys_(keys) {
    // Hashed only when a repeat may have to be told apart from its first.
    if (keys_ && parser.keyField() == RequestParser::KeyField::Valid) hasher_.emplace();
  }

  asio::awaitable<Result<BodyPiece>> next() override {
    if (body_ == Body::Refused) {
      body_ = Body::Failed;
      co_return Error{std::string(kTooLarge)};
    }
    if (body_ == Body::Failed) co_return BodyPiece{{}, true};
    if (!covering_) {
      covering_ = true;
      // Before any 100 Continue: a client told to wait sends nothing it would lose.
      std::uint64_t first = parser_.content_length().value_or(0);
      if (parser_.chunked()) {
        first = kFirstChunkedCover;
        if (bodyMemory_) first = std::min(first, bodyBytesWithin(*bodyMemory_));
      }
      auto failed = co_await cover(first);
      if (failed) co_return *failed;
    }
    if (parser_.is_done()) co_return BodyPiece{{}, true};
    auto [data, ec] = co_await readPiece();
    if (ec) {
      co_return Error{ec == http::error::body_limit ? std::string(kTooLarge) : ec.message()};
    }
    if (data.size() > covered_ - seen_) {
      // Only a chunked body comes to this.
      std::uint64_t wanted = std::max(2 * covered_, seen_ + data.size());
      if (bodyMemory_ && bodyCost(wanted) > bodyMemory_->total()) {
        wanted = std::max<std::uint64_t>(seen_ + data.size(), bodyBytesWithin(*bodyMemory_));
      }
      auto failed = co_await cover(wanted);
      if (failed) co_return *failed;
    }
    seen_ += data.size();
    if (hasher_) hasher_->add(data);
    co_return BodyPiece{data, parser_.is_done()};
  }

  bool overloaded() const override { return overloaded_; }
  Clock::time_point deadline() const override { return stream_.requestDeadline(); }
  bool callerLeft() override { return stream_.callerLeft(); }
  asio::awaitable<Claim> claim() override {
    if (!claim_) claim_ = co_await claimKey();
    co_return *claim_;
  }

  asio::awaitable<void> write(std::string body, ReplyStatus status) override {
    // Kept before it leaves: a caller gone meanwhile may repeat the request.
    if (hold_ && status == ReplyStatus::Ok) hold_.keep(status, body);
    hold_.release();
    written_ = true;
    if (stream_.endsNow()) co_return;
    // A client still waiting for 100 Continue may send its body or not: the
    // connection cannot carry another request.
    if (expectsContinue_ && !parser_.is_done()) stream_.endAt(ConnectionEnd::AfterReply);
    if (stop_.stopping()) stream_.endAt(ConnectionEnd::AfterReply);
    http::response<http::string_body> res{static_cast<http::status>(status), parser_.version()};
    if (status == ReplyStatus::Busy) {
      // The body it did not read may still be on its way: closing is simplest.
      stream_.endAt(ConnectionEnd::AfterReply);
      res.set(http::field::retry_after, std::to_string(kRetryAfterSeconds));
    }
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    res.keep_alive(stream_.open());
    res.prepare_payload();
    co_await stream_.write(res, head_);
  }

  bool written() const { return written_; }
  // The handler wrote nothing: its key is free for a waiter or a repeat.
  void releaseKey() { hold_.release(); }

  // Gives back the body's room, then reads and drops what the handler left of
  // the body.
  asio::awaitable<void> drain() {
    share_.release();
    while (!parser_.is_done() && body_ == Body::Reading) co_await readPiece();
  }

 private:
  asio::awaitable<Claim> claimKey() {
    if (!keys_) co_return Claim::Proceed;
    switch (parser_.keyField()) {
      case RequestParser::KeyField::Absent: co_return Claim::Proceed;
      case RequestParser::KeyField::Invalid: co_return Claim::BadKey;
      case RequestParser::KeyField::Valid: break;
    }
    // The digest covers the whole body; one that did not arrive whole cannot
    // be matched with its first, nor run.
    while (!parser_.is_done() && body_ == Body::Reading) co_await next();
    if (!parser_.is_done() || body_ != Body::Reading) co_return Claim::Busy;
    auto outcome =
        co_await keys_->claim(std::string(parser_.idempotencyKey()), hasher_->finish(), deadline());
    if (outcome.claim == Claim::Answered) {
      co_await write(outcome.reply->body, outcome.reply->status);
    }
    hold_ = std::move(outcome.hold);
    co_return outcome.claim;
  }

  enum class Body {
    Reading,
    Refused,  // over the limit: the next piece is the refusal
    Failed,   // refused or cut short: no more pieces
  };

  static std::uint64_t bodyBytesWithin(const SharedBudget& budget) {
    return budget.total() < bodyCost(0) ? 0 : (budget.total() - bodyCost(0)) / 4;
  }

  asio::awaitable<std::pair<std::string_view, error_code>> readPiece() {
    if (expectsContinue_) {
      // Sent only when the body is wanted, so clients do not stall waiting.
      expectsContinue_ = false;
      co_await stream_.writeRaw("HTTP/1.1 100 Continue\r\n\r\n");
    }
    auto [data, ec] = co_await stream_.readBody(parser_, trailerRoom_);
    if (ec) {
      body_ = Body::Failed;
      stream_.endAt(ConnectionEnd::AfterReply);
    }
    co_return std::pair{data, ec};
  }

  // Takes the cost of the body's first `bytes` beyond what is taken already;
  // the failure, when the room cannot be had, ends the body.
  asio::awaitable<std::optional<Error>> cover(std::uint64_t bytes) {
    if (bodyMemory_) {
      const std::uint64_t cost = bodyCost(bytes);
      std::optional<Error> failure;
      if (cost > bodyMemory_->total()) {
        failure = Error{std::string(kTooLarge)};
      } else if (cost > share_.units()) {
        const std::uint64_t more = cost - share_.units();
        const auto until = std::min(Clock::now() + limits_.bodyWait, stream_.requestDeadline());
        // Not `if (co_await ...)`: g++ 12 miscompiles a co_await in a condition.
        const bool taken = co_await bodyMemory_->take(more, until);
        if (taken) {
          if (share_.units() == 0) {
            share_ = BudgetShare(*bodyMemory_, more);
          } else {
            share_.add(more);
          }
        } else {
          overloaded_ = true;
          failure = Error{std::string(kBusy)};
        }
      }
      if (failure) {
        // The body stays unread: the connection cannot carry another request.
        body_ = Body::Failed;
        stream_.endAt(ConnectionEnd::AfterReply);
        co_return failure;
      }
    }
    covered_ = bytes;
    co_return std::nullopt;
  }

  HttpStream& stream_;
  const StopState& stop_;
  RequestParser& parser_;
  SharedBudget* const bodyMemory_;
  const HttpLimits& limits_;
  const size_t trailerRoom_;
  const bool head_;
  bool expectsContinue_;
  Body body_;
  bool written_ = false;
  bool covering_ = false;
  bool overloaded_ = false;
  std::uint64_t covered_ = 0;  // body bytes the share pays for
  std::uint64_t seen_ = 0;     // body bytes handed out
  BudgetShare share_;
  IdempotencyTable* keys_;
  std::optional<BodyHasher> hasher_;
  std::optional<Claim> claim_;
  IdempotencyTable::Hold hold_;
};

// Reads requests, hands each to the handler and writes the replies, until
// the connection's end comes.
asio::awaitable<void> serveRequests(HttpStream& stream, const RequestHandler& handler,
                                    StopState& stop, SharedBudget* bodyMemory,
                                    const HttpLimits& limits, IdempotencyTable* keys) {
  while (stream.open()) {
    co_await stream.awaitRequest(stop);
    if (stream.endsNow()) co_return;
    RequestParser parser(kHeaderLimit, kBodyLimit);
    auto [ec, headerSize] = co_await stream.readHeader(parser);
    if (stream.endsNow()) co_return;
    if (ec == http::error::header_limit) {
      stream.endAt(ConnectionEnd::AfterReply);
      co_await stream.writeBare(http::status::request_header_fields_too_large, 11);
      continue;
    }
    const bool tooLarge = ec == http::error::body_limit;
    if (ec && !tooLarge) {
      stream.endAt(ConnectionEnd::AfterReply);
      if (isHttpParseError(ec)) co_await stream.writeBare(http::status::bad_request, 11);
      continue;
    }
    if (!parser.keepAlive() || tooLarge) stream.endAt(ConnectionEnd::AfterReply);

    RouteDecision decision = route(parser.target());
    if (decision.status != 0) {
      if (!parser.is_done() || stop.stopping()) stream.endAt(ConnectionEnd::AfterReply);
      co_await stream.writeBare(static_cast<http::status>(decision.status), parser.version(),
                                decision.location);
      continue;
    }

    Exchange exchange(stream, stop, parser, headerSize, tooLarge, bodyMemory, limits, keys);
    co_await handler(exchange, exchange);
    if (!exchange.written()) {
      exchange.releaseKey();
      // A handler that answers nothing to a caller that left has given its
      // work up: an empty 200 would pass for success to one that only half-closed.
      if (exchange.callerLeft()) {
        stream.endAt(ConnectionEnd::Failed);
        continue;
      }
      co_await exchange.write("", ReplyStatus::Ok);
    }
    if (stream.open()) co_await exchange.drain();
  }
  if (!stream.endsNow()) co_await stream.closeGracefully();
}

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

asio::awaitable<void> serveConnection(HttpSocket socket, const RequestHandler& handler,
                                      HttpLimits limits, std::shared_ptr<StopState> stop,
                                      std::shared_ptr<SharedBudget> bodyMemory, ConnectionSlot slot,
                                      std::shared_ptr<IdempotencyTable> keys) {
  {
    const metrics::GaugeHold open(metrics::registry().httpConnectionsOpen);
    // Declared outside the try, so that the socket closes after the log line.
    std::optional<HttpStream> stream;
    try {
      co_await serveRequests(stream.emplace(std::move(socket), limits), handler, *stop,
                             bodyMemory.get(), limits, keys.get());
    } catch (...) {
      logLine("HTTP connection ended by an error: " + describe(std::current_exception()));
    }
  }
  // The socket is closed: its descriptor is free for the next connection.
  slot.share.release();
  stop->leave();
}

}  // namespace

void spawnConnection(HttpSocket socket, const RequestHandler& handler, HttpLimits limits,
                     std::shared_ptr<StopState> stop, std::shared_ptr<SharedBudget> bodyMemory,
                     ConnectionSlot slot, std::shared_ptr<IdempotencyTable> keys) {
  stop->enter();
  auto executor = socket.get_executor();
  asio::co_spawn(executor,
                 serveConnection(std::move(socket), handler, limits, std::move(stop),
                                 std::move(bodyMemory), std::move(slot), std::move(keys)),
                 asio::detached);
}

}  // namespace ferrypost
