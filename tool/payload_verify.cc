#include "tool/payload_verify.h"

#include "format/interpreter_fill.h"
#include "format/payload_format.h"
#include "tool/manifest_reader.h"
#include "tool/tool_error.h"

namespace {

class CheckingVisitor : public EntryVisitor {
 public:
  explicit CheckingVisitor(const std::string& path) : path_(path) {}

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
  }

  const std::string& path_;
  bool first_ = true;
};

// The launcher refuses to start a payload whose manifest does not decode,
// or whose interpreter fill it cannot read or names no file of the manifest.
void checkMetadata(const PayloadFile& payload) {
  std::vector<unsigned char> metadata = readEntryMetadata(payload);
  PayloadManifest manifest(metadata, payload.path);
  InterpreterFillCursor fill;
  if (findMatchingInterpreterFill(metadata.data(), metadata.size(), &fill, manifest) ==
      InterpreterFillStatus::Damaged) {
    throw pathError(payload.path,
                    "interpreter fill frame does not match the manifest, so no launcher "
                    "would start it");
  }
}

}  // namespace

PayloadTotals verifyPayload(const std::string& path) {
  PayloadFile payload = openPayload(path);
  CheckingVisitor visitor(path);
  PayloadTotals totals = walkPayload(payload, visitor, true);
  checkMetadata(payload);
  return totals;
}
