#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrypost::smtp {

// A server reply: its code and the texts of its lines joined by line feeds.
struct Reply {
  int code = 0;
  std::string text;

  std::string describe() const { return std::to_string(code) + " " + text; }
  Error asError() const { return Error{.text = describe(), .replyCode = code}; }
};

// One reply line, split into code, continuation mark and text.
struct ReplyLine {
  int code = 0;
  bool more = false;  // "-" after the code: further lines follow
  std::string_view text;
};

// Nothing when the line is shorter than four characters, has neither " " nor
// "-" after the code, or does not begin with a number from 100 to 999.
std::optional<ReplyLine> parseReplyLine(std::string_view line);

}  // namespace ferrypost::smtp
