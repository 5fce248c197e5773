/*
 * Reads a reply line by position: three digits, a mark, then a text that may be empty and views
 * the caller's buffer.
 */
#include "delivery/smtp/reply.h"

namespace ferrypost::smtp {

std::optional<ReplyLine> parseReplyLine(std::string_view line) {
  if (line.size() < 4 || (line[3] != ' ' && line[3] != '-')) return std::nullopt;
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
    code = code * 10 + (line[i] - '0');
  }
  if (code < 100) return std::nullopt;
  return ReplyLine{code, line[3] == '-', line.substr(4)};
}

}  // namespace ferrypost::smtp
