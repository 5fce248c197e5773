// Base64 runs done 32 characters at a time with AVX2, where the processor has it.
#pragma once

#include <cstddef>

namespace ferrypost::base64Vectors {

// The processor has AVX2 and the vectors are not turned off.
bool available();
// Off: only the plain loops run, for tests of those.
void setEnabled(bool enabled);

// Encodes 24 bytes into 32 characters at a time while 28 bytes can be read;
// returns the bytes taken, a multiple of 24 (4 characters written for each 3).
std::size_t encode(const char* bytes, std::size_t size, char* to);

// Decodes 32 characters into 24 bytes at a time while each of them is in the
// alphabet (no line break, no padding); returns the characters taken, a
// multiple of 32 (3 bytes written for each 4).
std::size_t decode(const char* text, std::size_t size, char* to);

}  // namespace ferrypost::base64Vectors
