// The body memory default, from sample proc and cgroup files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "http/body_memory.h"

namespace ferrypost {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

TEST(BodyMemory, HalfOfTheLeastLimit) {
  const std::string meminfo16 = "MemTotal:       16777216 kB\nMemFree:         1024 kB\n";
  const std::string v1Unlimited = "9223372036854771712\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::uint64_t addressSpace;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"machine only", {{"proc/meminfo", meminfo16}}, kNoLimit, 8 * kGiB},
      {"v2 cgroup of its own",
       {{"proc/meminfo", meminfo16},
        {"proc/self/cgroup", "0::/a/b\n"},
        {"sys/fs/cgroup/a/b/memory.max", std::to_string(4 * kGiB) + "\n"}},
       kNoLimit,
       2 * kGiB},
      {"v2 limit on a parent",
       {{"proc/meminfo", meminfo16},
        {"proc/self/cgroup", "0::/a/b\n"},
        {"sys/fs/cgroup/a/b/memory.max", "max\n"},
        {"sys/fs/cgroup/a/memory.max", std::to_string(3 * kGiB) + "\n"}},
       kNoLimit,
       3 * kGiB / 2},
      {"v2 namespace: host path absent, limit at the mount",
       {{"proc/meminfo", meminfo16},
        {"proc/self/cgroup", "0::/docker/abc\n"},
        {"sys/fs/cgroup/memory.max", std::to_string(4 * kGiB) + "\n"}},
       kNoLimit,
       2 * kGiB},
      {"v1 without a limit",
       {{"proc/meminfo", meminfo16},
        {"proc/self/cgroup", "5:cpu:/\n4:memory:/x\n0::/\n"},
        {"sys/fs/cgroup/memory/x/memory.limit_in_bytes", v1Unlimited},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", v1Unlimited}},
       kNoLimit,
       8 * kGiB},
      {"v1 among other controllers",
       {{"proc/meminfo", meminfo16},
        {"proc/self/cgroup", "4:cpu,memory:/x\n"},
        {"sys/fs/cgroup/memory/x/memory.limit_in_bytes", std::to_string(2 * kGiB)}},
       kNoLimit,
       kGiB},
      {"address space limit", {{"proc/meminfo", meminfo16}}, kGiB, kGiB / 2},
      {"a path that climbs out is not followed",
       {{"proc/meminfo", meminfo16},
        {"proc/self/cgroup", "0::/../../..\n"},
        {"memory.max", std::to_string(kGiB)}},
       kNoLimit,
       8 * kGiB},
      {"nothing known", {}, kNoLimit, kGiB},
  };
  for (const Case& c : cases) {
    const fs::path root =
        fs::temp_directory_path() / ("body_memory_" + std::to_string(::getpid()) + "_" + c.name);
    fs::remove_all(root);
    for (const auto& [path, content] : c.files) {
      fs::create_directories((root / path).parent_path());
      std::ofstream(root / path) << content;
    }
    EXPECT_EQ(derivedBodyMemory(root, c.addressSpace), c.expected) << c.name;
    fs::remove_all(root);
  }
}

}  // namespace
}  // namespace ferrypost
