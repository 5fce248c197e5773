// Large byte contents kept in fixed-size blocks, written in place as they arrive.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrypost {

// Bytes kept in blocks of a fixed size, so growing never copies what is stored
// and a large attachment costs about its own size. A full block holds whole
// 57-byte groups, the bytes of one 76-character Base64 line, so each block can
// be encoded on its own; it fits one 2 MiB page.
class ByteBlocks {
 public:
  static constexpr size_t kHugePage = size_t{2} << 20;
  static constexpr size_t kBlockSize = kHugePage / 57 * 57;

  // One block's memory. Its bytes past size() are not initialised: nothing
  // pays to clear what a writer is about to fill.
  class Block {
   public:
    Block() = default;
    Block(Block&& other) noexcept;
    Block& operator=(Block&& other) noexcept;
    ~Block();

    size_t size() const { return size_; }
    std::string_view view() const { return {data_, size_}; }
    operator std::string_view() const { return view(); }

   private:
    friend class ByteBlocks;
    void reserve(size_t capacity);
    // Moves the bytes to a whole block: `block`, else a kept one, else a new one.
    void becomeWhole(char* block);

    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    bool whole_ = false;  // a whole block on a 2 MiB boundary
  };

  ByteBlocks() = default;
  ByteBlocks(ByteBlocks&&) noexcept = default;
  ByteBlocks& operator=(ByteBlocks&&) noexcept = default;

  void append(std::string_view bytes);
  // Room at the end for up to `most` (> 0) bytes, written in place and kept
  // by commit(): at least one byte, never past the end of the last block.
  std::span<char> room(size_t most);
  void commit(size_t n);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Every block but the last is full; none is empty.
  const std::vector<Block>& blocks() const { return blocks_; }

  // All the bytes in one piece, for checks and tools.
  std::string joined() const;

 private:
  std::vector<Block> blocks_;
  size_t size_ = 0;
};

}  // namespace ferrypost
