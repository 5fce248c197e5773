// The body memory budget's default: half of the least memory the process may use.
#include "http/body_memory.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace ferrypost {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kWhenUnknown = std::uint64_t{1} << 30;

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::uint64_t> number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end == text.data()) return std::nullopt;
  return value;
}

std::uint64_t memTotal(const fs::path& root) {
  auto text = readFile(root / "proc/meminfo");
  if (!text) return kUnbounded;
  constexpr std::string_view kKey = "MemTotal:";
  const size_t at = text->find(kKey);
  if (at == std::string::npos) return kUnbounded;
  auto kib = number(std::string_view(*text).substr(at + kKey.size()));
  if (!kib || *kib > kUnbounded / 1024) return kUnbounded;
  return *kib * 1024;
}

// The least limit in `file` of the cgroup at `path` under `mount` and of each
// cgroup above it: a parent's limit holds for its children too.
std::uint64_t cgroupLimit(const fs::path& mount, std::string_view path, const char* file) {
  std::uint64_t least = kUnbounded;
  fs::path below = fs::path(path).relative_path().lexically_normal();
  for (;;) {
    // ".." would leave the mount: such a path is not one to follow.
    if (!below.empty() && *below.begin() == "..") break;
    if (auto text = readFile(mount / below / file)) {
      if (auto limit = number(*text)) least = std::min(least, *limit);
    }
    if (below.empty() || below == ".") break;
    below = below.parent_path();
  }
  return least;
}

// Lines of proc/self/cgroup: "0::/path" for v2, "4:memory:/path" (or
// "4:cpu,memory:/path") for v1.
std::uint64_t cgroupMemory(const fs::path& root) {
  auto text = readFile(root / "proc/self/cgroup");
  if (!text) return kUnbounded;
  std::uint64_t least = kUnbounded;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = std::string_view(line).substr(second + 1);
    if (controllers.empty()) {
      least = std::min(least, cgroupLimit(root / "sys/fs/cgroup", path, "memory.max"));
      continue;
    }
    std::istringstream names(controllers);
    std::string name;
    while (std::getline(names, name, ',')) {
      if (name == "memory") {
        least = std::min(least,
                         cgroupLimit(root / "sys/fs/cgroup/memory", path, "memory.limit_in_bytes"));
      }
    }
  }
  return least;
}

}  // namespace

std::uint64_t derivedBodyMemory(const fs::path& root, std::uint64_t addressSpaceLimit) {
  const std::uint64_t least = std::min({memTotal(root), cgroupMemory(root), addressSpaceLimit});
  return least == kUnbounded ? kWhenUnknown : least / 2;
}

std::uint64_t derivedBodyMemory() {
  rlimit limit{};
  std::uint64_t addressSpace = kUnbounded;
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    addressSpace = limit.rlim_cur;
  }
  return derivedBodyMemory("/", addressSpace);
}

}  // namespace ferrypost
