// Base64 runs done 32 characters at a time with AVX2, where the processor has it.
#include "base/base64_vectors.h"

#include "base/vector_support.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define FERRYPOST_BASE64_AVX2 1
#endif

namespace ferrypost::base64Vectors {

#ifdef FERRYPOST_BASE64_AVX2

namespace {

// The 32-bit groups of three bytes, each as [b1 b0 b2 b1], and then the four
// six-bit values of each, one a byte, in order: the method of Muła and Lemire,
// "Faster Base64 Encoding and Decoding using AVX2 Instructions" (2018). Reads
// exactly 24 bytes.
__attribute__((target("avx2"))) __m256i sixBitValues(const char* bytes) {
  const __m128i low =
      _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)),
                       _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
  const __m128i high =
      _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 8)),
                       _mm_setr_epi8(5, 4, 6, 5, 8, 7, 9, 8, 11, 10, 12, 11, 14, 13, 15, 14));
  const __m256i in = _mm256_set_m128i(high, low);
  const __m256i first = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)),
                                           _mm256_set1_epi32(0x04000040));
  const __m256i second = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)),
                                            _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(first, second);
}

// Six-bit values to characters: an offset added to each, chosen by its range
// (A-Z, a-z, 0-9, "+", "/").
__attribute__((target("avx2"))) __m256i characters(__m256i values) {
  const __m256i offsets =
      _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                       -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
  range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
  return _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
}

__attribute__((target("avx2"))) void encode24(const char* bytes, char* to) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), characters(sixBitValues(bytes)));
}

// The whole groups past the last 24 bytes go in one more step over the last 24
// bytes of whole groups, which rewrites some characters with the same ones: a
// 57-byte line is three steps and nothing done a group at a time.
__attribute__((target("avx2"))) std::size_t encodeAvx2(const char* bytes, std::size_t size,
                                                       char* to) {
  std::size_t taken = 0;
  for (; size - taken >= 24; taken += 24) encode24(bytes + taken, to + taken / 3 * 4);
  const std::size_t whole = size / 3 * 3;
  if (taken < whole && whole >= 24) {
    encode24(bytes + whole - 24, to + (whole - 24) / 3 * 4);
    taken = whole;
  }
  return taken;
}

// Three overlapping steps a line, the last rewriting 20 characters of the second.
__attribute__((target("avx2"))) void encodeLinesAvx2(const char* bytes, std::size_t lines,
                                                     char* to) {
  for (std::size_t i = 0; i < lines; ++i, bytes += 57, to += 78) {
    to[0] = '\r';
    to[1] = '\n';
    encode24(bytes, to + 2);
    encode24(bytes + 24, to + 34);
    encode24(bytes + 33, to + 46);
  }
}

// Each character's high and low four bits pick a bit mask; the two masks share
// a bit only for characters outside the alphabet.
struct Characters {
  __m256i in;
  __m256i high;     // each character's high four bits
  __m256i outside;  // nonzero where a character is not in the alphabet
};

__attribute__((target("avx2"))) Characters load32(const char* text) {
  const __m256i lowMasks =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                       0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i highMasks =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  Characters c;
  c.in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text));
  c.high = _mm256_and_si256(_mm256_srli_epi32(c.in, 4), nibble);
  c.outside = _mm256_and_si256(_mm256_shuffle_epi8(lowMasks, _mm256_and_si256(c.in, nibble)),
                               _mm256_shuffle_epi8(highMasks, c.high));
  return c;
}

// 32 characters of the alphabet to exactly 24 bytes: the room given is no more
// than the text needs.
__attribute__((target("avx2"))) void decode32(const Characters& c, char* to) {
  // Added to a character by its high four bits ("/" takes the slot before its own).
  const __m256i offsets =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  // Within each lane, the three bytes of each 32-bit group in order, then the
  // two lanes' twelve bytes side by side.
  const __m256i gather = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                          1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  const __m256i isSlash = _mm256_cmpeq_epi8(c.in, _mm256_set1_epi8('/'));
  const __m256i values =
      _mm256_add_epi8(c.in, _mm256_shuffle_epi8(offsets, _mm256_add_epi8(c.high, isSlash)));
  // Pairs of values into 12 bits, pairs of those into 24.
  const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
  const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
  const __m256i out = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, gather), join);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm256_castsi256_si128(out));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(to + 16), _mm256_extracti128_si256(out, 1));
}

__attribute__((target("avx2"))) bool allInAlphabet(const Characters& c) {
  return _mm256_testz_si256(c.outside, c.outside);
}

// Characters before the first outside the alphabet, of 32 with one at least.
__attribute__((target("avx2"))) std::size_t leadingInAlphabet(const Characters& c) {
  const auto inside = static_cast<unsigned>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(c.outside, _mm256_setzero_si256())));
  return static_cast<std::size_t>(__builtin_ctz(~inside));
}

// The run of alphabet characters goes on to a line break, padding or the end
// of the text; its groups past the last 32 characters go in one more step over
// its last 32, which rewrites some bytes with the same ones. A 76-character
// line is three steps.
__attribute__((target("avx2"))) std::size_t decodeAvx2(const char* text, std::size_t size,
                                                       char* to) {
  std::size_t taken = 0;
  std::size_t run = 0;  // characters of the alphabet from `taken` on, where known
  for (; size - taken >= 32; taken += 32) {
    const Characters c = load32(text + taken);
    if (!allInAlphabet(c)) {
      run = leadingInAlphabet(c);
      break;
    }
    decode32(c, to + taken / 4 * 3);
  }
  if (size - taken < 32) run = size - taken;  // to be checked below
  const std::size_t end = taken + run / 4 * 4;
  if (end > taken && end >= 32) {
    const Characters c = load32(text + end - 32);
    if (allInAlphabet(c)) {
      decode32(c, to + (end - 32) / 4 * 3);
      taken = end;
    }
  }
  return taken;
}

}  // namespace

std::size_t encode(const char* bytes, std::size_t size, char* to) {
  return vectors::enabled() ? encodeAvx2(bytes, size, to) : 0;
}

std::size_t encodeLines(const char* bytes, std::size_t lines, char* to) {
  if (!vectors::enabled()) return 0;
  encodeLinesAvx2(bytes, lines, to);
  return lines;
}

std::size_t decode(const char* text, std::size_t size, char* to) {
  return vectors::enabled() ? decodeAvx2(text, size, to) : 0;
}

#else

std::size_t encode(const char*, std::size_t, char*) { return 0; }
std::size_t encodeLines(const char*, std::size_t, char*) { return 0; }
std::size_t decode(const char*, std::size_t, char*) { return 0; }

#endif

}  // namespace ferrypost::base64Vectors
