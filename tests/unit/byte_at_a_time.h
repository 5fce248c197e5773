#pragma once

// Plain byte-at-a-time statements of what the block-speed loops in src/ must
// produce, for differential tests and fuzz targets. Slow on purpose: each is
// written to be read against the rules, not to be fast.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferrypost::reference {

inline constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline std::string base64(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = 0;
    for (size_t k = 0; k < 3; ++k) {
      n <<= 8;
      if (i + k < bytes.size()) n |= static_cast<unsigned char>(bytes[i + k]);
    }
    const size_t chars = std::min<size_t>(bytes.size() - i, 3) + 1;
    for (size_t k = 0; k < 4; ++k) {
      out.push_back(k < chars ? kAlphabet[(n >> (18 - 6 * k)) & 63] : '=');
    }
  }
  return out;
}

struct Decoded {
  std::string bytes;
  std::optional<uint64_t> failure;
  bool operator==(const Decoded&) const = default;
};

// Line breaks are skipped anywhere; groups of four, the last one padded with
// "==" after two characters or "=" after three; nothing after the padding.
// A failure gives where decoding stopped and keeps the bytes decoded before it.
inline Decoded base64Decode(std::string_view text) {
  Decoded d;
  uint32_t group = 0;
  int count = 0;
  std::optional<uint64_t> firstPad;  // a "=" after two characters, awaiting its partner
  bool padded = false;
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '\r' || c == '\n') continue;
    if (padded) return d.failure = at, d;
    if (firstPad) {
      if (c != '=') return d.failure = *firstPad, d;
      d.bytes.push_back(static_cast<char>(group >> 4));
      padded = true;
      continue;
    }
    const size_t value = kAlphabet.find(c);
    if (value != std::string_view::npos) {
      group = group << 6 | static_cast<uint32_t>(value);
      if (++count == 4) {
        for (int shift : {16, 8, 0}) d.bytes.push_back(static_cast<char>(group >> shift));
        group = 0;
        count = 0;
      }
    } else if (c == '=' && count == 2) {
      firstPad = at;
    } else if (c == '=' && count == 3) {
      for (int shift : {10, 2}) d.bytes.push_back(static_cast<char>(group >> shift));
      padded = true;
    } else {
      return d.failure = at, d;
    }
  }
  if (firstPad && !padded) d.failure = text.size();
  else if (!padded && count > 0) d.failure = text.size() - static_cast<size_t>(count);
  return d;
}

// Quoted-printable in lines of at most 76 characters. A line is held until the
// next byte shows whether it needs a soft break; a blank that ends a line is
// encoded, which may push it past the limit into a soft break of its own.
class QuotedPrintable {
 public:
  size_t encode(std::string_view text, size_t from, size_t budget, std::string& out) {
    const size_t start = out.size();
    size_t i = from;
    while (i < text.size() && out.size() - start < budget) {
      const auto u = static_cast<unsigned char>(text[i++]);
      if (u == '\r' || u == '\n') {
        if (u == '\r' && i < text.size() && text[i] == '\n') ++i;
        endLine(out);
        out.append("\r\n");
      } else if ((u >= '!' && u <= '~' && u != '=') || u == ' ' || u == '\t') {
        if (line_.size() == 75) softBreak(out);
        line_.push_back(static_cast<char>(u));
      } else {
        encoded(u, out);
      }
    }
    return i;
  }
  void finish(std::string& out) { endLine(out); }

 private:
  void softBreak(std::string& out) {
    out += line_ + "=\r\n";
    line_.clear();
  }
  void encoded(unsigned char u, std::string& out) {
    if (line_.size() > 72) softBreak(out);
    line_ += '=';
    line_ += "0123456789ABCDEF"[u >> 4];
    line_ += "0123456789ABCDEF"[u & 15];
  }
  void endLine(std::string& out) {
    if (!line_.empty() && (line_.back() == ' ' || line_.back() == '\t')) {
      const char blank = line_.back();
      line_.pop_back();
      encoded(static_cast<unsigned char>(blank), out);
    }
    out += line_;
    line_.clear();
  }

  std::string line_;
};

// Base64 lines of 76 characters between CR LF, whole lines until out has grown
// by the budget.
inline size_t base64Lines(std::string_view content, size_t from, size_t budget, std::string& out) {
  const size_t start = out.size();
  size_t i = from;
  while (i < content.size() && out.size() - start < budget) {
    if (i > 0) out += "\r\n";
    out += base64(content.substr(i, 57));
    i = std::min(i + 57, content.size());
  }
  return i;
}

