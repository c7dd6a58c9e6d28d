#include "tool/frame_cutter.h"

#include <string.h>

#include <algorithm>

#include "format/entry_metadata.h"
#include "format/payload_format.h"
#include "format/payload_index.h"
#include "tool/tool_error.h"

FrameCutter::FrameCutter(uint64_t frameSize, FrameSink& sink)
    : frameSize_(frameSize < 1 ? 1 : frameSize), sink_(sink) {
  starts_.push_back(FrameStart{0, 0});
}

void FrameCutter::emit(const unsigned char* data, size_t size) {
  sink_.frameBytes(data, size);
  frameLength_ += size;
}

void FrameCutter::cut(uint64_t contentOffset) {
  sink_.endFrame();
  frameLength_ = 0;
  uint32_t entry = static_cast<uint32_t>(entries_.size());
  // Inside content the record's entry is already listed.
  if (contentOffset != 0) --entry;
  starts_.push_back(FrameStart{entry, contentOffset});
}

void FrameCutter::completeEntry() {
  if (!names_.insert(name_).second) duplicateName_ = true;
  for (size_t slash = name_.find('/'); slash != std::string::npos;
       slash = name_.find('/', slash + 1)) {
    directories_.insert(name_.substr(0, slash));
  }
  part_ = Part::Name;
  name_.clear();
  target_.clear();
}

size_t FrameCutter::feedName(const unsigned char* data, size_t size) {
  if (name_.empty()) {
    if (data[0] == 0) {
      // The end marker stays with the frame before it.
      emit(data, 1);
      part_ = Part::Ended;
      return 1;
    }
    if (frameLength_ >= frameSize_) cut(0);
  }
  const void* nul = memchr(data, 0, size);
  size_t take = nul != nullptr ? static_cast<const unsigned char*>(nul) - data + 1 : size;
  name_.append(reinterpret_cast<const char*>(data), nul != nullptr ? take - 1 : take);
  emit(data, take);
  if (nul != nullptr) part_ = Part::Flags;
  return take;
}

size_t FrameCutter::feedContent(const unsigned char* data, size_t size) {
  // Close to its end a record is finished in the same frame, so that the
  // next one starts a frame at its boundary.
  bool runsOnLong = contentLeft_ > frameSize_ / 4;
  if (frameLength_ >= frameSize_ && contentDone_ > 0 && runsOnLong) cut(contentDone_);
  uint64_t take = std::min<uint64_t>(size, contentLeft_);
  uint64_t room = frameSize_ > frameLength_ ? frameSize_ - frameLength_ : 0;
  if (room > 0 && take > room) {
    take = room;
  } else if (room == 0 && contentDone_ == 0 && runsOnLong) {
    // A frame may start inside content, but not at its first byte.
    take = 1;
  }
  emit(data, static_cast<size_t>(take));
  contentDone_ += take;
  contentLeft_ -= take;
  if (contentLeft_ == 0) completeEntry();
  return static_cast<size_t>(take);
}

void FrameCutter::feed(const unsigned char* data, size_t size) {
  while (size > 0) {
    size_t used = 0;
    switch (part_) {
      case Part::Name:
        used = feedName(data, size);
        break;
      case Part::Flags:
        flags_ = data[0];
        emit(data, 1);
        used = 1;
        if ((flags_ & ENTRY_FLAG_SYMLINK) != 0) {
          part_ = Part::LinkTarget;
        } else {
          part_ = Part::Size;
          sizeFill_ = 0;
        }
        break;
      case Part::LinkTarget: {
        const void* nul = memchr(data, 0, size);
        used = nul != nullptr ? static_cast<const unsigned char*>(nul) - data + 1 : size;
        target_.append(reinterpret_cast<const char*>(data), nul != nullptr ? used - 1 : used);
        emit(data, used);
        if (nul != nullptr) {
          entries_.push_back(IndexedEntry{name_, flags_, target_.size()});
          completeEntry();
        }
        break;
      }
      case Part::Size:
        used = std::min(size, sizeof sizeBytes_ - sizeFill_);
        memcpy(sizeBytes_ + sizeFill_, data, used);
        sizeFill_ += used;
        emit(data, used);
        if (sizeFill_ == sizeof sizeBytes_) {
          contentLeft_ = loadLittleEndian64(sizeBytes_);
          contentDone_ = 0;
          entries_.push_back(IndexedEntry{name_, flags_, contentLeft_});
          part_ = Part::Content;
          if (contentLeft_ == 0) completeEntry();
        }
        break;
      case Part::Content:
        used = feedContent(data, size);
        break;
      case Part::Ended:
        throw ToolError("entry stream continues after its end marker");
    }
    data += used;
    size -= used;
  }
}

void FrameCutter::finish() {
  if (part_ != Part::Ended) throw ToolError("entry stream ends before its end marker");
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
  ManifestCursor cursor;
  if (!findManifest(manifest.data(), manifest.size(), &cursor) ||
      cursor.entriesLeft != entries.size()) {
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
