#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ferrypost {

// Bytes kept in blocks of a fixed size, so growing never copies what is stored
// and a large attachment costs about its own size. A full block holds whole
// 57-byte groups, the bytes of one 76-character Base64 line, so each block can
// be encoded on its own.
class ByteBlocks {
 public:
  static constexpr size_t kBlockSize = 57 * 16 * 1024;

  void append(std::string_view bytes);
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Every block but the last is full; none is empty.
  const std::vector<std::string>& blocks() const { return blocks_; }

  // All the bytes in one piece, for checks and tools.
  std::string joined() const;

 private:
  std::vector<std::string> blocks_;
  size_t size_ = 0;
};

}  // namespace ferrypost
