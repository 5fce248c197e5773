#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/text.h"

namespace ferrypost {
namespace {

std::mutex logMutex;
LogFormat logFormat = LogFormat::Text;

void writeAll(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report a failing log
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string logPrefix(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

namespace {

void writeLine(const std::string& line) {
  std::lock_guard lock(logMutex);
  writeAll(line);
}

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text[0]);
    const size_t length = validUtf8Length(text);
    if (length == 0) {
      out.append("\\ufffd");
      text.remove_prefix(1);
      continue;
    }
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out.append(escaped);
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  out.push_back('"');
}

void appendJsonValue(std::string& out, const LogValue& value) {
  if (auto* s = std::get_if<std::string_view>(&value)) {
    appendJsonString(out, *s);
  } else if (auto* i = std::get_if<std::int64_t>(&value)) {
    out.append(std::to_string(*i));
  } else if (auto* b = std::get_if<bool>(&value)) {
    out.append(*b ? "true" : "false");
  } else {
    out.push_back('[');
    for (const std::string& item : std::get<std::span<const std::string>>(value)) {
      if (out.back() != '[') out.push_back(',');
      appendJsonString(out, item);
    }
    out.push_back(']');
  }
}

}  // namespace

void setLogFormat(LogFormat format) { logFormat = format; }

std::string rfc3339(std::time_t seconds, int milliseconds) {
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[40];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &local);  // "+0100"
  std::snprintf(stamp + n, sizeof stamp - n, ".%03d%.3s:%.2s", milliseconds, zone, zone + 3);
  return stamp;
}

std::string jsonLogLine(std::string_view time, std::string_view event, std::string_view message,
                        std::initializer_list<LogField> fields) {
  std::string line = "{\"time\":";
  appendJsonString(line, time);
  line.append(",\"msg\":");
  appendJsonString(line, message);
  line.append(",\"event\":");
  appendJsonString(line, event);
  for (const LogField& field : fields) {
    line.push_back(',');
    appendJsonString(line, field.key);
    line.push_back(':');
    appendJsonValue(line, field.value);
  }
  line.append("}\n");
  return line;
}

void logEvent(std::string_view event, std::string_view message,
              std::initializer_list<LogField> fields) {
  if (logFormat == LogFormat::Text) {
    logLine(message);
    return;
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  writeLine(jsonLogLine(rfc3339(now.tv_sec, int(now.tv_nsec / 1'000'000)), event, message, fields));
}

void logLine(std::string_view message) {
  if (logFormat == LogFormat::Json) {
    logEvent("log", message);
    return;
  }
  std::string line = logPrefix(std::time(nullptr));
  // Texts from callers and servers must not start lines of their own that
  // could pass for the service's: line breaks inside a message are escaped.
  const bool endsLine = !message.empty() && message.back() == '\n';
  if (endsLine) message.remove_suffix(1);
  for (size_t at = 0; at < message.size();) {
    const size_t stop = message.find_first_of("\r\n", at);
    line.append(message.substr(at, stop - at));
    if (stop == std::string_view::npos) break;
    line.append(message[stop] == '\n' ? "\\n" : "\\r");
    at = stop + 1;
  }
  line.push_back('\n');
  writeLine(line);
}

std::string joinOperands(std::initializer_list<LogOperand> operands) {
  std::string out;
  for (const LogOperand& op : operands) {
    if (&op != operands.begin()) out.push_back(' ');
    if (auto* s = std::get_if<std::string_view>(&op)) {
      out.append(*s);
    } else if (auto* i = std::get_if<std::int64_t>(&op)) {
      out.append(std::to_string(*i));
    } else {
      out.append(std::get<bool>(op) ? "true" : "false");
    }
  }
  return out;
}

}  // namespace ferrypost
