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

// Where the rewritten bytes go. While they are the piece's own bytes in order,
// nothing is copied: the output is a start of the piece. Once anything else
// comes (a replacement, bytes held back from an earlier piece), what came so far
// and all that follows is written to the scratch.
class SurrogateEscapeRewriter::Output {
 public:
  Output(std::string_view in, uint64_t start, std::string& scratch)
      : in_(in), start_(start), scratch_(scratch) {}

  // The piece's bytes from `from` to `to` (offsets in the body) as they are.
  void same(uint64_t from, uint64_t to) {
    const auto at = static_cast<size_t>(from - start_);
    const auto n = static_cast<size_t>(to - from);
    if (!copying_ && at == passed_) {
      passed_ += n;
    } else {
      copy();
      scratch_.append(in_.substr(at, n));
    }
  }
  void other(std::string_view bytes) {
    copy();
    scratch_.append(bytes);
  }
  // Held bytes: the piece's own when they all came in it.
  void held(std::string_view bytes, uint64_t from) {
    if (from >= start_) return same(from, from + bytes.size());
    other(bytes);
  }
  std::string_view result() const {
    return copying_ ? std::string_view(scratch_) : in_.substr(0, passed_);
  }

 private:
  void copy() {
    if (copying_) return;
    copying_ = true;
    scratch_.assign(in_.substr(0, passed_));
  }

  std::string_view in_;
  uint64_t start_;  // the piece's offset in the body
  std::string& scratch_;
  size_t passed_ = 0;  // bytes of the piece that went out as they are
  bool copying_ = false;
};

// Nearly everything stays as it is: runs up to the next quote or backslash,
// and escapes that are whole and no surrogates, go out as they are. Only the
// rest goes through the states a byte at a time.
std::string_view SurrogateEscapeRewriter::rewritten(std::string_view in, std::string& scratch) {
  const uint64_t start = offset_;
  Output out(in, start, scratch);
  size_t i = 0;
  while (i < in.size()) {
    size_t stop = i;
    if (state_ == State::Outside) {
      stop = in.find('"', i);
    } else if (state_ == State::InString) {
      stop = findQuoteOrBackslash(in, i);
    }
    if (stop == std::string_view::npos) stop = in.size();
    out.same(start + i, start + stop);
    if (stop == in.size()) break;
    if (state_ == State::InString && in[stop] == '\\') {
      if (size_t n = keptEscapeLength(in.substr(stop)); n > 0) {
        if (n == 2 && !isEscapeCharacter(in[stop + 1])) {
          noteBadEscape(start + stop + 1, in[stop + 1]);
        }
        out.same(start + stop, start + stop + n);
        i = stop + n;
        continue;
      }
    }
    step(in[stop], start + stop, out);
    i = stop + 1;
  }
  offset_ = start + in.size();
  return out.result();
}

void SurrogateEscapeRewriter::rewrite(std::string_view in, std::string& out) {
  std::string scratch;
  out.append(rewritten(in, scratch));
}

void SurrogateEscapeRewriter::noteBadEscape(uint64_t offset, char c) {
  if (!badEscape_) badEscape_ = BadEscape{offset, c};
}

void SurrogateEscapeRewriter::flush(std::string& out) {
  out += held_;
  held_.clear();
}

void SurrogateEscapeRewriter::release(Output& out) {
  out.held(held_, heldStart_);
  held_.clear();
  state_ = State::InString;
}

// The held high surrogate has no low partner: replace it, then read on.
void SurrogateEscapeRewriter::releaseUnpaired(Output& out) {
  std::string rest = held_.substr(6);
  uint64_t restStart = heldStart_ + 6;
  held_.clear();
  out.other("\\uFFFD");
  state_ = State::InString;
  for (size_t i = 0; i < rest.size(); ++i) step(rest[i], restStart + i, out);
}

void SurrogateEscapeRewriter::step(char c, uint64_t offset, Output& out) {
  switch (state_) {
    case State::Outside:
      if (c == '"') state_ = State::InString;
      out.same(offset, offset + 1);
      return;
    case State::InString:
      if (c == '\\') {
        held_.push_back(c);
        heldStart_ = offset;
        state_ = State::Escape;
      } else {
        if (c == '"') state_ = State::Outside;
        out.same(offset, offset + 1);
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
        out.other("\\uFFFD");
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
