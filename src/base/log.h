#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <span>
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

enum class LogFormat { Text, Json };

// Chosen once at start, before any thread that logs begins.
void setLogFormat(LogFormat format);

// One field of a structured line: a text, a number, a truth or a list of texts.
using LogValue = std::variant<std::string_view, std::int64_t, bool, std::span<const std::string>>;
struct LogField {
  std::string_view key;
  LogValue value;
};

// Writes one line. As text: exactly logLine(message). As JSON: one object with
// "time", "msg" (the message), "event" and the fields, whatever bytes the
// values hold (invalid UTF-8 reads as U+FFFD).
void logEvent(std::string_view event, std::string_view message,
              std::initializer_list<LogField> fields = {});

// The JSON line logEvent writes, stamped `time`, with its newline.
std::string jsonLogLine(std::string_view time, std::string_view event, std::string_view message,
                        std::initializer_list<LogField> fields);

// RFC 3339 local time with milliseconds and offset ("2026-12-15T09:30:00.250+01:00").
std::string rfc3339(std::time_t seconds, int milliseconds);

}  // namespace ferrypost
