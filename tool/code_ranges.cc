/*
 * Locates machine code in the files to be packed and converts it while the entry stream is cut
 * into frames. findCodeRanges yields sorted, disjoint ranges of one file; planCodeFilter shifts
 * them to stream offsets and also writes them into the filter's own frame. filterFrame then
 * searches that list for each buffer, which works only because the ranges stay in stream order.
 */
#include "tool/code_ranges.h"

#include <fcntl.h>

#include <algorithm>

#include "tool/elf_reader.h"
#include "tool/file_util.h"
#include "tool/pack.h"

namespace {

constexpr uint16_t MACHINE_X86_64 = 62;
constexpr uint16_t MACHINE_AARCH64 = 183;

// 0 stands for a machine without a filter, and the caller then returns no ranges.
unsigned char methodOf(uint16_t machine) {
  if (machine == MACHINE_X86_64) return CODE_FILTER_X86_CALLS;
  if (machine == MACHINE_AARCH64) return CODE_FILTER_AARCH64_CALLS;
  return 0;
}

bool holdsCode(const ElfSection& section) {
  return section.type == ELF_SECTION_TYPE_PROGBITS &&
         (section.flags & ELF_SECTION_FLAG_EXECINSTR) != 0 && section.size > 0;
}

}  // namespace

std::vector<CodeFilterRange> findCodeRanges(const std::string& path, uint32_t entryIndex) {
  std::vector<CodeFilterRange> ranges;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  ElfSections elf;
  // A file that cannot be opened, a link or a file that does not parse gives no ranges rather than
  // an error.
  if (fd.get() < 0 || !readElfSections(fd.get(), path, &elf).empty()) return ranges;
  unsigned char method = methodOf(elf.machine);
  if (method == 0) return ranges;
  for (const ElfSection& section : elf.headers) {
    if (holdsCode(section) && elf.holds(section)) {
      ranges.push_back(CodeFilterRange{entryIndex, method, section.offset, section.size});
    }
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const CodeFilterRange& a, const CodeFilterRange& b) { return a.offset < b.offset; });
  // Sections that overlap (no linker writes them) or touch become one range.
  std::vector<CodeFilterRange> merged;
  for (const CodeFilterRange& range : ranges) {
    // Ranges 100+50 and 150+20 become 100+70. The maximum below keeps the longer end when one
    // range lies inside the other.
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
        // The plan's size decides how many bytes the stream reserves, so a range beyond it would
        // reach into the next record.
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
  // The size of a frame with no ranges is that of its head, so the first record goes right behind
  // it.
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
  // Finds the first range that ends after streamStart. With ranges [100,150) and [200,260) and a
  // start of 150, the first is passed over because its end is exclusive.
  auto first = std::lower_bound(ranges.begin(), ranges.end(), streamStart,
                                [](const StreamCodeRange& range, uint64_t offset) {
                                  return range.streamOffset + range.range.length <= offset;
                                });
  for (auto it = first; it != ranges.end() && it->streamOffset < streamEnd; ++it) {
    uint64_t rangeEnd = it->streamOffset + it->range.length;
    uint64_t at = std::max(it->streamOffset, streamStart);
    while (at < rangeEnd && at < streamEnd) {
      uint64_t end = std::min({rangeEnd, streamEnd, codeFilterBlockEnd(at)});
      // The conversion gets the position within the file, not the stream: for a range at file
      // offset 64 and stream offset 1000, stream byte 1010 is position 74.
      uint64_t position = it->range.offset + (at - it->streamOffset);
      convertCodeSegment(it->range.method, true, bytes + (at - streamStart),
                         static_cast<size_t>(end - at), position, true);
      at = end;
    }
  }
}
