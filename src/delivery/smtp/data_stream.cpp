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

// Appends what comes before the byte at `at` that changes, then its change: a
// dot gets another, a bare line feed its carriage return.
struct Changer {
  std::string_view text;
  std::string& out;
  size_t done = 0;  // text appended so far

  void change(size_t at) {
    out.append(text.substr(done, at - done));
    out.push_back(text[at] == '.' ? '.' : '\r');
    out.push_back(text[at]);
    done = at + 1;
  }
};

#ifdef FERRYPOST_DATA_AVX2
// 32 bytes at a time: masks of line feeds, carriage returns and dots, each
// against the masks of the bytes before them, give every byte that changes.
// Text with changes in step after step (lines that end in a bare line feed)
// goes a line at a time faster: returns where the steps stop.
__attribute__((target("avx2"))) size_t changeAvx2(Changer& changer, char before) {
  const std::string_view text = changer.text;
  const __m256i feed = _mm256_set1_epi8('\n');
  const __m256i carriage = _mm256_set1_epi8('\r');
  const __m256i dot = _mm256_set1_epi8('.');
  std::uint32_t feedBefore = before == '\n';
  std::uint32_t carriageBefore = before == '\r';
  size_t at = 0;
  int changedSteps = 0;  // in a row
  for (; text.size() - at >= 32 && changedSteps < 2; at += 32) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + at));
    const auto feeds =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(in, feed)));
    const auto carriages =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(in, carriage)));
    const auto dots = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(in, dot)));
    std::uint32_t bad =
        (feeds & ~(carriages << 1 | carriageBefore)) | (dots & (feeds << 1 | feedBefore));
    changedSteps = bad != 0 ? changedSteps + 1 : 0;
    for (; bad != 0; bad &= bad - 1) changer.change(at + static_cast<size_t>(__builtin_ctz(bad)));
    feedBefore = feeds >> 31;
    carriageBefore = carriages >> 31;
  }
  return at;
}
#endif

}  // namespace

// Whole 32-byte steps first, where the processor allows, and the rest a line
// at a time.
void DataStream::transform(std::string_view piece, std::string& out) {
#ifdef FERRYPOST_DATA_AVX2
  if (vectors::enabled() && !piece.empty()) {
    Changer changer{piece, out};
    const size_t at = changeAvx2(changer, lineStart_ ? '\n' : afterCr_ ? '\r' : '\0');
    out.append(piece.substr(changer.done, at - changer.done));
    if (at > 0) {
      lineStart_ = piece[at - 1] == '\n';
      afterCr_ = piece[at - 1] == '\r';
    }
    piece.remove_prefix(at);
  }
#endif
  transformLines(piece, out);
}

// Line by line: only a line's first byte and the byte before its line feed can
// need a change, so the bytes between go out in one append.
void DataStream::transformLines(std::string_view piece, std::string& out) {
  size_t i = 0;
  while (i < piece.size()) {
    if (lineStart_ && piece[i] == '.') out.push_back('.');
    const size_t feed = piece.find('\n', i);
    if (feed == std::string_view::npos) {
      out.append(piece.substr(i));
      afterCr_ = piece.back() == '\r';
      lineStart_ = false;
      return;
    }
    out.append(piece.substr(i, feed - i));
    const bool crBefore = feed > i ? piece[feed - 1] == '\r' : afterCr_;
    if (!crBefore) out.push_back('\r');
    out.push_back('\n');
    afterCr_ = false;
    lineStart_ = true;
    i = feed + 1;
  }
}

std::string_view DataStream::ending() const { return lineStart_ ? ".\r\n" : "\r\n.\r\n"; }

}  // namespace ferrypost::smtp
