// What one request may hold, however small its JSON: each recipient and
// attachment costs far more memory than its few bytes, and header texts are
// copied and encoded several times on their way to the server.
#pragma once

#include <cstddef>

#include "base/error.h"

namespace ferrypost {

// Counts what a request holds as the reader meets it; each admit fails, with
// the text the caller sees, once its count is past the bound.
class RequestBounds {
 public:
  static constexpr std::size_t kMaxRecipients = 10000;  // in to, cc and bcc together
  static constexpr std::size_t kMaxAttachments = 1000;  // with the inline parts
  static constexpr std::size_t kMaxReplyTo = 100;
  static constexpr std::size_t kMaxHeaders = 100;
  // Every text but the message, the text and the attachment and inline contents.
  static constexpr std::size_t kMaxShortTexts = std::size_t{1} << 20;

  Result<> admitRecipient();
  Result<> admitAttachment();
  Result<> admitInline();  // counted with the attachments
  Result<> admitReplyTo();
  Result<> admitHeader();
  Result<> admitShortText(std::size_t bytes);

 private:
  std::size_t recipients_ = 0;
  std::size_t attachments_ = 0;
  std::size_t replyTo_ = 0;
  std::size_t headers_ = 0;
  std::size_t shortTexts_ = 0;  // bytes
};

}  // namespace ferrypost
