#include "delivery/smtp/data_stream.h"

namespace ferrypost::smtp {

// Line by line: only a line's first byte and the byte before its line feed can
// need a change, so the bytes between go out in one append.
void DataStream::transform(std::string_view piece, std::string& out) {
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
