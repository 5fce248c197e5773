#pragma once

#include <string>
#include <string_view>

namespace ferrypost {

// What the router answers itself: "*" gets 400, an unclean path a 301.
struct RouteDecision {
  unsigned status = 0;   // 0: hand the request to the handler
  std::string location;  // for a redirect
};
RouteDecision route(std::string_view target);

// The path in clean form: no repeated slashes, no "." or ".." segments, rooted,
// a trailing slash kept.
std::string cleanPath(std::string_view path);

}  // namespace ferrypost
