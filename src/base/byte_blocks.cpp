// Large byte contents kept in fixed-size blocks, written in place as they arrive.
#include "base/byte_blocks.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace ferrypost {

ByteBlocks::Block::Block(Block&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      whole_(std::exchange(other.whole_, false)) {}

ByteBlocks::Block& ByteBlocks::Block::operator=(Block&& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  std::swap(whole_, other.whole_);
  return *this;
}

namespace {

// Whole blocks given back and kept for the next large content, whichever thread
// takes it: their pages are in place already, so it writes without a page
// fault or a page cleared. Few, so that memory still goes back after a burst.
class KeptBlocks {
 public:
  static constexpr size_t kMost = 2;

  // A kept block, or none.
  char* take() {
    std::lock_guard lock(mutex_);
    return count_ > 0 ? blocks_[--count_] : nullptr;
  }
  // Kept, or freed when enough are kept.
  void give(char* block) {
    {
      std::lock_guard lock(mutex_);
      if (count_ < kMost) {
        blocks_[count_++] = block;
        return;
      }
    }
    std::free(block);
  }

 private:
  std::mutex mutex_;
  char* blocks_[kMost] = {};
  size_t count_ = 0;
};

// Never destroyed: a block may be given back while the process ends.
KeptBlocks& kept() {
  static auto* blocks = new KeptBlocks;
  return *blocks;
}

// A whole block on a 2 MiB boundary, marked for the system's huge pages where
// it has them: one page fault and one page to clear instead of 512 of each,
// which cost more than the bytes' decoding.
char* newWholeBlock() {
  void* block = std::aligned_alloc(ByteBlocks::kHugePage, ByteBlocks::kHugePage);
  if (!block) throw std::bad_alloc();
  madvise(block, ByteBlocks::kHugePage, MADV_HUGEPAGE);  // a hint: without it, small pages
  return static_cast<char*>(block);
}

// A first block that needs more than this becomes a whole one: a content this
// large costs at most four times its size, and a kept block costs nothing new.
constexpr size_t kWholeFrom = 512 * 1024;

}  // namespace

ByteBlocks::Block::~Block() {
  if (whole_) {
    kept().give(data_);
  } else {
    std::free(data_);
  }
}

// realloc, not new and copy: a large block is a mapping of its own, which the
// system moves to its new size without copying a byte or touching a page.
void ByteBlocks::Block::reserve(size_t capacity) {
  if (capacity > kWholeFrom) return becomeWhole(nullptr);
  if (char* block = kept().take()) return becomeWhole(block);
  void* grown = std::realloc(data_, capacity);
  if (!grown) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
}

void ByteBlocks::Block::becomeWhole(char* block) {
  if (!block) block = kept().take();
  if (!block) block = newWholeBlock();
  if (size_ > 0) std::memcpy(block, data_, size_);
  std::free(data_);
  data_ = block;
  capacity_ = kBlockSize;
  whole_ = true;
}

std::span<char> ByteBlocks::room(size_t most) {
  if (blocks_.empty()) {
    blocks_.emplace_back().reserve(std::min(most, kBlockSize));
  } else if (blocks_.back().size_ == kBlockSize) {
    // Past the first block the content is large: a whole block at once.
    blocks_.emplace_back().becomeWhole(nullptr);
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
