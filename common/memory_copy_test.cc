#include "common/memory_copy.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

namespace {

typedef void* (*Copy)(void*, const void*, size_t);

struct Function {
  const char* name;
  Copy copy;
};

const Function FUNCTIONS[] = {
    {"zolvarCopyMemory", zolvarCopyMemory},
    {"zolvarMoveMemory", zolvarMoveMemory},
};

// Every size up to past the longest short copy, and around each boundary
// where the way of copying changes, up to the longest a decoder block gives.
std::vector<size_t> sizes() {
  std::vector<size_t> all;
  for (size_t size = 0; size <= 300; ++size) all.push_back(size);
  for (size_t boundary : {512, 1024, 2048, 4096, 65536, 131072}) {
    for (size_t size = boundary - 2; size <= boundary + 2; ++size) all.push_back(size);
  }
  all.push_back(100003);
  return all;
}

// No byte equal to its neighbour or to the one a block away, so that a byte
// moved to the wrong place shows.
unsigned char patternByte(size_t at) {
  return static_cast<unsigned char>((at * 7 + at / 251) % 251 + 1);
}

constexpr size_t GUARD = 64;
constexpr unsigned char GUARD_BYTE = 0;

// The destination, with GUARD bytes either side that must stay as they were.
void expectCopied(const unsigned char* area, size_t offset, const unsigned char* expected,
                  size_t size, const std::string& what) {
  for (size_t at = 0; at < GUARD; ++at) {
    ASSERT_EQ(area[offset - GUARD + at], GUARD_BYTE)
        << what << ": written before, at -" << GUARD - at;
    ASSERT_EQ(area[offset + size + at], GUARD_BYTE) << what << ": written after, at +" << at;
  }
  for (size_t at = 0; at < size; ++at) {
    ASSERT_EQ(area[offset + at], expected[at]) << what << ": at " << at;
  }
}

TEST(MemoryCopy, CopiesEverySizeFromAndToEveryAlignment) {
  for (const Function& function : FUNCTIONS) {
    for (size_t size : sizes()) {
      // Every alignment against a 16-byte block for short copies; a few for
      // long ones, which only the first and last blocks see.
      size_t step = size <= 300 ? 1 : 5;
      std::vector<unsigned char> source(size + 16);
      for (size_t at = 0; at < source.size(); ++at) source[at] = patternByte(at);
      std::vector<unsigned char> destination(size + 16 + 2 * GUARD);
      for (size_t from = 0; from < 16; from += step) {
        for (size_t to = 0; to < 16; to += step) {
          memset(destination.data(), GUARD_BYTE, destination.size());
          void* returned =
              function.copy(destination.data() + GUARD + to, source.data() + from, size);
          std::string what = std::string(function.name) + " of " + std::to_string(size) +
                             " bytes from +" + std::to_string(from) + " to +" + std::to_string(to);
          EXPECT_EQ(returned, destination.data() + GUARD + to) << what;
          expectCopied(destination.data(), GUARD + to, source.data() + from, size, what);
        }
      }
    }
  }
}

TEST(MemoryCopy, MovesOverlappingRangesEitherWay) {
  // Distances below, at and past a block and a loop's stride, and of about
  // half and almost all of the range.
  const ptrdiff_t distances[] = {1,  2,  3,  7,  8,  9,  15,  16,  17,
                                 31, 32, 33, 63, 64, 65, 127, 128, 129};
  for (size_t size : sizes()) {
    if (size < 2) continue;
    std::vector<ptrdiff_t> all(distances, distances + sizeof distances / sizeof distances[0]);
    all.push_back(static_cast<ptrdiff_t>(size / 2));
    all.push_back(static_cast<ptrdiff_t>(size - 1));
    for (ptrdiff_t distance : all) {
      if (distance <= 0 || static_cast<size_t>(distance) >= size) continue;
      for (ptrdiff_t direction : {1, -1}) {
        for (size_t alignment : {0, 5, 8, 13}) {
          // The source sits `distance` after the destination's start, or
          // before it.
          std::vector<unsigned char> area(size + distance + 2 * GUARD + 16, GUARD_BYTE);
          size_t sourceAt = GUARD + alignment + (direction < 0 ? distance : 0);
          size_t destinationAt = GUARD + alignment + (direction < 0 ? 0 : distance);
          for (size_t at = 0; at < size; ++at) area[sourceAt + at] = patternByte(at);
          std::vector<unsigned char> expected(area.begin() + sourceAt,
                                              area.begin() + sourceAt + size);
          void* returned =
              zolvarMoveMemory(area.data() + destinationAt, area.data() + sourceAt, size);
          std::string what = "move of " + std::to_string(size) + " bytes " +
                             (direction < 0 ? "down" : "up") + " by " + std::to_string(distance) +
                             " at +" + std::to_string(alignment);
          EXPECT_EQ(returned, area.data() + destinationAt) << what;
          // The guard on the source's far side was overwritten by the
          // source itself; only the destination and the bytes outside both
          // ranges are checked.
          for (size_t at = 0; at < size; ++at) {
            ASSERT_EQ(area[destinationAt + at], expected[at]) << what << ": at " << at;
          }
          size_t low = direction < 0 ? destinationAt : sourceAt;
          for (size_t at = 0; at < low; ++at) ASSERT_EQ(area[at], GUARD_BYTE) << what;
          for (size_t at = low + size + distance; at < area.size(); ++at) {
            ASSERT_EQ(area[at], GUARD_BYTE) << what;
          }
        }
      }
    }
  }
}

// Pages with an inaccessible page either side: a read or write past either
// end of a range placed flush against them faults.
class FencedPages {
 public:
  explicit FencedPages(size_t bytes) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    inner_ = (bytes + page_ - 1) / page_ * page_;
    void* mapped = mmap(nullptr, inner_ + 2 * page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return;
    base_ = static_cast<unsigned char*>(mapped);
    if (mprotect(base_ + page_, inner_, PROT_READ | PROT_WRITE) != 0) base_ = nullptr;
  }
  ~FencedPages() {
    if (base_ != nullptr) munmap(base_, inner_ + 2 * page_);
  }
  bool mapped() const {
    return base_ != nullptr;
  }
  unsigned char* start() {
    return base_ + page_;
  }
  unsigned char* end() {
    return base_ + page_ + inner_;
  }

