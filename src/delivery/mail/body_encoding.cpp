#include "delivery/mail/body_encoding.h"

#include <algorithm>

#include "base/base64.h"
#include "base/text.h"

namespace ferrypost {
namespace {

constexpr size_t kMaxLine = 75;

bool isLiteral(unsigned char u) { return (u >= '!' && u <= '~' && u != '=') || u == ' ' || u == '\t'; }

}  // namespace

void QuotedPrintableEncoder::softBreak(std::string& out) {
  out.append(line_).append("=\r\n");
  line_.clear();
}

void QuotedPrintableEncoder::appendEncoded(unsigned char byte, std::string& out) {
  if (line_.size() > kMaxLine - 3) softBreak(out);
  line_.push_back('=');
  appendHex(line_, byte);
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
  size_t start = out.size();
  size_t i = from;
  while (i < content.size() && out.size() - start < budget) {
    if (i > 0) out.append("\r\n");
    size_t n = std::min(kBytesPerLine, content.size() - i);
    appendBase64(out, content.substr(i, n));
    i += n;
  }
  return i;
}

}  // namespace ferrypost
