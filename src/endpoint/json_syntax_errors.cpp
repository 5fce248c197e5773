#include "endpoint/json_syntax_errors.h"

#include <algorithm>
#include <cstdio>

#include "base/text.h"

namespace ferrypost {
namespace {

namespace json = boost::json;

// Characters of literals and numbers.
bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '+' || c == '-';
}

std::string describeCharacter(char c) {
  auto u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (u < 0x20 || u >= 0x7F) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "'\\x%02x'", u);
    return buf;
  }
  return std::string("'") + c + "'";
}

char separator(char c) { return c == ',' || c == ':' ? c : '\0'; }

}  // namespace

void JsonSyntaxErrors::follow(const JsonEvent& event) {
  using Kind = JsonEvent::Kind;
  switch (event.kind) {
    case Kind::ObjectBegin:
    case Kind::ArrayBegin:
      containers_.push_back(event.kind == Kind::ObjectBegin ? '{' : '[');
      last_ = Token::Begin;
      break;
    case Kind::ObjectEnd:
    case Kind::ArrayEnd:
      containers_.pop_back();
      last_ = Token::Value;
      break;
    case Kind::Key: last_ = Token::Key; break;
    case Kind::String:
    case Kind::Number:
    case Kind::Bool:
    case Kind::Null: last_ = Token::Value; break;
    case Kind::KeyPart:
    case Kind::StringPart:
    case Kind::NumberPart: break;  // the whole token's event follows
  }
}

// Runs of string content and of what lies between strings are skipped whole.
void JsonSyntaxErrors::StringState::advance(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (!inString) {
      size_t quote = text.find('"', i);
      if (quote == std::string_view::npos) return;
      inString = true;
      i = quote + 1;
    } else if (hexLeft > 0) {
      size_t n = std::min(static_cast<size_t>(hexLeft), text.size() - i);
      hexLeft -= static_cast<int>(n);
      i += n;
    } else if (afterBackslash) {
      afterBackslash = false;
      if (text[i++] == 'u') hexLeft = 4;
    } else {
      size_t stop = findQuoteOrBackslash(text, i);
      if (stop == std::string_view::npos) return;
      if (text[stop] == '"') inString = false;
      else afterBackslash = true;
      i = stop + 1;
    }
  }
}

std::string JsonSyntaxErrors::describe(
    const json::error_code& ec, std::string_view piece, size_t used,
    std::optional<SurrogateEscapeRewriter::BadEscape> badEscape) const {
  if (ec == json::error::incomplete) return "unexpected EOF";
  if (used >= piece.size()) return ec.message();
  const char bad = piece[used];
  StringState at = stringState_;
  at.advance(piece.substr(0, used));
  // The parser reports a malformed escape anywhere from its backslash to just
  // past it: name the character that breaks it.
  const uint64_t here = consumed_ + used;
  if (badEscape &&
      (badEscape->offset <= here || (at.inEscape() && badEscape->offset <= here + 5))) {
    return "invalid character " + describeCharacter(badEscape->character) +
           " in string escape code";
  }
  if (at.inString) {
    return "invalid character " + describeCharacter(bad) +
           (at.inEscape() ? " in string escape code" : " in string literal");
  }
  if (auto literal = brokenLiteral(piece, used)) return *literal;
  return "invalid character " + describeCharacter(bad) + " " +
         std::string(expectation(separatorBefore(piece, used)));
}

// All of it lies at the piece's end, so only the string state reads every run.
void JsonSyntaxErrors::pieceRead(std::string_view piece) {
  size_t last = piece.size();
  while (last > 0 && isJsonSpace(piece[last - 1])) --last;
  if (last > 0) lastSignificant_ = piece[last - 1];
  stringState_.advance(piece);
  size_t tokenStart = piece.size();
  while (tokenStart > 0 && isTokenChar(piece[tokenStart - 1])) --tokenStart;
  if (tokenStart > 0) run_.clear();
  run_.append(piece.substr(tokenStart));
  // The first character still tells what the token is.
  if (run_.size() > kRunKept) run_.erase(1, run_.size() - kRunKept);
  consumed_ += piece.size();
}

// What the parser was looking for after the last complete token. `separator`
// is a "," or ":" read after that token, if any.
std::string_view JsonSyntaxErrors::expectation(char separator) const {
  if (containers_.empty() || separator == ':') return "looking for beginning of value";
  if (containers_.back() == '[') {
    return last_ == Token::Value && separator != ',' ? "after array element"
                                                     : "looking for beginning of value";
  }
  if (separator == ',') return "looking for beginning of object key string";
  switch (last_) {
    case Token::Begin: return "looking for beginning of object key string";
    case Token::Key: return "after object key";
    default: return "after object key:value pair";
  }
}

bool JsonSyntaxErrors::expectsValue(std::string_view piece, size_t used) const {
  return expectation(separatorBefore(piece, used)) == "looking for beginning of value";
}

// The token characters right before the offending one, across pieces.
std::string JsonSyntaxErrors::tokenBefore(std::string_view piece, size_t used) const {
  size_t start = used;
  while (start > 0 && isTokenChar(piece[start - 1])) --start;
  std::string token(piece.substr(start, used - start));
  return start == 0 ? run_ + token : token;
}

// A broken true, false or null, or an unfinished number. The parser may stop
// at the start of a literal, or at the letter that breaks it.
std::optional<std::string> JsonSyntaxErrors::brokenLiteral(std::string_view piece,
                                                           size_t used) const {
  static constexpr std::string_view kLiterals[] = {"true", "false", "null"};
  std::string token = tokenBefore(piece, used);
  size_t at = used;
  size_t matched = token.size();
  std::string_view literal;
  for (std::string_view l : kLiterals) {
    if (!token.empty() && token.size() < l.size() && l.substr(0, token.size()) == token)
      literal = l;
    if (token.empty() && piece[used] == l[0] && expectsValue(piece, used)) literal = l;
  }
  if (!literal.empty()) {
    if (token.empty()) {
      matched = 1;
      while (used + matched < piece.size() && matched < literal.size() &&
             piece[used + matched] == literal[matched]) {
        ++matched;
      }
      at = used + matched;
    }
    if (at < piece.size() && matched < literal.size()) {
      return "invalid character " + describeCharacter(piece[at]) + " in literal " +
             std::string(literal) + " (expecting '" + literal[matched] + "')";
    }
  }
  bool number = !token.empty() && (token[0] == '-' || (token[0] >= '0' && token[0] <= '9'));
  if (number && std::string_view("-.eE+").find(token.back()) != std::string_view::npos) {
    return "invalid character " + describeCharacter(piece[used]) + " in numeric literal";
  }
  return std::nullopt;
}

// The "," or ":" that the parser read last before the offending character.
char JsonSyntaxErrors::separatorBefore(std::string_view piece, size_t used) const {
  for (size_t i = used; i-- > 0;) {
    if (isJsonSpace(piece[i])) continue;
    return separator(piece[i]);
  }
  return separator(lastSignificant_);
}

}  // namespace ferrypost
