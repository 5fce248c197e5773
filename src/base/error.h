#pragma once

#include <optional>
#include <string>

namespace ferrypost {

// A failure carried as a value: its text is what callers and the log see.
struct Error {
  std::string text;
};

// No value means success.
using Outcome = std::optional<Error>;

}  // namespace ferrypost
