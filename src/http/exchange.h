#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrypost {

// One piece of a request body as it arrives.
struct BodyPiece {
  std::string_view data;  // valid until the next read
  bool end = false;       // the body is complete
};

// What a request with an Idempotency-Key may do, once its body is read.
enum class Claim {
  Proceed,   // first with its key, or no key: run it; its reply is kept for repeats
  Answered,  // a repeat: the first one's reply has been sent again, do nothing
  Conflict,  // the key came before with another body: refuse it, do nothing
  BadKey,    // the key is not one (empty, too long, not printable ASCII): refuse it
  Busy,      // a repeat whose first did not end within this one's deadline
};

// What a handler gets of an HTTP exchange: the body in pieces, the request's
// time, whether its caller is still there, and its claim on an idempotency key.
class RequestBody {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~RequestBody() = default;
  // The next piece, or why receiving the body failed. After the end or a
  // failure, it gives an empty last piece.
  virtual boost::asio::awaitable<Result<BodyPiece>> next() = 0;
  // After next() failed: the failure was the server's lack of room for the
  // body, not the caller's fault; the reply goes with ReplyStatus::Busy.
  virtual bool overloaded() const = 0;
  // When the request must have its reply: its first byte plus the request time limit.
  virtual Clock::time_point deadline() const = 0;
  // The caller has closed its connection: work done only for it may stop.
  virtual bool callerLeft() = 0;
  // Called once the whole body is read and found sound, before anything with
  // effects outside the process. Without an Idempotency-Key: Proceed.
  virtual boost::asio::awaitable<Claim> claim() = 0;
};

// The statuses a reply may have; every other reply is 200.
enum class ReplyStatus {
  Ok = 200,
  BadRequest = 400,  // an Idempotency-Key that is not one
  Conflict = 422,    // an idempotency key reused with another body
  Busy = 503,        // no room now: sent with Retry-After
};

class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  // Sends the reply; a caller that has gone away is not an error here. With a
  // claimed idempotency key, an Ok reply is kept for the key's repeats.
  virtual boost::asio::awaitable<void> write(std::string body,
                                             ReplyStatus status = ReplyStatus::Ok) = 0;
};

}  // namespace ferrypost
