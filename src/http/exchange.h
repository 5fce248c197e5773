#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrypost {

// One piece of a request body as it arrives.
struct BodyPiece {
  std::string_view data;  // valid until the next read
  bool end = false;       // the body is complete
};

// What a handler gets of an HTTP exchange: the body in pieces, and one place
// to write the reply body.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // The next piece, or why receiving the body failed. After the end or a
  // failure, it gives an empty last piece.
  virtual boost::asio::awaitable<Result<BodyPiece>> next() = 0;
};

class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  // Sends the reply; a caller that has gone away is not an error here.
  virtual boost::asio::awaitable<void> write(std::string body) = 0;
};

}  // namespace ferrypost
