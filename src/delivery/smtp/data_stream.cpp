#include "delivery/smtp/data_stream.h"

namespace ferrypost::smtp {

void DataStream::transform(std::string_view piece, std::string& out) {
  for (char c : piece) {
    if (lineStart_ && c == '.') out.push_back('.');
    if (c == '\n' && !afterCr_) out.push_back('\r');
    out.push_back(c);
    afterCr_ = c == '\r';
    lineStart_ = c == '\n';
  }
}

std::string_view DataStream::ending() const { return lineStart_ ? ".\r\n" : "\r\n.\r\n"; }

}  // namespace ferrypost::smtp
