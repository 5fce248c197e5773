#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_blocks.h"

namespace ferrypost {

// An attachment as the reader leaves it: Base64 is decoded while the body streams
// past, so the record holds the bytes, or where decoding stopped.
struct DecodedAttachment {
  ByteBlocks content;
  std::optional<std::uint64_t> failure;
};

// The request record of one mail request.
struct Email {
  std::string from;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string message;
  std::map<std::string, DecodedAttachment> attachments;
  std::string text;  // the plain-text alternative
  std::vector<std::string> replyTo;
  // Extra header fields in the order given; a repeated name replaces its value.
  std::vector<std::pair<std::string, std::string>> headers;
  std::map<std::string, DecodedAttachment> inlines;  // by Content-ID
  bool report = false;  // the reply tells what the server said to each step
  std::optional<std::string> smtpHost;
  std::optional<std::int64_t> smtpPort;
  std::optional<std::string> smtpUser;
  std::optional<std::string> smtpPassword;
};

}  // namespace ferrypost
