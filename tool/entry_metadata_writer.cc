#include "tool/entry_metadata_writer.h"

#include <errno.h>
#include <stdlib.h>

#include "format/entry_metadata.h"
#include "tool/tool_error.h"

namespace {

int64_t parseSeconds(const std::string& what, const std::string& text) {
  errno = 0;
  char* end = nullptr;
  long long value = strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0) {
    throw ToolError(what + ": not a number of seconds: " + text);
  }
  return value;
}

ManifestEntry manifestEntryOf(const PackEntry& entry, const MetadataOptions& options) {
  ManifestEntry stored{};
  stored.name = entry.name.data();
  stored.nameLength = entry.name.size();
  stored.flags = entry.isLink ? ENTRY_FLAG_SYMLINK : entry.executable ? ENTRY_FLAG_EXECUTABLE : 0;
  stored.size = entry.isLink ? entry.linkTarget.size() : entry.size;
  stored.hasTime = options.keepTimes;
  if (options.keepTimes && !entry.isLink) {
    stored.seconds = entry.modifiedSeconds;
    stored.nanoseconds = entry.modifiedNanoseconds;
    if (options.clampSeconds && stored.seconds >= *options.clampSeconds) {
      stored.seconds = *options.clampSeconds;
      stored.nanoseconds = 0;
    }
  }
  return stored;
}

}  // namespace

std::vector<unsigned char> manifestFrame(const PackPlan& plan, const MetadataOptions& options) {
  size_t size = SKIPPABLE_HEADER_SIZE + MANIFEST_HEADER_SIZE;
  for (const PackEntry& entry : plan.entries) {
    size += manifestEntrySize(entry.name.size(), options.keepTimes);
  }
  if (size > UINT32_MAX) throw ToolError("too many entries for the manifest");
  std::vector<unsigned char> frame(size);
  storeManifestHeader(frame.data(), options.keepTimes, static_cast<uint32_t>(plan.entries.size()));
  size_t at = SKIPPABLE_HEADER_SIZE + MANIFEST_HEADER_SIZE;
  for (const PackEntry& entry : plan.entries) {
    storeManifestEntry(frame.data() + at, manifestEntryOf(entry, options));
    at += manifestEntrySize(entry.name.size(), options.keepTimes);
  }
  finishManifest(frame.data(), frame.size());
  return frame;
}

std::optional<int64_t> timeClamp(const std::string& optionText) {
  if (!optionText.empty()) return parseSeconds("--mtime", optionText);
  const char* epoch = getenv("SOURCE_DATE_EPOCH");
  if (epoch == nullptr || epoch[0] == '\0') return std::nullopt;
  return parseSeconds("SOURCE_DATE_EPOCH", epoch);
}
