#pragma once

#include <string>
#include <string_view>

namespace ferrypost {

// The last path element of an attachment name, by Windows path rules: "/" and
// "\" both separate, drive letters and network or device prefixes are dropped.
// Never empty: "" gives "." and a name of separators only gives "\".
std::string reduceFileName(std::string_view name);

}  // namespace ferrypost
