#include "http/router.h"

#include <vector>

namespace ferrypost {

std::string cleanPath(std::string_view path) {
  const std::string rooted =
      path.empty() || path[0] != '/' ? "/" + std::string(path) : std::string(path);
  std::vector<std::string_view> segments;
  std::string_view rest = rooted;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string clean;
  for (std::string_view s : segments) clean.append("/").append(s);
  if (clean.empty()) clean = "/";
  if (rooted.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

namespace {

// Browsers read a Location that starts "/\\" as another host's address.
std::string escapeBackslashes(std::string_view location) {
  std::string out;
  for (char c : location) {
    if (c == '\\') {
      out.append("%5C");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

RouteDecision route(std::string_view target) {
  if (target == "*") return {400, {}};
  // An absolute-form target carries scheme and authority before the path.
  if (size_t scheme = target.find("://");
      scheme != std::string_view::npos && target.find('/') > scheme) {
    size_t pathStart = target.find('/', scheme + 3);
    target = pathStart == std::string_view::npos ? std::string_view{} : target.substr(pathStart);
  }
  size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string clean = cleanPath(path);
  if (clean == path) return {};
  if (question != std::string_view::npos) clean.append(target.substr(question));
  return {301, escapeBackslashes(clean)};
}

}  // namespace ferrypost
