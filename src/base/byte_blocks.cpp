// Large byte contents kept in fixed-size blocks, written in place as they arrive.
#include "base/byte_blocks.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace ferrypost {

ByteBlocks::Block::Block(Block&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBlocks::Block& ByteBlocks::Block::operator=(Block&& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  return *this;
}

ByteBlocks::Block::~Block() { std::free(data_); }

// realloc, not new and copy: a large block is a mapping of its own, which the
// system moves to its new size without copying a byte or touching a page.
void ByteBlocks::Block::reserve(size_t capacity) {
  void* grown = std::realloc(data_, capacity);
  if (!grown) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
}

// A whole block on a 2 MiB boundary, marked for the system's huge pages where
// it has them: one page fault and one page to clear instead of 512 of each,
// which cost more than the bytes' decoding.
void ByteBlocks::Block::reserveWhole() {
  void* block = std::aligned_alloc(kHugePage, kHugePage);
  if (!block) throw std::bad_alloc();
  madvise(block, kHugePage, MADV_HUGEPAGE);  // a hint: without it, small pages
  data_ = static_cast<char*>(block);
  capacity_ = kBlockSize;
}

std::span<char> ByteBlocks::room(size_t most) {
  if (blocks_.empty()) {
    blocks_.emplace_back().reserve(std::min(most, kBlockSize));
  } else if (blocks_.back().size_ == kBlockSize) {
    // Past the first block the content is large: a whole block at once.
    blocks_.emplace_back().reserveWhole();
  }
  Block& last = blocks_.back();
  const size_t wanted = std::min(most, kBlockSize - last.size_);
  if (last.capacity_ - last.size_ < wanted) {
    last.reserve(std::min(kBlockSize, std::max(last.size_ + wanted, 2 * last.capacity_)));
  }
  return {last.data_ + last.size_, std::min(wanted, last.capacity_ - last.size_)};
}

void ByteBlocks::commit(size_t n) {
  Block& last = blocks_.back();
  last.size_ += n;
  size_ += n;
  if (last.size_ == 0) blocks_.pop_back();
}

void ByteBlocks::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::span<char> to = room(bytes.size());
    std::memcpy(to.data(), bytes.data(), to.size());
    commit(to.size());
    bytes.remove_prefix(to.size());
  }
}

std::string ByteBlocks::joined() const {
  std::string out;
  out.reserve(size_);
  for (const Block& block : blocks_) out.append(block.view());
  return out;
}

}  // namespace ferrypost
