#include "endpoint/surrogate_escapes.h"

#include "base/text.h"

namespace ferrypost {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a complete "\uXXXX".
unsigned escapeValue(std::string_view sixChars) {
  unsigned v = 0;
  for (char c : sixChars.substr(2, 4)) v = v * 16 + static_cast<unsigned>(hexValue(c));
  return v;
}

bool isHigh(unsigned v) { return v >= 0xD800 && v <= 0xDBFF; }
bool isLow(unsigned v) { return v >= 0xDC00 && v <= 0xDFFF; }

bool isEscapeCharacter(char c) {
  return std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos;
}

// The length of an escape at the start of text that is whole and stays as it
// is: one character after the backslash, or a \u escape of a code unit that is
// no surrogate. Zero when the states must decide.
size_t keptEscapeLength(std::string_view text) {
  if (text.size() < 2) return 0;
  if (text[1] != 'u') return 2;
  if (text.size() < 6) return 0;
  unsigned v = 0;
  for (char c : text.substr(2, 4)) {
    int digit = hexValue(c);
    if (digit < 0) return 0;
    v = v * 16 + static_cast<unsigned>(digit);
  }
  return isHigh(v) || isLow(v) ? 0 : 6;
}

}  // namespace

// Nearly everything stays as it is: runs up to the next quote or backslash,
// and escapes that are whole and no surrogates, are copied as they are. Only
// the rest goes through the states a byte at a time.
void SurrogateEscapeRewriter::rewrite(std::string_view in, std::string& out) {
  size_t i = 0;
  while (i < in.size()) {
    size_t stop = i;
    if (state_ == State::Outside) {
      stop = in.find('"', i);
    } else if (state_ == State::InString) {
      stop = findQuoteOrBackslash(in, i);
    }
    if (stop == std::string_view::npos) stop = in.size();
    out.append(in.substr(i, stop - i));
    if (stop == in.size()) break;
    if (state_ == State::InString && in[stop] == '\\') {
      if (size_t n = keptEscapeLength(in.substr(stop)); n > 0) {
        if (n == 2 && !isEscapeCharacter(in[stop + 1])) {
          noteBadEscape(offset_ + stop + 1, in[stop + 1]);
        }
        out.append(in.substr(stop, n));
        i = stop + n;
        continue;
      }
    }
    step(in[stop], offset_ + stop, out);
    i = stop + 1;
  }
  offset_ += in.size();
}

void SurrogateEscapeRewriter::noteBadEscape(uint64_t offset, char c) {
  if (!badEscape_) badEscape_ = BadEscape{offset, c};
}

void SurrogateEscapeRewriter::flush(std::string& out) {
  out += held_;
  held_.clear();
}

void SurrogateEscapeRewriter::release(std::string& out) {
  out += held_;
  held_.clear();
  state_ = State::InString;
}

// The held high surrogate has no low partner: replace it, then read on.
void SurrogateEscapeRewriter::releaseUnpaired(std::string& out) {
  std::string rest = held_.substr(6);
  uint64_t restStart = heldStart_ + 6;
  held_.clear();
  out += "\\uFFFD";
  state_ = State::InString;
  for (size_t i = 0; i < rest.size(); ++i) step(rest[i], restStart + i, out);
}

void SurrogateEscapeRewriter::step(char c, uint64_t offset, std::string& out) {
  switch (state_) {
    case State::Outside:
      if (c == '"') state_ = State::InString;
      out.push_back(c);
      return;
    case State::InString:
      if (c == '\\') {
        held_.push_back(c);
        heldStart_ = offset;
        state_ = State::Escape;
      } else {
        if (c == '"') state_ = State::Outside;
        out.push_back(c);
      }
      return;
    case State::Escape:
      held_.push_back(c);
      if (c == 'u') {
        state_ = State::Hex;
        return;
      }
      if (!isEscapeCharacter(c)) noteBadEscape(offset, c);
      release(out);
      return;
    case State::Hex: {
      held_.push_back(c);
      if (hexValue(c) < 0) {
        noteBadEscape(offset, c);
        return release(out);
      }
      if (held_.size() < 6) return;
      unsigned v = escapeValue(held_);
      if (isHigh(v)) {
        state_ = State::AfterHigh;
      } else if (isLow(v)) {
        held_.clear();
        out += "\\uFFFD";
        state_ = State::InString;
      } else {
        release(out);
      }
      return;
    }
    case State::AfterHigh: {
      held_.push_back(c);
      size_t k = held_.size();
      bool fits = (k == 7 && c == '\\') || (k == 8 && c == 'u') || (k > 8 && hexValue(c) >= 0);
      if (!fits) return releaseUnpaired(out);
      if (k < 12) return;
      if (isLow(escapeValue(std::string_view(held_).substr(6)))) release(out);
      else releaseUnpaired(out);
      return;
    }
  }
}

}  // namespace ferrypost
