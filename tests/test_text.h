#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ferrypost {

// The lines of a block of header lines, each without its CR LF.
inline std::vector<std::string> crlfLines(const std::string& block) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < block.size();) {
    size_t end = block.find("\r\n", at);
    if (end == std::string::npos) end = block.size();
    lines.push_back(block.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// `s`, `n` times over.
inline std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

}  // namespace ferrypost
