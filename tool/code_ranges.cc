#include "tool/code_ranges.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "format/payload_format.h"
#include "tool/elf_reader.h"
#include "tool/file_util.h"
#include "tool/pack.h"

namespace {

constexpr size_t ELF_HEADER_SIZE = 64;
constexpr size_t SECTION_HEADER_SIZE = 64;
constexpr uint16_t MACHINE_X86_64 = 62;
constexpr uint16_t MACHINE_AARCH64 = 183;
constexpr uint32_t SECTION_PROGBITS = 1;
constexpr uint64_t SECTION_FLAG_EXECINSTR = 4;
// More section headers than any linker writes: such a file is left as it is.
constexpr uint64_t SECTION_COUNT_MAX = 1 << 16;

unsigned char methodOf(uint16_t machine) {
  if (machine == MACHINE_X86_64) return CODE_FILTER_X86_CALLS;
  if (machine == MACHINE_AARCH64) return CODE_FILTER_AARCH64_CALLS;
  return 0;
}

bool readAt(int fd, void* data, size_t size, uint64_t offset) {
  return pread(fd, data, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

}  // namespace

std::vector<CodeFilterRange> findCodeRanges(const std::string& path, uint32_t entryIndex) {
  std::vector<CodeFilterRange> ranges;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  unsigned char header[ELF_HEADER_SIZE];
  if (fd.get() < 0 || !readAt(fd.get(), header, sizeof header, 0)) return ranges;
  if (!looksLikeElf(header, sizeof header) || header[4] != 2 || header[5] != 1) return ranges;
  unsigned char method = methodOf(loadLittleEndian16(header + 18));
  if (method == 0) return ranges;
  uint64_t fileLength = fileSize(fd.get(), path);
  uint64_t tableOffset = loadLittleEndian64(header + 0x28);
  uint64_t entrySize = loadLittleEndian16(header + 0x3a);
  uint64_t count = loadLittleEndian16(header + 0x3c);
  if (tableOffset == 0 || entrySize < SECTION_HEADER_SIZE || count == 0 ||
      count > SECTION_COUNT_MAX || tableOffset > fileLength ||
      count > (fileLength - tableOffset) / entrySize) {
    return ranges;
  }
  std::vector<unsigned char> table(count * entrySize);
  if (!readAt(fd.get(), table.data(), table.size(), tableOffset)) return ranges;
  for (uint64_t i = 0; i < count; ++i) {
    const unsigned char* section = table.data() + i * entrySize;
    uint32_t type = loadLittleEndian32(section + 4);
    uint64_t flags = loadLittleEndian64(section + 8);
    uint64_t offset = loadLittleEndian64(section + 24);
    uint64_t size = loadLittleEndian64(section + 32);
    if (type != SECTION_PROGBITS || (flags & SECTION_FLAG_EXECINSTR) == 0 || size == 0) continue;
    if (offset > fileLength || size > fileLength - offset) continue;
    ranges.push_back(CodeFilterRange{entryIndex, method, offset, size});
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const CodeFilterRange& a, const CodeFilterRange& b) { return a.offset < b.offset; });
  // Sections that overlap (no linker writes them) or touch become one range.
  std::vector<CodeFilterRange> merged;
  for (const CodeFilterRange& range : ranges) {
    if (!merged.empty() && range.offset <= merged.back().offset + merged.back().length) {
      CodeFilterRange& last = merged.back();
      last.length = std::max(last.offset + last.length, range.offset + range.length) - last.offset;
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

CodeFilterPlan planCodeFilter(const PackPlan& plan) {
  CodeFilterPlan filter;
  std::vector<CodeFilterRange> ranges;
  uint64_t streamOffset = 0;
  for (size_t i = 0; i < plan.entries.size(); ++i) {
    const PackEntry& entry = plan.entries[i];
    uint64_t header = recordHeaderLength(entry);
    if (!entry.isLink) {
      for (const CodeFilterRange& range :
           findCodeRanges(entry.sourcePath, static_cast<uint32_t>(i))) {
        if (range.offset + range.length > entry.size) continue;
        ranges.push_back(range);
        filter.ranges.push_back(StreamCodeRange{streamOffset + header + range.offset, range});
      }
    }
    streamOffset += header + (entry.isLink ? 0 : entry.size);
  }
  if (ranges.empty()) return filter;
  filter.frame.resize(codeFilterFrameSize(static_cast<uint32_t>(ranges.size())));
  storeCodeFilterHead(filter.frame.data(), static_cast<uint32_t>(ranges.size()));
  size_t at = codeFilterFrameSize(0);
  for (const CodeFilterRange& range : ranges) {
    storeCodeFilterRange(filter.frame.data() + at, range);
    at += CODE_FILTER_RECORD_SIZE;
  }
  return filter;
}

void filterFrame(const std::vector<StreamCodeRange>& ranges, unsigned char* bytes, size_t size,
                 uint64_t streamStart) {
  uint64_t streamEnd = streamStart + size;
  auto first = std::lower_bound(ranges.begin(), ranges.end(), streamStart,
                                [](const StreamCodeRange& range, uint64_t offset) {
                                  return range.streamOffset + range.range.length <= offset;
                                });
  for (auto it = first; it != ranges.end() && it->streamOffset < streamEnd; ++it) {
    uint64_t rangeEnd = it->streamOffset + it->range.length;
    uint64_t at = std::max(it->streamOffset, streamStart);
    while (at < rangeEnd && at < streamEnd) {
      uint64_t end = std::min({rangeEnd, streamEnd, codeFilterBlockEnd(at)});
      uint64_t position = it->range.offset + (at - it->streamOffset);
      convertCodeSegment(it->range.method, true, bytes + (at - streamStart),
                         static_cast<size_t>(end - at), position, true);
      at = end;
    }
  }
}
