// Byte blocks filled in place, their whole blocks kept and taken by any thread.
#include "base/byte_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace ferrypost {
namespace {

// Fills the blocks through room() and commit() in pieces of `piece` bytes.
void fill(ByteBlocks& blocks, std::string_view bytes, size_t piece) {
  while (!bytes.empty()) {
    const auto room = blocks.room(std::min(piece, bytes.size()));
    std::memcpy(room.data(), bytes.data(), room.size());
    blocks.commit(room.size());
    bytes.remove_prefix(room.size());
  }
}

// Whole blocks go back to a few kept for the next content, which another
// thread may take while this one gives its own back: each content must still
// be its own bytes, every block but the last full.
TEST(ByteBlocks, KeptBlocksPassBetweenThreads) {
  const size_t size = ByteBlocks::kBlockSize + 100;
  auto work = [size](char seed, std::vector<std::string>& failures) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i % 97);
    for (int round = 0; round < 6; ++round) {
      ByteBlocks blocks;
      fill(blocks, bytes, 65536 + 7 * static_cast<size_t>(round));
      if (blocks.joined() != bytes) failures.push_back(std::string(1, seed));
      if (blocks.blocks().size() != 2 || blocks.blocks()[0].size() != ByteBlocks::kBlockSize) {
        failures.push_back("blocks");
      }
    }
  };
  std::vector<std::vector<std::string>> failures(3);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back(work, static_cast<char>('a' + t), std::ref(failures[t]));
  }
  for (auto& thread : threads) thread.join();
  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();
}

}  // namespace
}  // namespace ferrypost
