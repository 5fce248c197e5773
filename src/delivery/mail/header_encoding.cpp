#include "delivery/mail/header_encoding.h"

#include <algorithm>

#include "base/text.h"

namespace ferrypost {
bool needsNoEncoding(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

namespace {

bool standsAsItself(unsigned char u) {
  return u >= '!' && u <= '~' && u != '=' && u != '?' && u != '_';
}

// In a display name an encoded word stands for a word: anything a parser might
// take for a delimiter (quotes, commas, brackets) is written encoded.
bool standsAsItselfInPhrase(unsigned char u) {
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '!' ||
         u == '*' || u == '+' || u == '-' || u == '/';
}

constexpr size_t kMaxEncodedText = 63;

std::string encodeWords(std::string_view text, bool (*plainByte)(unsigned char),
                        size_t maxText = kMaxEncodedText) {
  const std::string_view open = "=?UTF-8?q?";
  std::string out(open);
  size_t used = 0;  // encoded characters in the current word
  for (size_t i = 0; i < text.size();) {
    size_t n = validUtf8Length(text.substr(i));
    if (n == 0) n = 1;  // a stray byte counts as a character of its own
    auto first = static_cast<unsigned char>(text[i]);
    bool plain = n == 1 && (first == ' ' || plainByte(first));
    size_t cost = plain ? 1 : 3 * n;
    if (used > 0 && used + cost > maxText) {
      out.append("?= ").append(open);
      used = 0;
    }
    for (size_t k = 0; k < n; ++k) {
      auto u = static_cast<unsigned char>(text[i + k]);
      if (u == ' ') {
        out.push_back('_');
      } else if (plain) {
        out.push_back(static_cast<char>(u));
      } else {
        out.push_back('=');
        appendHex(out, u);
      }
    }
    used += cost;
    i += n;
  }
  out.append("?=");
  return out;
}

// Inside a quoted string a raw quote or backslash would end it or escape what follows.
bool standsAsItselfInQuotes(unsigned char u) { return standsAsItself(u) && u != '"' && u != '\\'; }

// Folds one header's values at spaces by the room counter.
constexpr long kFirstRoom = 74;  // 76 less ": ", before the name is taken off
constexpr long kContinuationRoom = 75;

// Writes a value after those before it: ", " or a fold first, then the value,
// folded at spaces; a run without one is written whole, and `room` may then
// fall below zero.
void appendFolded(std::string& out, long& room, std::string_view value, bool first) {
  if (room < 1) {
    out.append(first ? "\r\n " : ",\r\n ");
    room = kContinuationRoom;
  } else if (!first) {
    out.append(", ");
    room -= 2;
  }
  std::string_view rest = value;
  while (static_cast<long>(rest.size()) > room) {
    size_t space = std::string_view::npos;
    if (room > 0) space = rest.substr(0, static_cast<size_t>(room)).rfind(' ');
    if (space == std::string_view::npos) {
      space = rest.find(' ', static_cast<size_t>(room > 0 ? room : 0));
    }
    if (space == std::string_view::npos) break;  // unbreakable: written whole below
    out.append(rest.substr(0, space)).append("\r\n ");
    rest.remove_prefix(space + 1);
    room = kContinuationRoom;
  }
  out.append(rest);
  room -= static_cast<long>(rest.size());
}

// Every line within the limit; the open last line leaves room for the comma
// that a fold before a further value puts at its end.
bool linesFit(std::string_view lines, bool more) {
  for (;;) {
    size_t end = lines.find("\r\n");
    if (end == std::string_view::npos) return lines.size() + (more ? 1 : 0) <= kMaxLineLength;
    if (end > kMaxLineLength) return false;
    lines.remove_prefix(end + 2);
  }
}

}  // namespace

std::string encodeHeaderValue(std::string_view text) {
  if (needsNoEncoding(text)) return std::string(text);
  return encodeWords(text, standsAsItself);
}

std::string encodeDisplayName(std::string_view words) {
  return encodeWords(words, standsAsItselfInPhrase);
}

std::string encodeQuotedWords(std::string_view text, size_t maxText) {
  return encodeWords(text, standsAsItselfInQuotes, std::min(maxText, kMaxEncodedText));
}

void appendHeaderLine(std::string& out, std::string_view name,
                      const std::vector<std::string>& values) {
  out.append(name);
  if (values.empty()) {
    out.append(":\r\n");
    return;
  }
  out.append(": ");
  long room = kFirstRoom - static_cast<long>(name.size());
  for (size_t i = 0; i < values.size(); ++i) appendFolded(out, room, values[i], i == 0);
  out.append("\r\n");
}

HeaderLineFit::HeaderLineFit(std::string_view name)
    : line_(std::string(name) + ": "), room_(kFirstRoom - static_cast<long>(name.size())) {}

bool HeaderLineFit::tryAdd(std::string_view value, bool more) {
  const size_t mark = line_.size();
  const long room = room_;
  appendFolded(line_, room_, value, first_);
  if (!linesFit(line_, more)) {
    line_.resize(mark);
    room_ = room;
    return false;
  }
  first_ = false;
  // Lines the value completed are checked: only the open one is kept.
  if (size_t end = line_.rfind("\r\n"); end != std::string::npos) line_.erase(0, end + 2);
  return true;
}

void HeaderLineFit::add(std::string_view value) {
  appendFolded(line_, room_, value, first_);
  first_ = false;
  if (size_t end = line_.rfind("\r\n"); end != std::string::npos) line_.erase(0, end + 2);
}

void fitHeaderValues(std::string_view name, std::vector<std::string>& values) {
  HeaderLineFit fit(name);
  for (size_t i = 0; i < values.size(); ++i) {
    if (!fit.tryAdd(values[i], i + 1 < values.size())) {
      values[i] = encodeWords(values[i], standsAsItself);
      fit.add(values[i]);
    }
  }
}

}  // namespace ferrypost
