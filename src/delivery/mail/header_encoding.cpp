#include "delivery/mail/header_encoding.h"

#include "base/text.h"

namespace ferrypost {
namespace {

bool needsNoEncoding(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

bool standsAsItself(unsigned char u) {
  return u >= '!' && u <= '~' && u != '=' && u != '?' && u != '_';
}

constexpr size_t kMaxEncodedText = 63;

}  // namespace

std::string encodeHeaderValue(std::string_view text) {
  if (needsNoEncoding(text)) return std::string(text);
  const std::string_view open = "=?UTF-8?q?";
  std::string out(open);
  size_t used = 0;  // encoded characters in the current word
  for (size_t i = 0; i < text.size();) {
    size_t n = validUtf8Length(text.substr(i));
    if (n == 0) n = 1;  // a stray byte counts as a character of its own
    auto first = static_cast<unsigned char>(text[i]);
    bool plain = n == 1 && (first == ' ' || standsAsItself(first));
    size_t cost = plain ? 1 : 3 * n;
    if (used + cost > kMaxEncodedText) {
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

void appendHeaderLine(std::string& out, std::string_view name,
                      const std::vector<std::string>& values) {
  out.append(name);
  if (values.empty()) {
    out.append(":\r\n");
    return;
  }
  out.append(": ");
  long room = 74 - static_cast<long>(name.size());
  for (size_t i = 0; i < values.size(); ++i) {
    if (room < 1) {
      out.append(i == 0 ? "\r\n " : ",\r\n ");
      room = 75;
    } else if (i > 0) {
      out.append(", ");
      room -= 2;
    }
    std::string_view rest = values[i];
    while (static_cast<long>(rest.size()) > room) {
      size_t space = std::string_view::npos;
      if (room > 0) space = rest.substr(0, static_cast<size_t>(room)).rfind(' ');
      if (space == std::string_view::npos) {
        space = rest.find(' ', static_cast<size_t>(room > 0 ? room : 0));
      }
      if (space == std::string_view::npos) break;  // unbreakable: written whole below
      out.append(rest.substr(0, space)).append("\r\n ");
      rest.remove_prefix(space + 1);
      room = 75;
    }
    out.append(rest);
    room -= static_cast<long>(rest.size());
  }
  out.append("\r\n");
}

}  // namespace ferrypost
