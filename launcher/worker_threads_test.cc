#include "launcher/worker_threads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr size_t MiB = 1 << 20;

// The bytes of every mapping of the process, from /proc/self/maps, read
// without allocating so that the count sees only the calls under test.
uint64_t mappedBytes() {
  int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return 0;
  uint64_t total = 0;
  uint64_t start = 0;
  uint64_t value = 0;
  bool inAddresses = true;
  char buffer[4096];
  for (ssize_t length; (length = read(maps, buffer, sizeof buffer)) > 0;) {
    for (ssize_t i = 0; i < length; ++i) {
      char c = buffer[i];
      if (c == '\n') {
        inAddresses = true;
        value = 0;
        continue;
      }
      if (!inAddresses) continue;
      if (c == '-') {
        start = value;
        value = 0;
      } else if (c == ' ') {
        total += value - start;
        inAddresses = false;
      } else {
        value = value * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
      }
    }
  }
  close(maps);
  return total;
}

// The memory can be filled to its end, sizes of a huge page and more start on
// one, and munmap of the size asked for gives every byte back: what was cut
// off either side of the aligned start is not left mapped.
TEST(LargeMemory, AlignedWritableAndGivenBackWhole) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t sizes[] = {1, 2 * MiB - 1, 2 * MiB, 2 * MiB + 16, 4 * MiB + 393232, 9 * MiB};
  for (size_t size : sizes) {
    uint64_t before = mappedBytes();
    unsigned char* memory = static_cast<unsigned char*>(mapLargeMemory(size));
    uint64_t held = mappedBytes();
    ASSERT_NE(memory, nullptr) << size;
    memset(memory, 0xA5, size);
    EXPECT_EQ(memory[size - 1], 0xA5) << size;
    if (size >= 2 * MiB) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % (2 * MiB), 0u) << size;
    }
    EXPECT_EQ(held - before, (size + page - 1) / page * page) << size;
    munmap(memory, size);
    EXPECT_EQ(mappedBytes(), before) << size;
  }
}

}  // namespace
