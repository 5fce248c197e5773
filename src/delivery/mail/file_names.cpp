#include "delivery/mail/file_names.h"

namespace ferrypost {
namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True when s begins with the prefix (either separator matching either, letters
// in any case) and the prefix ends at a separator or at the end of s.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (isSeparator(b) ? !isSeparator(a) : (a | 0x20) != (b | 0x20)) return false;
  }
  return s.size() == prefix.size() || isSeparator(s[prefix.size()]);
}

// A host and share after the prefix: up to the second separator, or everything.
size_t hostShareEnd(std::string_view s, size_t from) {
  int count = 0;
  for (size_t i = from; i < s.size(); ++i) {
    if (isSeparator(s[i]) && ++count == 2) return i;
  }
  return s.size();
}

// Length of the volume name at the start of the path, or 0.
size_t volumeLength(std::string_view s) {
  if (s.size() >= 2 && isAsciiLetter(s[0]) && s[1] == ':') return 2;
  if (s.size() < 2 || !isSeparator(s[0]) || !isSeparator(s[1])) return 0;
  if (hasPrefixFold(s, "\\\\.\\UNC")) return hostShareEnd(s, 8);
  if (hasPrefixFold(s, "\\\\.") || hasPrefixFold(s, "\\\\?")) {
    if (s.size() == 3) return 3;
    size_t sep = s.find_first_of("/\\", 4);
    return sep == std::string_view::npos ? s.size() : sep;
  }
  return hostShareEnd(s, 2);
}

}  // namespace

std::string reduceFileName(std::string_view name) {
  if (name.empty()) return ".";
  while (!name.empty() && isSeparator(name.back())) name.remove_suffix(1);
  name.remove_prefix(volumeLength(name));
  size_t last = name.find_last_of("/\\");
  if (last != std::string_view::npos) name.remove_prefix(last + 1);
  if (name.empty()) return "\\";
  return std::string(name);
}

}  // namespace ferrypost
