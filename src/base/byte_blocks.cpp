#include "base/byte_blocks.h"

#include <algorithm>

namespace ferrypost {

void ByteBlocks::append(std::string_view bytes) {
  size_ += bytes.size();
  while (!bytes.empty()) {
    if (blocks_.empty() || blocks_.back().size() == kBlockSize) blocks_.emplace_back();
    std::string& last = blocks_.back();
    const size_t n = std::min(bytes.size(), kBlockSize - last.size());
    // Small contents grow as usual; a block never grows past its size.
    if (last.capacity() < last.size() + n) {
      last.reserve(std::min(kBlockSize, std::max(last.size() + n, 2 * last.capacity())));
    }
    last.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
}

std::string ByteBlocks::joined() const {
  std::string out;
  out.reserve(size_);
  for (const std::string& block : blocks_) out.append(block);
  return out;
}

}  // namespace ferrypost
