#include "tool/frame_cutter.h"

#include <string.h>

#include <algorithm>

#include "format/entry_metadata.h"
#include "format/payload_format.h"
#include "format/payload_index.h"
#include "format/record_decoder.h"
#include "tool/manifest_reader.h"
#include "tool/tool_error.h"

FrameCutter::FrameCutter(uint64_t frameSize, FrameSink& sink)
    : frameSize_(frameSize < 1 ? 1 : frameSize), sink_(sink) {
  startRecordDecoder(&records_, 0);
  starts_.push_back(FrameStart{0, 0});
}

FrameCutter::FrameCutter(std::vector<uint64_t> cuts, FrameSink& sink)
    : FrameCutter(UINT64_MAX, sink) {
  planned_ = true;
  cuts_ = std::move(cuts);
}

void FrameCutter::emit(const unsigned char* data, size_t size) {
  sink_.frameBytes(data, size);
  frameLength_ += size;
  streamOffset_ += size;
}

// Passes the planned cuts already reached; whether there were any.
bool FrameCutter::plannedCutDue() {
  bool due = false;
  while (nextCut_ < cuts_.size() && cuts_[nextCut_] <= streamOffset_) {
    ++nextCut_;
    due = true;
  }
  return due;
}

void FrameCutter::cut(uint64_t contentOffset) {
  sink_.endFrame();
  frameLength_ = 0;
  cutAtNextRecord_ = false;
  uint32_t entry = static_cast<uint32_t>(entries_.size());
  // Inside content the record's entry is already listed.
  if (contentOffset != 0) --entry;
  starts_.push_back(FrameStart{entry, contentOffset});
}

void FrameCutter::completeEntry() {
  std::string name = records_.name;
  if (!names_.insert(name).second) duplicateName_ = true;
  for (size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    directories_.insert(name.substr(0, slash));
  }
}

// How much of a file's content the current frame takes next.
uint64_t FrameCutter::contentTake(uint64_t size) {
  uint64_t left = records_.contentLeft;
  uint64_t done = records_.size - left;
  // Close to its end a record is finished in the same frame, so that the
  // next one starts a frame at its boundary.
  bool runsOnLong = left > frameSize_ / 4;
  if (frameLength_ >= frameSize_ && done > 0 && runsOnLong) cut(done);
  uint64_t take = std::min<uint64_t>(size, left);
  uint64_t room = frameSize_ > frameLength_ ? frameSize_ - frameLength_ : 0;
  if (room > 0 && take > room) return room;
  // A frame may start inside content, but not at its first byte.
  if (room == 0 && done == 0 && runsOnLong) return 1;
  return take;
}

// A cut planned inside a header or at a content's first byte waits for the
// next record, however the bytes come.
uint64_t FrameCutter::plannedContentTake(uint64_t size) {
  uint64_t left = records_.contentLeft;
  uint64_t done = records_.size - left;
  if (plannedCutDue()) {
    if (done > 0) {
      cut(done);
    } else {
      cutAtNextRecord_ = true;
    }
  }
  uint64_t take = std::min<uint64_t>(size, left);
  if (nextCut_ < cuts_.size() && cuts_[nextCut_] > streamOffset_) {
    take = std::min<uint64_t>(take, cuts_[nextCut_] - streamOffset_);
  }
  return take;
}

void FrameCutter::feed(const unsigned char* data, size_t size) {
  while (size > 0) {
    bool inContent = records_.part == RecordPart::Content && records_.contentLeft > 0;
    // A frame ends before a record, never before the end marker, which
    // stays with the frame before it.
    if (atRecordBoundary(&records_) && data[0] != 0 &&
        (planned_ ? (plannedCutDue() || cutAtNextRecord_) && frameLength_ > 0
                  : frameLength_ >= frameSize_)) {
      cut(0);
    }
    size_t given = size;
    if (inContent) {
      given = static_cast<size_t>(planned_ ? plannedContentTake(size) : contentTake(size));
    }
    const unsigned char* at = data;
    size_t left = given;
    RecordEvent event = nextRecordEvent(&records_, &at, &left);
    size_t used = given - left;
    emit(data, used);
    data += used;
    size -= used;
    switch (event) {
      case RecordEvent::File:
        entries_.push_back(IndexedEntry{records_.name, records_.flags, records_.size});
        break;
      case RecordEvent::Link:
        entries_.push_back(IndexedEntry{records_.name, records_.flags, records_.size});
        completeEntry();
        break;
      case RecordEvent::FileEnd:
        completeEntry();
        break;
      case RecordEvent::StreamEnd:
        ended_ = true;
        break;
      case RecordEvent::Failed:
        if (records_.error == RecordError::BytesAfterEnd) {
          throw ToolError("entry stream continues after its end marker");
        }
        throw ToolError("entry stream holds a name or link target over " +
                        std::to_string(ENTRY_STRING_MAX) + " bytes");
      case RecordEvent::Content:
      case RecordEvent::More:
        break;
    }
  }
  // An empty file's end needs no byte of its own.
  if (records_.part == RecordPart::Content && records_.contentLeft == 0) {
    const unsigned char* none = data;
    size_t nothing = 0;
    if (nextRecordEvent(&records_, &none, &nothing) == RecordEvent::FileEnd) completeEntry();
  }
}

