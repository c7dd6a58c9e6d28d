// Cutting an entry stream into frames that decode on their own, and the
// index that tells a launcher where each one starts (format/payload_index.h)
// in terms of the manifest's entries (format/entry_metadata.h).
// A frame ends at the first record boundary after frameSize bytes; a record
// whose content runs on well past that is cut inside its content, so a large
// file spans several frames. Or the frames start at planned stream offsets
// (planFrameCuts).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "format/record_decoder.h"

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void frameBytes(const unsigned char* data, size_t size) = 0;
  // The frame that frameBytes filled is complete.
  virtual void endFrame() = 0;
};

struct IndexedEntry {
  std::string name;
  unsigned char flags = 0;
  uint64_t size = 0;  // content bytes, or a link target's length
};

// The record state where a frame begins.
struct FrameStart {
  uint32_t entry = 0;          // entries().size() at the end marker
  uint64_t contentOffset = 0;  // 0: at the record's first byte
};

// Where a compressed frame went in the blob.
struct FrameExtent {
  uint64_t compressedOffset = 0;
  uint64_t compressedSize = 0;
  uint64_t decodedSize = 0;
};

// A record of a stream still to be written, as planFrameCuts sees it.
struct PlannedRecord {
  uint64_t headerLength = 0;   // name, flags and size, or a whole link
  uint64_t contentLength = 0;  // 0 for a link
  bool objectCode = false;     // an ELF file or an ar archive
};

// Where frames of about frameSize bytes should start, as stream offsets, for
// a stream that holds a file of at least frameSize bytes; none for another
// (it is cut by length). A frame restarts without the window before it,
// which costs most amid small files that resemble each other, little inside
// a large file and least where a large file begins or ends: so a large file
// (with a short run of small files after it) starts a frame and is cut
// evenly into frames of at most frameSize; the runs of files between are cut
// into the fewest frames of at most 5/4 frameSize where files under an
// eighth of it hold most of the run, else of frameSize (such cuts fall
// where files of some MB start or end). Each such cut is moved to a change
// between object code and other files, or else to the record boundary after
// it, when one lies near, else made inside the file that spans it; the
// cuts after it share out what it left.
// No more than maxFrames in all: where there would be more, the frames that
// grow least are made fewer; none when every large file and run would
// still need a frame of its own beyond it. (A 59 MB Python tree: 8 frames, 33 KB less than
// 7 of one length.)
std::vector<uint64_t> planFrameCuts(const std::vector<PlannedRecord>& records, uint64_t frameSize,
                                    uint64_t maxFrames);

class FrameCutter {
 public:
  FrameCutter(uint64_t frameSize, FrameSink& sink);
  // Frames start at the first record boundary or content byte (not a
  // content's first) at or past each of cuts, ascending.
  FrameCutter(std::vector<uint64_t> cuts, FrameSink& sink);

  // Passes the stream bytes on to the sink, ending frames where they are cut.
  void feed(const unsigned char* data, size_t size);
  // Ends the last frame. Throws ToolError when the stream is not complete.
  void finish();

  const std::vector<IndexedEntry>& entries() const {
    return entries_;
  }
  const std::vector<FrameStart>& frameStarts() const {
    return starts_;
  }
  // No name twice and none that is also a directory of another.
  bool orderFree() const;

 private:
  uint64_t contentTake(uint64_t size);
  uint64_t plannedContentTake(uint64_t size);
  bool plannedCutDue();
  void cut(uint64_t contentOffset);
  void emit(const unsigned char* data, size_t size);
  void completeEntry();

  uint64_t frameSize_;
  FrameSink& sink_;
  RecordDecoder records_;
  bool ended_ = false;
  uint64_t frameLength_ = 0;
  uint64_t streamOffset_ = 0;
  bool planned_ = false;
  std::vector<uint64_t> cuts_;
  size_t nextCut_ = 0;
  bool cutAtNextRecord_ = false;
  std::vector<IndexedEntry> entries_;
  std::vector<FrameStart> starts_;
  bool duplicateName_ = false;
  std::unordered_set<std::string> names_;
  std::unordered_set<std::string> directories_;
};

// The whole index frame for a cut whose frames went to extents, after the
// manifest frame. Throws ToolError when the manifest lists other entries
// than the stream holds.
std::vector<unsigned char> encodePayloadIndex(const FrameCutter& cutter,
                                              const std::vector<FrameExtent>& extents,
                                              const std::vector<unsigned char>& manifest);
