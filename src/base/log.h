#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace ferrypost {

// Writes one line to standard error: local date and time, a blank, the message,
// and a newline unless the message already ends with one. One write(2) per line,
// under one lock, so concurrent lines never interleave.
void logLine(std::string_view message);

// The prefix for a line written at the given local time ("2026/12/15 09:30:00 ").
std::string logPrefix(std::time_t when);

// One operand of a joined log line.
using LogOperand = std::variant<std::string_view, std::int64_t, bool>;

// Joins operands with exactly one blank between every two of them.
std::string joinOperands(std::initializer_list<LogOperand> operands);

}  // namespace ferrypost
