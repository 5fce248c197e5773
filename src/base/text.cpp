#include "base/text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/words.h"

namespace ferrypost {
namespace {

constexpr size_t kFarWindow = 64 * 1024;

// Length of the longest prefix of text that is valid UTF-8. Text is mostly
// ASCII: eight bytes are looked at together, and ASCII among them skipped.
size_t validUtf8Prefix(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (i + 8 <= text.size()) {
      const uint64_t high = words::load(text.data() + i) & words::kHighBits;
      if (high == 0) {
        i += 8;
        continue;
      }
      if constexpr (words::kLittleEndian) i += words::firstMarked(high);
    }
    const size_t n = validUtf8Length(text.substr(i));
    if (n == 0) break;
    i += n;
  }
  return i;
}

void appendHexEscape(std::string& out, const char* form, unsigned value) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, form, value);
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

void appendHex(std::string& out, unsigned char byte, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 15]);
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

size_t validUtf8Length(std::string_view text) {
  if (text.empty()) return 0;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < len) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return len;
}

char32_t decodeUtf8(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (s.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool isValidUtf8(std::string_view text) { return validUtf8Prefix(text) == text.size(); }

std::string sanitizeUtf8(std::string_view text) {
  // Sized exactly first: each bad byte grows to three, and a large text must
  // not be copied again as the output grows.
  size_t size = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const size_t valid = validUtf8Prefix(text.substr(i));
    size += valid;
    i += valid;
    if (i < text.size()) size += 3;
  }
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < text.size(); ++i) {
    size_t valid = validUtf8Prefix(text.substr(i));
    out.append(text.substr(i, valid));
    i += valid;
    if (i < text.size()) out.append("\xEF\xBF\xBD");
  }
  return out;
}

size_t findQuoteOrBackslash(std::string_view text, size_t from) {
  // memchr is vectorised. Windows that grow keep a near hit cheap, and no byte
  // is looked at more than twice.
  size_t window = 64;
  for (size_t at = from; at < text.size();
       at += window, window = std::min(2 * window, kFarWindow)) {
    const char* p = text.data() + at;
    const size_t n = std::min(window, text.size() - at);
    const auto* quote = static_cast<const char*>(std::memchr(p, '"', n));
    const size_t beforeQuote = quote ? static_cast<size_t>(quote - p) : n;
    if (const auto* backslash = static_cast<const char*>(std::memchr(p, '\\', beforeQuote))) {
      return at + static_cast<size_t>(backslash - p);
    }
    if (quote) return at + beforeQuote;
  }
  return std::string_view::npos;
}

std::string cutValue(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t end = limit;
  // Back to the start of the sequence the cut would split; a run of stray
  // continuation bytes longer than any sequence is cut where it stands.
  for (size_t back = 0;
       back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back) {
    --end;
  }
  if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end = limit;
  return std::string(text.substr(0, end)) + "...";
}

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    size_t n = validUtf8Length(text.substr(i));
    if (n == 0) {
      appendHexEscape(out, "\\x%02x", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    char32_t cp = decodeUtf8(text.substr(i, n));
    switch (cp) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          appendHexEscape(out, "\\x%02x", static_cast<unsigned>(cp));
        } else if (cp >= 0x80 && cp < 0xA0) {
          appendHexEscape(out, "\\u%04x", static_cast<unsigned>(cp));
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string formatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(items[i]);
  }
  out.push_back(']');
  return out;
}

bool isAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void appendQuotedString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

std::string jsonEscape(std::string_view text) {
  // Server replies may be in any charset; the reply must stay valid JSON.
  if (!isValidUtf8(text)) return jsonEscape(sanitizeUtf8(text));
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      switch (c) {
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: appendHexEscape(out, "\\u%04x", u);
      }
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace ferrypost
