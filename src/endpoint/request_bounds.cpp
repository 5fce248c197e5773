// The counts behind the bounds on one request, and the texts that refuse it.
#include "endpoint/request_bounds.h"

#include <string>

namespace ferrypost {

Result<> RequestBounds::admitRecipient() {
  if (++recipients_ <= kMaxRecipients) return {};
  return Error{"too many recipients: more than " + std::to_string(kMaxRecipients) +
               " in to, cc and bcc"};
}

Result<> RequestBounds::admitAttachment() {
  if (++attachments_ <= kMaxAttachments) return {};
  return Error{"too many attachments: more than " + std::to_string(kMaxAttachments)};
}

Result<> RequestBounds::admitInline() {
  if (++attachments_ <= kMaxAttachments) return {};
  return Error{"too many attachments and inline parts: more than " +
               std::to_string(kMaxAttachments)};
}

Result<> RequestBounds::admitReplyTo() {
  if (++replyTo_ <= kMaxReplyTo) return {};
  return Error{"too many reply-to addresses: more than " + std::to_string(kMaxReplyTo)};
}

Result<> RequestBounds::admitHeader() {
  if (++headers_ <= kMaxHeaders) return {};
  return Error{"too many headers: more than " + std::to_string(kMaxHeaders)};
}

Result<> RequestBounds::admitShortText(std::size_t bytes) {
  shortTexts_ += bytes;
  if (shortTexts_ <= kMaxShortTexts) return {};
  return Error{"texts too long: more than " + std::to_string(kMaxShortTexts) +
               " bytes besides the message and the attachment contents"};
}

}  // namespace ferrypost
