/*
 * Turns stored code ranges back inside a run's decode window, before the bytes are written.
 * Preparation checks the payload's range records against its manifest and leaves them in one
 * file-wide state that the later calls read. Each run keeps its own cursor: starting a stretch
 * sets its frame bound, beginning a file selects that file's records, and each conversion call
 * moves on through them as more content arrives.
 */
#include "launcher/code_filter.h"

#include "common/diagnostics.h"
#include "format/code_filter.h"
#include "format/entry_metadata.h"
#include "format/payload_format.h"
#include "format/payload_index.h"
#include "payload/payload_blob.h"
#include "payload/payload_manifest.h"

namespace {

struct FilterState {
  const unsigned char* ranges;
  uint32_t count;
  bool indexed;
  // Meaningful only while indexed is true.
  PayloadIndex index;
};

// No ranges until a filtered payload is prepared.
FilterState state;

// Record layout: entry index at byte 0, method at 4, offset at 8, length at 16; bytes 5 to 7 are
// not read.
CodeFilterRange rangeAt(const unsigned char* at) {
  CodeFilterRange range;
  range.entryIndex = loadLittleEndian32(at);
  range.method = at[4];
  range.offset = loadLittleEndian64(at + 8);
  range.length = loadLittleEndian64(at + 16);
  return range;
}

const unsigned char* recordAt(uint32_t i) {
  return state.ranges + static_cast<size_t>(i) * CODE_FILTER_RECORD_SIZE;
}

// The first record of an entry at or after entryIndex.
uint32_t firstRangeFrom(uint32_t entryIndex) {
  uint32_t low = 0;
  uint32_t high = state.count;
  // Lower bound, which needs the records sorted by entry index: among entries 2, 5, 5, 9 a search
  // for 5 gives 1, and one for 10 gives 4, the count.
  while (low < high) {
    uint32_t middle = low + (high - low) / 2;
    if (loadLittleEndian32(recordAt(middle)) < entryIndex) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

// Adds decoded frame sizes until frameEnd lies beyond streamOffset; a frame that ends exactly
// there is passed too. With frames of 100 and 50 bytes and offset 100, frameEnd goes 0, 100, 150.
// It never moves back, so offsets must not decrease within a stretch.
void passFramesBefore(CodeFilterRun& run, uint64_t streamOffset) {
  while (run.followIndex && run.frameEnd <= streamOffset) {
    if (run.nextFrame == state.index.frameCount) {
      // Past the last indexed frame nothing bounds a segment, and this value also stops the loop
      // in later calls.
      run.frameEnd = UINT64_MAX;
      return;
    }
    run.frameEnd += indexFrameAt(state.index, run.nextFrame++).decodedSize;
  }
}

uint64_t smallest(uint64_t a, uint64_t b) {
  return a < b ? a : b;
}

}  // namespace

void prepareCodeFilter() {
  prepareCodeFilterOver(payloadBlobStart(), PAYLOAD_BLOB_SIZE);
}

void prepareCodeFilterOver(const unsigned char* blob, uint64_t blobSize) {
  state.count = 0;
  state.indexed = false;
  // Keeps the subtraction below from wrapping.
  if (blobSize < PAYLOAD_MAGIC_SIZE) return;
  const unsigned char* afterMagic = blob + PAYLOAD_MAGIC_SIZE;
  uint64_t length = blobSize - PAYLOAD_MAGIC_SIZE;
  CodeFilterMark mark = findCodeFilterMark(afterMagic, length);
  if (mark == CodeFilterMark::Neither) return;
  CodeFilterCursor filter;
  ManifestCursor manifest;
  if (mark != CodeFilterMark::Both ||
      findCodeFilter(afterMagic, length, &filter) != CodeFilterStatus::Valid ||
      !payloadManifestOver(blob, blobSize, &manifest) ||
      !codeFilterMatchesManifest(filter, manifest)) {
    dieUndecodable();
  }
  // Segments end where frames end: without the index only a payload of one
  // frame can be read.
  IndexStatus index = readPayloadIndex(
      blob, blobSize,
      [blob, blobSize](ManifestCursor* cursor) {
        return payloadManifestOver(blob, blobSize, cursor);
      },
      &state.index);
  if (index == IndexStatus::Damaged || index == IndexStatus::OtherVersion) dieUndecodable();
  state.indexed = index == IndexStatus::Valid;
  // The records are not copied, so the memory they lie in must outlast the conversions.
  state.ranges = filter.next;
  state.count = filter.rangeCount;
}

bool codeFilterConverts() {
  return state.count != 0;
}

void startCodeFilterStretch(CodeFilterRun& run, uint64_t stretchEnd) {
  run.rangesLeft = 0;
  run.followIndex = stretchEnd == UINT64_MAX && state.indexed;
  // Zero makes the first conversion walk the index from frame 0; otherwise the stretch's own end
  // is the bound throughout.
  run.frameEnd = run.followIndex ? 0 : stretchEnd;
  run.nextFrame = 0;
}

void beginCodeFilterFile(CodeFilterRun& run, uint32_t entryIndex, uint64_t contentStart,
                         uint64_t contentOffset) {
  run.rangesLeft = 0;
  if (state.count == 0) return;
  uint32_t first = firstRangeFrom(entryIndex);
  uint32_t end = first;
  while (end < state.count && loadLittleEndian32(recordAt(end)) == entryIndex) ++end;
  // A stretch that begins inside the content begins a segment there.
  while (first < end) {
    CodeFilterRange range = rangeAt(recordAt(first));
    // Ranges wholly before contentOffset are dropped. With ranges 0-100 and 100-300 and
    // contentOffset 100, the first ends at 100 and is skipped, the second is kept.
    if (range.offset + range.length > contentOffset) break;
    ++first;
  }
  run.next = recordAt(first);
  run.rangesLeft = end - first;
  run.done = contentOffset;
  run.contentStart = contentStart;
}

void convertTakenCode(CodeFilterRun& run, unsigned char* window, size_t windowSize,
                      uint64_t contentEnd) {
  while (run.rangesLeft != 0) {
    CodeFilterRange range = rangeAt(run.next);
    uint64_t rangeEnd = range.offset + range.length;
    // Bytes between ranges are plain and are stepped over unchanged.
    if (run.done < range.offset) run.done = range.offset;
    if (run.done >= contentEnd) return;
    uint64_t stream = run.contentStart + run.done;
    passFramesBefore(run, stream);
    // A segment never crosses a block's end, so it never wraps the window.
    uint64_t segmentEnd = smallest(rangeEnd, codeFilterBlockEnd(stream) - run.contentStart);
    // Both bounds are stream offsets brought back to content offsets: with contentStart 1000, a
    // frame ending at stream 1300 cuts a range that ends at content 500 down to 300.
    segmentEnd = smallest(segmentEnd, run.frameEnd - run.contentStart);
    uint64_t have = smallest(segmentEnd, contentEnd);
    unsigned char* bytes = window + stream % windowSize;
    run.done += convertCodeSegment(range.method, false, bytes, static_cast<size_t>(have - run.done),
                                   run.done, have == segmentEnd);
    // The segment is not whole yet; done keeps the place, and a later call with a larger
    // contentEnd goes on from there.
    if (have < segmentEnd) return;
    if (run.done == rangeEnd) {
      run.next += CODE_FILTER_RECORD_SIZE;
      --run.rangesLeft;
    }
  }
}