void FrameCutter::finish() {
  if (!ended_) throw ToolError("entry stream ends before its end marker");
  sink_.endFrame();
}

bool FrameCutter::orderFree() const {
  if (duplicateName_) return false;
  for (const IndexedEntry& entry : entries_) {
    if (directories_.count(entry.name) != 0) return false;
  }
  return true;
}

namespace {

// Where each entry, and the end after them, lies among the manifest's entries.
std::vector<uint32_t> manifestOffsets(const std::vector<IndexedEntry>& entries,
                                      const std::vector<unsigned char>& manifest) {
  PayloadManifest read(manifest, "the manifest");
  ManifestCursor cursor = read.present() ? read.cursor() : ManifestCursor{};
  if (!read.present() || cursor.entriesLeft != entries.size()) {
    throw ToolError("the manifest does not list the entries of the stream");
  }
  const unsigned char* first = cursor.next;
  std::vector<uint32_t> offsets;
  for (const IndexedEntry& entry : entries) {
    offsets.push_back(static_cast<uint32_t>(cursor.next - first));
    ManifestEntry listed;
    if (!nextManifestEntry(&cursor, &listed) || listed.flags != entry.flags ||
        listed.size != entry.size || std::string(listed.name, listed.nameLength) != entry.name) {
      throw ToolError("the manifest does not list the entries of the stream");
    }
  }
  offsets.push_back(static_cast<uint32_t>(cursor.next - first));
  return offsets;
}

}  // namespace

std::vector<unsigned char> encodePayloadIndex(const FrameCutter& cutter,
                                              const std::vector<FrameExtent>& extents,
                                              const std::vector<unsigned char>& manifest) {
  const std::vector<FrameStart>& starts = cutter.frameStarts();
  if (extents.size() != starts.size()) throw ToolError("frame count differs from the cut");
  std::vector<uint32_t> offsets = manifestOffsets(cutter.entries(), manifest);

  size_t total = SKIPPABLE_HEADER_SIZE + INDEX_HEAD_SIZE + starts.size() * INDEX_FRAME_RECORD_SIZE +
                 INDEX_FOOT_SIZE;
  std::vector<unsigned char> out(total);
  uint64_t streamLength = 0;
  for (const FrameExtent& extent : extents) streamLength += extent.decodedSize;
  encodeIndexHead(out.data(), static_cast<uint32_t>(total - SKIPPABLE_HEADER_SIZE),
                  cutter.orderFree() ? PAYLOAD_INDEX_ORDER_FREE : 0,
                  static_cast<uint32_t>(starts.size()),
                  static_cast<uint32_t>(cutter.entries().size()), streamLength);
  size_t at = SKIPPABLE_HEADER_SIZE + INDEX_HEAD_SIZE;
  for (size_t i = 0; i < starts.size(); ++i) {
    IndexFrame frame{extents[i].compressedOffset, extents[i].compressedSize,
                     extents[i].decodedSize,      starts[i].entry,
                     offsets[starts[i].entry],    starts[i].contentOffset};
    encodeIndexFrameRecord(out.data() + at, frame);
    at += INDEX_FRAME_RECORD_SIZE;
  }
  encodeIndexFoot(out.data() + at, static_cast<uint32_t>(total));
  return out;
}

namespace {

// A stretch of the stream that planFrameCuts cuts evenly: one large file
// with any short run of small files after it, or the small files between
// two large ones.
struct CutRegion {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t contentStart = 0;  // of the one large file
  uint64_t contentEnd = 0;
  bool oneFile = false;
  uint64_t smallBytes = 0;  // in files of under an eighth of a frame
};

// Near ideal, at a change between object code and other files if one lies
// within tolerance, else at the first record boundary from ideal on; where
// that lies past tolerance too (a file of some MB spans ideal), inside that
// file's content at ideal, so that no frame grows far past its share.
uint64_t smallFilesCut(uint64_t ideal, uint64_t tolerance, const std::vector<uint64_t>& boundaries,
                       const std::vector<uint64_t>& contentStarts,
                       const std::vector<uint64_t>& kindChanges) {
  auto change = std::lower_bound(kindChanges.begin(), kindChanges.end(), ideal - tolerance);
  uint64_t best = 0;
  uint64_t bestDistance = UINT64_MAX;
  for (; change != kindChanges.end() && *change <= ideal + tolerance; ++change) {
    uint64_t distance = *change > ideal ? *change - ideal : ideal - *change;
    if (distance < bestDistance) {
      best = *change;
      bestDistance = distance;
    }
  }
  if (bestDistance != UINT64_MAX) return best;
  auto boundary = std::lower_bound(boundaries.begin(), boundaries.end(), ideal);
  if (boundary != boundaries.end() && *boundary <= ideal + tolerance) return *boundary;
  if (boundary == boundaries.begin()) return UINT64_MAX;
  uint64_t spanningContent = contentStarts[boundary - boundaries.begin() - 1];
  return std::max(ideal, spanningContent + 1);
}

}  // namespace

