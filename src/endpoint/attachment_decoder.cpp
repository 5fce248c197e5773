// Streaming Base64 decoding of attachment strings into the request record.
#include "endpoint/attachment_decoder.h"

namespace ferrypost {

void AttachmentDecoder::begin(DecodedAttachment& target) {
  target = DecodedAttachment{};
  target_ = &target;
  decoder_ = Base64Decoder{};
}

void AttachmentDecoder::feed(std::string_view piece) {
  decoded_.clear();
  decoder_.feed(piece, decoded_);
  target_->content.append(decoded_);
}

void AttachmentDecoder::end() {
  target_->failure = decoder_.finish();
  target_ = nullptr;
}

}  // namespace ferrypost