 private:
  size_t page_ = 0;
  size_t inner_ = 0;
  unsigned char* base_ = nullptr;
};

TEST(MemoryCopy, TouchesNothingPastEitherEndOfTheRanges) {
  for (const Function& function : FUNCTIONS) {
    for (size_t size : sizes()) {
      FencedPages source(size);
      FencedPages destination(size);
      ASSERT_TRUE(source.mapped() && destination.mapped());
      // Both ranges flush against the fence before them, then after.
      for (bool atEnd : {false, true}) {
        unsigned char* from = atEnd ? source.end() - size : source.start();
        unsigned char* to = atEnd ? destination.end() - size : destination.start();
        for (size_t at = 0; at < size; ++at) from[at] = patternByte(at);
        function.copy(to, from, size);
        ASSERT_EQ(memcmp(to, from, size), 0) << function.name << " of " << size << " bytes";
      }
      // Overlapping: up by one byte and back, flush against either fence.
      FencedPages both(size + 1);
      ASSERT_TRUE(both.mapped());
      for (unsigned char* first : {both.start(), both.end() - size - 1}) {
        for (size_t at = 0; at < size; ++at) first[at] = patternByte(at);
        zolvarMoveMemory(first + 1, first, size);
        zolvarMoveMemory(first, first + 1, size);
        for (size_t at = 0; at < size; ++at) {
          ASSERT_EQ(first[at], patternByte(at)) << "moves of " << size << " bytes, at " << at;
        }
      }
    }
  }
}

}  // namespace
