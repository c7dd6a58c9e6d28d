// Which bytes of the packed files hold machine code that the code filter
// (format/code_filter.h) converts: the executable sections of x86-64 and
// AArch64 ELF objects, found through their section headers. The stream
// offsets of those ranges follow from the plan, so the writer converts each
// frame as it is cut.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "format/code_filter.h"

struct PackPlan;

// The executable sections of the ELF file at path, in file order, merged
// where they touch; none for a file that is not a 64-bit little-endian ELF
// object of those machines or whose section headers do not fit the file.
std::vector<CodeFilterRange> findCodeRanges(const std::string& path, uint32_t entryIndex);

// A range placed in the entry stream.
struct StreamCodeRange {
  uint64_t streamOffset = 0;  // of the range's first byte
  CodeFilterRange range;
};

struct CodeFilterPlan {
  std::vector<unsigned char> frame;  // empty: nothing to filter
  std::vector<StreamCodeRange> ranges;
};

// The ranges of every regular file of the plan, with the stream offsets
// that writeEntryStream gives them.
CodeFilterPlan planCodeFilter(const PackPlan& plan);

// Converts the stream bytes [streamStart, streamStart + size) of one frame
// to the stored form: each range in segments that end at its end, at
// multiples of CODE_FILTER_BLOCK_SIZE and at the frame's end.
void filterFrame(const std::vector<StreamCodeRange>& ranges, unsigned char* bytes, size_t size,
                 uint64_t streamStart);
