// Attachment contents decoded from Base64 while their JSON strings stream past.
#pragma once

#include <string_view>

#include "base/base64.h"
#include "endpoint/email.h"

namespace ferrypost {

// Decodes one attachment string at a time, piece by piece, straight into the
// attachment's blocks: no piece and no whole text is kept.
class AttachmentDecoder {
 public:
  // A string for `target` begins: its bytes replace what the attachment held.
  void begin(DecodedAttachment& target);
  // The next piece of the string, escapes already resolved by the parser.
  void feed(std::string_view piece);
  // The string has ended: the attachment keeps where decoding stopped, if it did.
  void end();

 private:
  static constexpr size_t kSmallPiece = 64;

  DecodedAttachment* target_ = nullptr;
  Base64Decoder decoder_;
};

}  // namespace ferrypost
