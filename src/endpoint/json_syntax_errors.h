#pragma once

#include <boost/json/error.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/json_events.h"
#include "endpoint/surrogate_escapes.h"

namespace ferrypost {

inline bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Words the parser's syntax errors the way the service reports them. The parser
// says only what broke, so this follows where it stands: from its events, and
// from each piece of the body once the parser is done with it.
class JsonSyntaxErrors {
 public:
  // Every event of the parser, in document order.
  void follow(const JsonEvent& event);

  // The text for the error the parser reported after reading `used` bytes of
  // piece. badEscape is the first malformed escape of the body, if any.
  std::string describe(const boost::json::error_code& ec, std::string_view piece, size_t used,
                       std::optional<SurrogateEscapeRewriter::BadEscape> badEscape) const;

  // Keeps what error texts need to know of a piece the parser has read, once it
  // is gone.
  void pieceRead(std::string_view piece);

 private:
  enum class Token { Begin, Key, Value };

  // Whether a byte stands inside a string or one of its escapes.
  struct StringState {
    bool inString = false;
    bool afterBackslash = false;
    int hexLeft = 0;  // digits still to come in a \u escape

    bool inEscape() const { return afterBackslash || hexLeft > 0; }
    void advance(std::string_view text);
  };

  std::string_view expectation(char separator) const;
  bool expectsValue(std::string_view piece, size_t used) const;
  std::string tokenBefore(std::string_view piece, size_t used) const;
  std::optional<std::string> brokenLiteral(std::string_view piece, size_t used) const;
  char separatorBefore(std::string_view piece, size_t used) const;

  std::vector<char> containers_;  // "{" or "[" for every open container
  Token last_ = Token::Value;
  // The rest tells of earlier pieces, as of the start of the current one.
  char lastSignificant_ = '\0';  // the last byte other than white space
  // The token characters that end the earlier pieces: its first character,
  // then at most the last kRunKept - 1.
  static constexpr size_t kRunKept = 16;
  std::string run_;
  StringState stringState_;
  uint64_t consumed_ = 0;  // bytes
};

}  // namespace ferrypost
