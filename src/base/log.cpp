#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace ferrypost {
namespace {

std::mutex logMutex;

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

void logLine(std::string_view message) {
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
  std::lock_guard lock(logMutex);
  writeAll(line);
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
