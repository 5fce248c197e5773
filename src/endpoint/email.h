#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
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
  std::string From;
  std::vector<std::string> To;
  std::vector<std::string> Cc;
  std::vector<std::string> Bcc;
  std::string Subject;
  std::string Message;
  std::map<std::string, DecodedAttachment> Attachments;
  std::optional<std::string> Smtphost;
  std::optional<std::int64_t> Smtpport;
  std::optional<std::string> Smtpuser;
  std::optional<std::string> Smtppassword;
};

}  // namespace ferrypost