// SMTP transparency, state kept across pieces.
class DataStream {
 public:
  void transform(std::string_view piece, std::string& out) {
    for (char c : piece) {
      if (lineStart_ && c == '.') out += '.';
      if (c == '\n' && !afterCr_) out += '\r';
      out += c;
      afterCr_ = c == '\r';
      lineStart_ = c == '\n';
    }
  }

 private:
  bool lineStart_ = true;
  bool afterCr_ = false;
};

struct Rewritten {
  std::string text;
  std::optional<std::pair<uint64_t, char>> badEscape;  // the first one
  bool operator==(const Rewritten&) const = default;
};

// The escape rewrite over a whole body, looking ahead as far as it must. Within
// strings, "\uXXXX" of a lone surrogate becomes "\uFFFD"; a pair stays. The
// byte that breaks an escape is taken into it. Whatever an early end cuts
// short stays as it is.
inline Rewritten surrogateRewrite(std::string_view s) {
  Rewritten r;
  auto bad = [&](size_t at) {
    if (!r.badEscape) r.badEscape = std::pair{uint64_t{at}, s[at]};
  };
  // The value of a whole "\uXXXX" at `at`; none if cut short or not one.
  auto unitAt = [&](size_t at) -> std::optional<unsigned> {
    if (s.substr(at, 2) != "\\u" || at + 6 > s.size()) return std::nullopt;
    unsigned v = 0;
    for (size_t k = at + 2; k < at + 6; ++k) {
      if (hexDigit(s[k]) < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(hexDigit(s[k]));
    }
    return v;
  };
  auto isLow = [](unsigned v) { return v >= 0xDC00 && v <= 0xDFFF; };
  auto isHigh = [](unsigned v) { return v >= 0xD800 && v <= 0xDBFF; };
  bool inString = false;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (!inString || c != '\\') {
      if (c == '"') inString = !inString;
      r.text += c;
      ++i;
      continue;
    }
    if (i + 1 == s.size()) break;
    if (s[i + 1] != 'u') {
      if (std::string_view("\"\\/bfnrt").find(s[i + 1]) == std::string_view::npos) bad(i + 1);
      r.text += s.substr(i, 2);
      i += 2;
      continue;
    }
    size_t digits = 0;
    while (digits < 4 && i + 2 + digits < s.size() && hexDigit(s[i + 2 + digits]) >= 0) ++digits;
    if (digits < 4) {
      if (i + 2 + digits == s.size()) break;
      bad(i + 2 + digits);
      r.text += s.substr(i, 3 + digits);
      i += 3 + digits;
      continue;
    }
    const unsigned v = *unitAt(i);
    if (isHigh(v)) {
      if (auto low = unitAt(i + 6); low && isLow(*low)) {
        r.text += s.substr(i, 12);
        i += 12;
        continue;
      }
      // A partner that may still come when the body ends first.
      std::string_view after = s.substr(i + 6);
      bool mayFollow = after.size() < 6 && std::string_view("\\u").substr(0, after.size()) ==
                                               after.substr(0, std::min<size_t>(after.size(), 2));
      for (size_t k = 2; mayFollow && k < after.size(); ++k) mayFollow = hexDigit(after[k]) >= 0;
      if (mayFollow) break;
    }
    r.text += isHigh(v) || isLow(v) ? std::string_view("\\uFFFD") : s.substr(i, 6);
    i += 6;
  }
  r.text += s.substr(i);
  return r;
}

// The length of the valid UTF-8 sequence at the start of s, 0 if none: no
// overlong forms, no surrogates, nothing above U+10FFFF.
inline size_t utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  size_t n;
  char32_t cp;
  if (b(0) < 0x80) return 1;
  if ((b(0) & 0xE0) == 0xC0) n = 2, cp = b(0) & 0x1F;
  else if ((b(0) & 0xF0) == 0xE0) n = 3, cp = b(0) & 0x0F;
  else if ((b(0) & 0xF8) == 0xF0) n = 4, cp = b(0) & 0x07;
  else return 0;
  if (s.size() < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(k) & 0x3F);
  }
  const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

inline std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8SequenceLength(s.substr(i));
    out += n == 0 ? std::string_view("\xEF\xBF\xBD") : s.substr(i, n);
    i += n == 0 ? 1 : n;
  }
  return out;
}

}  // namespace ferrypost::reference
