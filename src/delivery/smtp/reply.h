#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ferrypost::smtp {

// A failure in the dialogue. `lost` marks the connection as gone: the server
// closed it or the deadline passed. Only such failures allow a retry.
struct SmtpError {
  std::string text;
  bool lost = false;
};

// A server reply: its code and the texts of its lines joined by line feeds.
struct Reply {
  int code = 0;
  std::string text;

  std::string describe() const { return std::to_string(code) + " " + text; }
  SmtpError asError() const { return {describe(), false}; }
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
