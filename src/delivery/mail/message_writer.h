#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "delivery/mail/body_encoding.h"
#include "delivery/mail/media_types.h"
#include "delivery/mail/message.h"

namespace ferrypost {

// What the writer takes from outside: the clock for the Date header, the
// random source for boundaries and the media-type table. Tests pin them.
struct WriterSeams {
  std::function<std::chrono::system_clock::time_point()> clock = std::chrono::system_clock::now;
  std::function<bool(unsigned char*, size_t)> random = secureRandom;
  MediaTypeTable* mediaTypes = &ferrypost::mediaTypes();
  // The right side of a message identifier when the sender has no domain.
  std::function<std::string()> hostName = localHostName;

  static bool secureRandom(unsigned char* out, size_t n);
  static std::string localHostName();
};

// What makes one writing of a message unlike another. A second writer given
// the same stamps writes the same bytes.
struct MessageStamps {
  std::string date;
  std::string messageId;  // "<random@domain>"
  // Empty for a message of one part. Nested multiparts take it with "alt-"
  // or "rel-" before it: no delimiter line then begins with another's.
  std::string boundary;
};

// Writes a message in its MIME layout as a pull source: each call to next()
// gives the following piece, so the message is never assembled whole.
class MessageWriter {
 public:
  explicit MessageWriter(const Message& message, WriterSeams seams = {});

  // Makes the stamps: the date, the message identifier and, for a message
  // of several parts, the boundary. Fails when the random source does, and then
  // nothing may be written.
  Result<> start();
  // Writes with the stamps of another writing of the same message.
  void start(MessageStamps stamps);
  const MessageStamps& stamps() const { return stamps_; }
  // Header lines (CR LF included) written before every other, such as a
  // signature made over a first writing. Only before the first next().
  void writeFirst(std::string lines) { first_ = std::move(lines); }
  // The next piece of the message; empty once it is complete.
  std::string_view next();

  static constexpr size_t kPieceSize = 16 * 1024;

 private:
  // The message after its own header fields, in the order written: fixed
  // texts (part heads, delimiters), bodies to encode, attached parts.
  struct Step {
    enum class Kind { Literal, Body, PartHead, PartContent };
    Kind kind;
    std::string literal = {};
    std::string_view text = {};
    const Attachment* part = nullptr;
  };
  struct Entity;

  Error failStart();
  void produce();
  void writeHeaders();
  void plan(const Entity& entity, bool top);
  Entity layout() const;
  bool multipart() const;

  const Message& message_;
  WriterSeams seams_;
  MessageStamps stamps_;
  std::string first_;
  std::string piece_;
  bool headersWritten_ = false;
  bool done_ = false;
  std::vector<Step> steps_;
  size_t step_ = 0;
  size_t position_ = 0;  // within the body or the current attachment block
  size_t block_ = 0;     // of the current attachment
  QuotedPrintableEncoder qp_;
  Base64LineEncoder base64_;
};

// "Wed, 03 Jul 2024 09:30:00 +0200" in the host's local time zone.
std::string formatDate(std::chrono::system_clock::time_point when);

}  // namespace ferrypost
