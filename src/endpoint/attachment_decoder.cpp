// Streaming Base64 decoding of attachment strings into the request record.
#include "endpoint/attachment_decoder.h"

#include <algorithm>

namespace ferrypost {

void AttachmentDecoder::begin(DecodedAttachment& target) {
  target = DecodedAttachment{};
  target_ = &target;
  decoder_ = Base64Decoder{};
}

// Each part of the piece goes to where its bytes are kept, with no copy in
// between: as much text as the room left in the last block surely holds.
void AttachmentDecoder::feed(std::string_view piece) {
  ByteBlocks& content = target_->content;
  while (!piece.empty()) {
    const std::span<char> room = content.room(Base64Decoder::maxDecodedSize(piece.size()));
    // Four characters give at most three bytes.
    size_t take = std::min(piece.size(), room.size() / 3 * 4);
    if (take > 0) {
      char* end = decoder_.feed(piece.substr(0, take), room.data());
      content.commit(static_cast<size_t>(end - room.data()));
    } else {
      // Less than a group's room left in the block: a few groups go through here.
      char bytes[Base64Decoder::maxDecodedSize(kSmallPiece)];
      take = std::min(piece.size(), kSmallPiece);
      char* end = decoder_.feed(piece.substr(0, take), bytes);
      content.append(std::string_view(bytes, static_cast<size_t>(end - bytes)));
    }
    piece.remove_prefix(take);
  }
}

void AttachmentDecoder::end() {
  target_->failure = decoder_.finish();
  target_ = nullptr;
}

}  // namespace ferrypost
