// How much memory request bodies may hold in all, from what the machine and its limits allow.
#pragma once

#include <cstdint>
#include <filesystem>

namespace ferrypost {

// Half of the least of the machine's memory (MemTotal in proc/meminfo), the
// memory limit of the process's cgroup (v2 memory.max or v1
// memory.limit_in_bytes, on its path in proc/self/cgroup and every cgroup
// above it) and `addressSpaceLimit`. Files are read under `root`; a file that
// is missing or says "max" sets no bound. 1 GiB when nothing does.
std::uint64_t derivedBodyMemory(const std::filesystem::path& root, std::uint64_t addressSpaceLimit);

// The same for this process, on this machine.
std::uint64_t derivedBodyMemory();

}  // namespace ferrypost
