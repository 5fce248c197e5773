#include "delivery/mail/body_encoding.h"

#include <algorithm>
#include <array>

#include "base/base64.h"
#include "base/words.h"

namespace ferrypost {
namespace {

constexpr size_t kMaxLine = 75;

constexpr bool isLiteral(unsigned char u) {
  return (u >= '!' && u <= '~' && u != '=') || u == ' ' || u == '\t';
}

constexpr std::array<bool, 256> makeLiterals() {
  std::array<bool, 256> v{};
  for (unsigned u = 0; u < 256; ++u) v[u] = isLiteral(static_cast<unsigned char>(u));
  return v;
}
constexpr auto kLiteral = makeLiterals();

// Marks the bytes of a word that do not stand for themselves.
uint64_t encodedBytes(uint64_t word) {
  const uint64_t literal =
      (words::atLeast(word, ' ') & ~words::atLeast(word, 0x7F)) | words::equalTo(word, '\t');
  return (~literal & words::kHighBits) | words::equalTo(word, '=');
}

// How many bytes at the start of text stand for themselves, eight looked at
// together.
size_t literalRun(std::string_view text) {
  size_t n = 0;
  if constexpr (words::kLittleEndian) {
    for (; n + 8 <= text.size(); n += 8) {
      if (uint64_t marks = encodedBytes(words::load(text.data() + n))) {
        return n + words::firstMarked(marks);
      }
    }
  }
  while (n < text.size() && kLiteral[static_cast<unsigned char>(text[n])]) ++n;
  return n;
}

}  // namespace

void QuotedPrintableEncoder::softBreak(std::string& out) {
  out.append(line_).append("=\r\n");
  line_.clear();
}

void QuotedPrintableEncoder::appendEncoded(unsigned char byte, std::string& out) {
  if (line_.size() > kMaxLine - 3) softBreak(out);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const char encoded[] = {'=', kDigits[byte >> 4], kDigits[byte & 15]};
  line_.append(encoded, sizeof encoded);
}

void QuotedPrintableEncoder::encodeTrailingBlank(std::string& out) {
  if (line_.empty()) return;
  char last = line_.back();
  if (last != ' ' && last != '\t') return;
  line_.pop_back();
  appendEncoded(static_cast<unsigned char>(last), out);
}

void QuotedPrintableEncoder::hardBreak(std::string& out) {
  encodeTrailingBlank(out);
  out.append(line_).append("\r\n");
  line_.clear();
}

size_t QuotedPrintableEncoder::encode(std::string_view text, size_t from, size_t budget,
                                      std::string& out) {
  size_t start = out.size();
  size_t i = from;
  while (i < text.size() && out.size() - start < budget) {
    // Literal bytes that fit on the line go in as one run; out does not grow,
    // so the byte after them needs no new look at the budget.
    const size_t run = literalRun(text.substr(i, kMaxLine - line_.size()));
    line_.append(text, i, run);
    i += run;
    if (i == text.size()) break;
    auto u = static_cast<unsigned char>(text[i++]);
    if (u == '\r' || u == '\n') {
      if (u == '\r' && i < text.size() && text[i] == '\n') ++i;
      hardBreak(out);
    } else if (isLiteral(u)) {
      if (line_.size() == kMaxLine) softBreak(out);
      line_.push_back(static_cast<char>(u));
    } else {
      appendEncoded(u, out);
    }
  }
  return i;
}

void QuotedPrintableEncoder::finish(std::string& out) {
  encodeTrailingBlank(out);
  out.append(line_);
  line_.clear();
}

size_t Base64LineEncoder::encode(std::string_view content, size_t from, size_t budget,
                                 std::string& out) {
  // Counts the lines first, so out grows once and the lines are written in place.
  size_t end = from;
  size_t grown = 0;
  while (end < content.size() && grown < budget) {
    size_t n = std::min(kBytesPerLine, content.size() - end);
    grown += (end > 0 ? 2 : 0) + base64Size(n);
    end += n;
  }
  size_t start = out.size();
  out.resize(start + grown);
  char* to = out.data() + start;
  size_t i = from;
  if (i == 0 && i < end) {
    // The first line has no line break before it.
    i = std::min(kBytesPerLine, end);
    to = writeBase64(content.substr(0, i), to);
  }
  const size_t whole = (end - i) / kBytesPerLine * kBytesPerLine;
  to = writeBase64Lines(content.substr(i, whole), to);
  i += whole;
  if (i < end) {
    *to++ = '\r';
    *to++ = '\n';
    writeBase64(content.substr(i, end - i), to);
  }
  return end;
}

}  // namespace ferrypost
