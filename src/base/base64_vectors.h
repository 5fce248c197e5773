// Base64 runs done 32 characters at a time with AVX2, where the processor has it.
#pragma once

#include <cstddef>

namespace ferrypost::base64Vectors {

// Each does nothing (returns 0) where vectors::enabled() is false.

// Encodes 24 bytes into 32 characters at a time while 28 bytes can be read;
// returns the bytes taken, a multiple of 24 (4 characters written for each 3).
std::size_t encode(const char* bytes, std::size_t size, char* to);

// Encodes whole 57-byte lines, each as CR LF and 76 characters; returns the
// lines done: all of them, or none.
std::size_t encodeLines(const char* bytes, std::size_t lines, char* to);

// Decodes 32 characters into 24 bytes at a time while each of them is in the
// alphabet (no line break, no padding); returns the characters taken, a
// multiple of 32 (3 bytes written for each 4).
std::size_t decode(const char* text, std::size_t size, char* to);

}  // namespace ferrypost::base64Vectors
