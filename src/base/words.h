#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Eight bytes at a time in one machine word, for loops over long texts.
namespace ferrypost::words {

constexpr uint64_t kEachByte = 0x0101010101010101;
constexpr uint64_t kHighBits = 0x8080808080808080;
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

inline uint64_t load(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Every byte of the word set to c.
constexpr uint64_t spread(unsigned char c) { return kEachByte * c; }

// Marks the zero bytes of a word with their high bit. Borrows can add false
// marks, but only above a true one, so the lowest mark is exact.
constexpr uint64_t zeroBytes(uint64_t word) { return (word - kEachByte) & ~word & kHighBits; }

// Marks each byte that is at least n (n at most 0x80), exactly: the high bits
// are set apart first, so no carry crosses from one byte into the next.
constexpr uint64_t atLeast(uint64_t word, unsigned char n) {
  return (((word & ~kHighBits) + spread(static_cast<unsigned char>(0x80 - n))) | word) & kHighBits;
}

// Marks each byte equal to c, exactly.
constexpr uint64_t equalTo(uint64_t word, unsigned char c) {
  const uint64_t diff = word ^ spread(c);
  return ~(((diff & ~kHighBits) + ~kHighBits) | diff) & kHighBits;
}

// Where the first marked byte of a non-zero mark word stands in memory. Only
// on little-endian machines, where the lowest mark is the first byte.
inline size_t firstMarked(uint64_t marks) {
  return static_cast<size_t>(std::countr_zero(marks)) / 8;
}

}  // namespace ferrypost::words
