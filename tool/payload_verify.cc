#include "tool/payload_verify.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "format/interpreter_fill.h"
#include "format/payload_format.h"
#include "format/payload_index.h"
#include "tool/manifest_reader.h"
#include "tool/tool_error.h"

namespace {

// "data/f, a file of 10 bytes"; flags beyond the kind's are shown as they are.
std::string describeEntry(const std::string& name, unsigned char flags, uint64_t size) {
  std::string text = name + ", ";
  if ((flags & ENTRY_FLAG_SYMLINK) != 0) {
    text += "a link to a target of " + std::to_string(size) + " bytes";
  } else if ((flags & ENTRY_FLAG_EXECUTABLE) != 0) {
    text += "an executable file of " + std::to_string(size) + " bytes";
  } else {
    text += "a file of " + std::to_string(size) + " bytes";
  }
  if (flags != 0 && flags != ENTRY_FLAG_EXECUTABLE && flags != ENTRY_FLAG_SYMLINK) {
    char shown[8];
    snprintf(shown, sizeof shown, "0x%02x", flags);
    text += std::string(" with flags ") + shown;
  }
  return text;
}

// The launcher's workers take each record's place from the manifest and its
// cache checks a published directory by it, so a manifest must describe the
// stream entry by entry.
class ManifestComparison {
 public:
  ManifestComparison(const PayloadManifest& manifest, const std::string& path)
      : present_(manifest.present()), path_(path) {
    if (present_) cursor_ = manifest.cursor();
  }

  void compare(const EntryInfo& entry) {
    if (!present_) return;
    uint64_t size = entry.isLink ? entry.linkTarget.size() : entry.size;
    std::string inStream = "the stream's entry at stream offset " +
                           std::to_string(entry.streamOffset) + " is " +
                           describeEntry(entry.name, entry.flags, size);
    ManifestEntry listed;
    if (!nextListed(&listed)) {
      throw pathError(
          path_, "manifest ends after " + std::to_string(compared_) + " entries, but " + inStream);
    }
    ++compared_;
    if (listed.nameLength != entry.name.size() ||
        memcmp(listed.name, entry.name.data(), listed.nameLength) != 0 ||
        listed.flags != entry.flags || listed.size != size) {
      throw pathError(path_, "manifest entry " + std::to_string(compared_) + " is " +
                                 describeListed(listed) + ", but " + inStream);
    }
  }

  void checkEnded() {
    ManifestEntry listed;
    if (!present_ || !nextListed(&listed)) return;
    throw pathError(path_, "manifest entry " + std::to_string(compared_ + 1) + " is " +
                               describeListed(listed) + ", but the stream ends after " +
                               std::to_string(compared_) + " entries");
  }

 private:
  // False at the manifest's end; an entry that does not read is damage.
  bool nextListed(ManifestEntry* listed) {
    if (nextManifestEntry(&cursor_, listed)) return true;
    if (cursor_.entriesLeft == 0) return false;
    throw pathError(path_, "damaged manifest: its entry " + std::to_string(compared_ + 1) +
                               " is empty or runs past its end");
  }

  static std::string describeListed(const ManifestEntry& listed) {
    return describeEntry(std::string(listed.name, listed.nameLength), listed.flags, listed.size);
  }

  bool present_;
  const std::string& path_;
  ManifestCursor cursor_{};
  uint64_t compared_ = 0;
};

class CheckingVisitor : public EntryVisitor {
 public:
  CheckingVisitor(const std::string& path, ManifestComparison& manifest)
      : path_(path), manifest_(manifest) {}

  void link(const EntryInfo& entry) override {
    check(entry, false);
  }

  void file(const EntryInfo& entry, EntryContent&) override {
    check(entry, (entry.flags & ENTRY_FLAG_EXECUTABLE) != 0);
  }

 private:
  void check(const EntryInfo& entry, bool executableFile) {
    std::string where = " at stream offset " + std::to_string(entry.streamOffset);
    if (first_ && !executableFile) {
      throw pathError(path_, "first entry " + entry.name + where +
                                 " is not an executable regular file, so it cannot be started");
    }
    first_ = false;
    // The launcher stops with its decode message at such a name.
    if (entryNameLeavesDirectory(entry.name.data(), entry.name.size())) {
      throw pathError(path_, "entry name " + entry.name + where + " has a .. component");
    }
    // No file system takes it: the launcher could not write the entry.
    if (entryNameHasLongComponent(entry.name.data(), entry.name.size())) {
      throw pathError(path_, "entry name " + entry.name + where + " has a component longer than " +
                                 std::to_string(ENTRY_COMPONENT_MAX) + " bytes");
    }
    manifest_.compare(entry);
  }

  const std::string& path_;
  ManifestComparison& manifest_;
  bool first_ = true;
};

// The launcher refuses to start a payload whose interpreter fill it cannot
// read or names no file of the manifest.
void checkInterpreterFill(const std::vector<unsigned char>& metadata,
                          const PayloadManifest& manifest, const std::string& path) {
  InterpreterFillCursor fill;
  if (findMatchingInterpreterFill(metadata.data(), metadata.size(), &fill, manifest) ==
      InterpreterFillStatus::Damaged) {
    throw pathError(path,
                    "interpreter fill frame does not match the manifest, so no launcher "
                    "would start it");
  }
}

// The blob mapped in place: the index is read where the launcher reads it,
// at the blob's end, with the manifest at its start.
class MappedBlob {
 public:
  explicit MappedBlob(const PayloadFile& payload) {
    uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    lead_ = payload.blob.offset % page;
    length_ = payload.blob.size + lead_;
    mapping_ = mmap(nullptr, length_, PROT_READ, MAP_PRIVATE, payload.fd.get(),
                    static_cast<off_t>(payload.blob.offset - lead_));
    if (mapping_ == MAP_FAILED) throw osError(payload.path, errno);
  }
  ~MappedBlob() {
    munmap(mapping_, length_);
  }
  MappedBlob(const MappedBlob&) = delete;
  MappedBlob& operator=(const MappedBlob&) = delete;

  const unsigned char* bytes() const {
    return static_cast<const unsigned char*>(mapping_) + lead_;
  }

 private:
  void* mapping_;
  uint64_t lead_;
  size_t length_;
};

// A launcher that finds an index it cannot trust does not start at all, on
// one processor as on many.
void checkIndex(const PayloadFile& payload, const PayloadManifest& manifest) {
  MappedBlob blob(payload);
  PayloadIndex index;
  if (readPayloadIndex(blob.bytes(), payload.blob.size, manifest, &index) == IndexStatus::Damaged) {
    throw pathError(payload.path,
                    "payload index does not match its frames or the manifest, so no launcher "
                    "would start it");
  }
}

}  // namespace

PayloadTotals verifyPayload(const std::string& path) {
  PayloadFile payload = openPayload(path);
  // A manifest that does not decode ends a launcher's start as well.
  std::vector<unsigned char> metadata = readEntryMetadata(payload);
  PayloadManifest manifest(metadata, path);
  ManifestComparison comparison(manifest, path);
  CheckingVisitor visitor(path, comparison);
  PayloadTotals totals = walkPayload(payload, visitor, true);
  comparison.checkEnded();
  checkInterpreterFill(metadata, manifest, path);
  checkIndex(payload, manifest);
  return totals;
}
