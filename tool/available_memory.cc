#include "tool/available_memory.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace {

constexpr uint64_t UNKNOWN = UINT64_MAX;

std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> lines;
  FILE* file = fopen(path.c_str(), "re");
  if (file == nullptr) return lines;
  char line[4096];
  while (fgets(line, sizeof line, file) != nullptr) {
    line[strcspn(line, "\n")] = '\0';
    lines.emplace_back(line);
  }
  fclose(file);
  return lines;
}

// A file of one number; UNKNOWN when missing, "max" or not a number.
uint64_t numberIn(const std::string& path) {
  std::vector<std::string> lines = linesOf(path);
  if (lines.empty()) return UNKNOWN;
  const char* text = lines[0].c_str();
  char* end = nullptr;
  unsigned long long value = strtoull(text, &end, 10);
  if (end == text || *end != '\0') return UNKNOWN;
  return value;
}

// The value of "<key> <number>" in a file of such lines, or 0.
uint64_t fieldIn(const std::string& path, const char* key) {
  size_t length = strlen(key);
  for (const std::string& line : linesOf(path)) {
    if (line.compare(0, length, key) == 0 && line.size() > length && line[length] == ' ') {
      return strtoull(line.c_str() + length + 1, nullptr, 10);
    }
  }
  return 0;
}

uint64_t memAvailable(const std::string& root) {
  for (const std::string& line : linesOf(root + "/proc/meminfo")) {
    unsigned long long kib = 0;
    if (sscanf(line.c_str(), "MemAvailable: %llu kB", &kib) == 1) return uint64_t{kib} << 10;
  }
  return UNKNOWN;
}

// How one hierarchy names its files: the limit, the usage, and the part of
// the usage that is page cache, which the kernel reclaims before it kills
// (MemAvailable counts it as available too).
struct CgroupFiles {
  const char* limit;
  const char* usage;
  const char* cacheKey;
};
constexpr CgroupFiles UNIFIED = {"memory.max", "memory.current", "file"};
constexpr CgroupFiles MEMORY_CONTROLLER = {"memory.limit_in_bytes", "memory.usage_in_bytes",
                                           "total_cache"};

uint64_t headroomOf(const std::string& directory, const CgroupFiles& files) {
  uint64_t limit = numberIn(directory + "/" + files.limit);
  if (limit == UNKNOWN) return UNKNOWN;
  uint64_t usage = numberIn(directory + "/" + files.usage);
  if (usage == UNKNOWN) return UNKNOWN;
  uint64_t cache = fieldIn(directory + "/memory.stat", files.cacheKey);
  uint64_t held = usage > cache ? usage - cache : 0;
  return limit > held ? limit - held : 0;
}

// The least headroom from the group at path up to the hierarchy's root: a
// parent's limit binds its children too.
uint64_t leastHeadroomUp(const std::string& mount, std::string path, const CgroupFiles& files) {
  uint64_t least = UNKNOWN;
  for (;;) {
    least = std::min(least, headroomOf(mount + path, files));
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || path.empty()) return least;
    path.erase(slash);
  }
}

bool namesMemoryController(const std::string& controllers) {
  size_t start = 0;
  for (;;) {
    size_t comma = controllers.find(',', start);
    if (controllers.compare(start, comma - start, "memory") == 0) return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

// "<id>:<controllers>:<path>" per hierarchy; the unified one is "0::<path>".
uint64_t cgroupHeadroom(const std::string& root) {
  uint64_t least = UNKNOWN;
  for (const std::string& line : linesOf(root + "/proc/self/cgroup")) {
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (path == "/") path.clear();
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      least = std::min(least, leastHeadroomUp(root + "/sys/fs/cgroup", path, UNIFIED));
    } else if (namesMemoryController(controllers)) {
      least =
          std::min(least, leastHeadroomUp(root + "/sys/fs/cgroup/memory", path, MEMORY_CONTROLLER));
    }
  }
  return least;
}

}  // namespace

uint64_t availableMemoryUnder(const std::string& root) {
  return std::min(memAvailable(root), cgroupHeadroom(root));
}

uint64_t availableMemory() {
  return availableMemoryUnder("");
}
