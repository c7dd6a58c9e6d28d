/*
 * Runs availableMemoryUnder on small made-up trees that stand for "/", so the results do not
 * depend on the machine's own memory or cgroups. Each row lists the files to write, by path
 * relative to the root, and the number of bytes expected. A file left out of a row is part of the
 * case too: it counts as an unknown limit, not as zero.
 */
#include "tool/available_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace zolvar::test {
namespace {

constexpr uint64_t MIB = 1 << 20;
constexpr uint64_t GIB = MIB << 10;

std::string meminfo(uint64_t availableKib) {
  return "MemTotal:       24000000 kB\nMemFree:        20000000 kB\nMemAvailable:   " +
         std::to_string(availableKib) + " kB\n";
}

// The newline ends a one-number file, and also a "<key> <number>" line when appended to a key.
std::string bytes(uint64_t value) {
  return std::to_string(value) + "\n";
}

struct Case {
  const char* what;
  std::vector<std::pair<std::string, std::string>> files;
  uint64_t expected;
};

TEST(AvailableMemory, IsTheLeastOfMemAvailableAndEachCgroupsHeadroom) {
  // In the first unified row 50 of the 100 MiB used are page cache, so 300 - (100 - 50) = 250 MiB
  // remain. In the shared controller row 80 - 4 = 76 MiB are held against a limit of 64, which
  // gives 0 and must not wrap round. The huge limit in the row without one leaves far more
  // headroom than MemAvailable, which then decides.
  const Case cases[] = {
      {"nothing readable", {}, UINT64_MAX},
      {"no cgroup file", {{"proc/meminfo", meminfo(1000)}}, 1000 * 1024},
      {"unified: limit less the usage that is not page cache",
       {{"proc/meminfo", meminfo(20 * 1024 * 1024)},
        {"proc/self/cgroup", "0::/app/job\n"},
        {"sys/fs/cgroup/app/job/memory.max", bytes(300 * MIB)},
        {"sys/fs/cgroup/app/job/memory.current", bytes(100 * MIB)},
        {"sys/fs/cgroup/app/job/memory.stat", "anon 50\nfile " + bytes(50 * MIB)}},
       250 * MIB},
      {"unified: a parent's limit binds where the group's own is max",
       {{"proc/meminfo", meminfo(20 * 1024 * 1024)},
        {"proc/self/cgroup", "0::/app/job\n"},
        {"sys/fs/cgroup/app/job/memory.max", "max\n"},
        {"sys/fs/cgroup/app/job/memory.current", bytes(10 * MIB)},
        {"sys/fs/cgroup/app/memory.max", bytes(200 * MIB)},
        {"sys/fs/cgroup/app/memory.current", bytes(150 * MIB)}},
       50 * MIB},
      {"unified, seen from inside the container's namespace",
       {{"proc/meminfo", meminfo(20 * 1024 * 1024)},
        {"proc/self/cgroup", "0::/\n"},
        {"sys/fs/cgroup/memory.max", bytes(GIB)},
        {"sys/fs/cgroup/memory.current", bytes(0)}},
       GIB},
      {"memory controller without a limit",
       {{"proc/meminfo", meminfo(1000)},
        {"proc/self/cgroup", "5:devices:/\n4:memory:/api/x\n0::/\n"},
        {"sys/fs/cgroup/memory/api/x/memory.limit_in_bytes", "9223372036854771712\n"},
        {"sys/fs/cgroup/memory/api/x/memory.usage_in_bytes", bytes(25 * MIB)},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
        {"sys/fs/cgroup/memory/memory.usage_in_bytes", bytes(GIB)}},
       1000 * 1024},
      {"memory controller shared with another, over its limit",
       {{"proc/meminfo", meminfo(1000)},
        {"proc/self/cgroup", "3:cpu,memory:/a\n"},
        {"sys/fs/cgroup/memory/a/memory.limit_in_bytes", bytes(64 * MIB)},
        {"sys/fs/cgroup/memory/a/memory.usage_in_bytes", bytes(80 * MIB)},
        {"sys/fs/cgroup/memory/a/memory.stat", "cache 1\ntotal_cache " + bytes(4 * MIB)}},
       0},
      {"a controller named like memory is not it",
       {{"proc/meminfo", meminfo(1000)},
        {"proc/self/cgroup", "3:memoryless:/a\n"},
        {"sys/fs/cgroup/memory/a/memory.limit_in_bytes", bytes(MIB)},
        {"sys/fs/cgroup/memory/a/memory.usage_in_bytes", bytes(0)}},
       1000 * 1024},
  };
  for (const Case& c : cases) {
    // Made anew in each round, as a file left over from one row would change the result of the
    // next.
    ScratchDir root;
    for (const auto& [path, content] : c.files) writeFile(root / path, content);
    EXPECT_EQ(availableMemoryUnder(root.path()), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace zolvar::test
