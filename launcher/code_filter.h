// Turning the stored form of machine code back (format/code_filter.h) as the
// records are written: each run converts the content it holds in its window
// before it writes it, segment by segment, so that no byte is written before
// its segment is whole.
#pragma once

#include <stddef.h>
#include <stdint.h>

// A run's place in the ranges of the file it writes.
struct CodeFilterRun {
  const unsigned char* next;  // the file's next range record
  uint32_t rangesLeft;        // of the file, from next on; 0: nothing to convert
  uint64_t done;              // content offset converted up to
  uint64_t contentStart;      // stream offset of the content's first byte
  // Where the frame that holds `done` ends; the sequential path walks the
  // frame index, a worker's stretch is one frame.
  uint64_t frameEnd;
  uint32_t nextFrame;
  bool followIndex;
};

// Reads the filter's ranges of a payload whose manifest marks its code as
// converted, and the frame index they depend on; a mark without a filter
// frame or a frame without the mark, a frame that is damaged, of another
// version or contradicts the manifest, or an index that cannot be read, ends
// the run with the decode message.
void prepareCodeFilter();

// The same over any blob in memory (a test's or fuzz driver's).
void prepareCodeFilterOver(const unsigned char* blob, uint64_t blobSize);

// A stretch that ends at stream offset stretchEnd: a frame's end, or
// UINT64_MAX for the whole stream.
void startCodeFilterStretch(CodeFilterRun& run, uint64_t stretchEnd);

// The file of the entryIndex-th record, its content at stream offset
// contentStart, taken from contentOffset on.
void beginCodeFilterFile(CodeFilterRun& run, uint32_t entryIndex, uint64_t contentStart,
                         uint64_t contentOffset);

// Converts what of the file's content up to contentEnd lies in the window
// (windowSize bytes, the byte at stream offset s at s modulo windowSize)
// and is not converted yet, up to the first call that may run on past it.
void convertTakenCode(CodeFilterRun& run, unsigned char* window, size_t windowSize,
                      uint64_t contentEnd);

// Whether the payload holds code to turn back, once prepared.
bool codeFilterConverts();

inline bool codeFilterPending(const CodeFilterRun& run) {
  return run.rangesLeft != 0;
}
