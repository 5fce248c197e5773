#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace ferrypost {

// One piece of a request body as it arrives.
struct BodyPiece {
  std::string_view data;              // valid until the next read
  std::optional<std::string> failure; // receiving the body failed
  bool end = false;                   // the body is complete (or failed)
};

// What the endpoint needs of an HTTP exchange: the body in pieces, and one
// place to write the reply body. The HTTP server supplies both.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  virtual boost::asio::awaitable<BodyPiece> next() = 0;
};

class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  // Sends the reply; a caller that has gone away is not an error here.
  virtual boost::asio::awaitable<void> write(std::string body) = 0;
};

}  // namespace ferrypost
