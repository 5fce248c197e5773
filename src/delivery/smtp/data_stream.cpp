// SMTP transparency for the message data: dots that begin lines, bare line feeds.
#include "delivery/smtp/data_stream.h"

#include <cstdint>

#include "base/vector_support.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define FERRYPOST_DATA_AVX2 1
#endif

namespace ferrypost::smtp {
namespace {

// Whether the byte at `at` must change: a line feed with no carriage return
// before it, or a dot that begins a line. `before` is the byte before text, or
// a line feed when none came before.
bool changes(std::string_view text, size_t at, char before) {
  const char previous = at > 0 ? text[at - 1] : before;
  return (text[at] == '\n' && previous != '\r') || (text[at] == '.' && previous == '\n');
}

#ifdef FERRYPOST_DATA_AVX2
// The same, 32 bytes at a time: masks of line feeds, carriage returns and dots,
// each against the masks of the bytes before them. Returns where the first
// change is within the whole 32-byte steps, or where they end.
__attribute__((target("avx2"))) size_t firstChangeAvx2(std::string_view text, char before) {
  const __m256i feed = _mm256_set1_epi8('\n');
  const __m256i carriage = _mm256_set1_epi8('\r');
  const __m256i dot = _mm256_set1_epi8('.');
  std::uint32_t feedBefore = before == '\n';
  std::uint32_t carriageBefore = before == '\r';
  size_t at = 0;
  for (; text.size() - at >= 32; at += 32) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + at));
    const auto feeds =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(in, feed)));
    const auto carriages =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(in, carriage)));
    const auto dots = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(in, dot)));
    const std::uint32_t bad =
        (feeds & ~(carriages << 1 | carriageBefore)) | (dots & (feeds << 1 | feedBefore));
    if (bad) return at + static_cast<size_t>(__builtin_ctz(bad));
    feedBefore = feeds >> 31;
    carriageBefore = carriages >> 31;
  }
  return at;
}
#endif

// Where the first byte that must change is, or text.size().
size_t firstChange(std::string_view text, char before) {
  size_t at = 0;
#ifdef FERRYPOST_DATA_AVX2
  // What the steps leave, or the change they found, goes on below, which
  // begins by looking at that byte.
  if (vectors::enabled()) at = firstChangeAvx2(text, before);
#endif
  // A line at a time: only a line's first byte and its line feed can change.
  while (at < text.size()) {
    if (changes(text, at, before)) return at;
    const size_t feed = text.find('\n', at);
    if (feed == std::string_view::npos) return text.size();
    if (feed > at && changes(text, feed, before)) return feed;
    at = feed + 1;
  }
  return text.size();
}

}  // namespace

// What needs no change goes out in one append; the bytes that do, one at a time.
void DataStream::transform(std::string_view piece, std::string& out) {
  while (!piece.empty()) {
    const char before = lineStart_ ? '\n' : afterCr_ ? '\r' : '\0';
    const size_t at = firstChange(piece, before);
    out.append(piece.substr(0, at));
    if (at > 0) {
      lineStart_ = piece[at - 1] == '\n';
      afterCr_ = piece[at - 1] == '\r';
    }
    if (at == piece.size()) return;
    // A dot that begins a line gets another; a bare line feed, its carriage return.
    out.append(piece[at] == '.' ? ".." : "\r\n");
    lineStart_ = piece[at] == '\n';
    afterCr_ = false;
    piece.remove_prefix(at + 1);
  }
}

std::string_view DataStream::ending() const { return lineStart_ ? ".\r\n" : "\r\n.\r\n"; }

}  // namespace ferrypost::smtp
