#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ferrypost {

// A header value as stored: unchanged when it is printable ASCII and tabs only,
// else Q-encoded words of at most 63 encoded characters, joined by spaces.
std::string encodeHeaderValue(std::string_view text);

// Appends "Name: v1, v2" CR LF, folded at spaces by the room counter.
void appendHeaderLine(std::string& out, std::string_view name,
                      const std::vector<std::string>& values);

}  // namespace ferrypost