std::vector<uint64_t> planFrameCuts(const std::vector<PlannedRecord>& records, uint64_t frameSize,
                                    uint64_t maxFrames) {
  if (frameSize == 0 || maxFrames < 2) return {};
  std::vector<CutRegion> regions;
  std::vector<uint64_t> boundaries;
  std::vector<uint64_t> contentStarts;
  std::vector<uint64_t> kindChanges;
  bool anyLarge = false;
  bool kindSeen = false;
  bool lastKind = false;
  uint64_t at = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const PlannedRecord& record = records[i];
    uint64_t end = at + record.headerLength + record.contentLength;
    boundaries.push_back(at);
    contentStarts.push_back(at + record.headerLength);
    // A link has no kind of its own.
    if (record.contentLength > 0) {
      if (kindSeen && record.objectCode != lastKind) kindChanges.push_back(at);
      kindSeen = true;
      lastKind = record.objectCode;
    }
    if (record.contentLength >= frameSize) {
      anyLarge = true;
      regions.push_back(CutRegion{at, end, at + record.headerLength, end, true});
    } else if (regions.empty() || regions.back().oneFile) {
      regions.push_back(CutRegion{at, end, 0, 0, false});
    } else {
      regions.back().end = end;
    }
    if (record.contentLength < frameSize / 8) regions.back().smallBytes += end - at;
    at = end;
  }
  if (!anyLarge) return {};
  // A short run of small files goes with the large file before it.
  std::vector<CutRegion> merged;
  for (const CutRegion& region : regions) {
    if (!merged.empty() && !region.oneFile && region.end - region.start < frameSize / 2) {
      merged.back().end = region.end;
    } else {
      merged.push_back(region);
    }
  }
  // Cuts amid small files cost the most, inside a large file little, and
  // amid files of some MB, which they start or end, less: such a run is cut
  // as finely as a large file.
  std::vector<uint64_t> counts;
  uint64_t total = 0;
  for (const CutRegion& region : merged) {
    bool smallFiles = !region.oneFile && 2 * region.smallBytes >= region.end - region.start;
    uint64_t longest = smallFiles ? frameSize + frameSize / 4 : frameSize;
    counts.push_back((region.end - region.start + longest - 1) / longest);
    total += counts.back();
  }
  // Past the limit, the frames that grow least take one frame fewer.
  while (total > maxFrames) {
    size_t fewer = counts.size();
    for (size_t i = 0; i < counts.size(); ++i) {
      if (counts[i] < 2) continue;
      uint64_t grown = (merged[i].end - merged[i].start) / (counts[i] - 1);
      if (fewer == counts.size() ||
          grown < (merged[fewer].end - merged[fewer].start) / (counts[fewer] - 1)) {
        fewer = i;
      }
    }
    if (fewer == counts.size()) return {};
    --counts[fewer];
    --total;
  }
  std::vector<uint64_t> cuts;
  for (size_t i = 0; i < merged.size(); ++i) {
    const CutRegion& region = merged[i];
    uint64_t length = region.end - region.start;
    if (region.start > 0) cuts.push_back(region.start);
    uint64_t frames = counts[i];
    uint64_t previous = region.start;
    for (uint64_t k = 1; k < frames; ++k) {
      // Amid small files each cut shares out what the one before left, so
      // that two cuts moved apart make no frame of two shares.
      uint64_t ideal = region.oneFile ? region.start + length * k / frames
                                      : previous + (region.end - previous) / (frames - k + 1);
      uint64_t cut;
      if (region.oneFile && ideal < region.contentEnd) {
        cut = std::max(ideal, region.contentStart + 1);
      } else {
        uint64_t tolerance = region.oneFile ? 0 : length / frames / 4;
        cut = smallFilesCut(ideal, tolerance, boundaries, contentStarts, kindChanges);
      }
      if (cut > region.start && cut < region.end) {
        cuts.push_back(cut);
        previous = std::max(previous, cut);
      }
    }
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}
