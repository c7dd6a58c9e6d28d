/*
 * Builds the manifest frame for a pack plan. The entries are laid end to end in plan order, then
 * either kept as they are or compressed behind their decoded length, and finally placed after the
 * skippable-frame and manifest headers. Both passes over the entries must agree on each entry's
 * size, since the buffer is allocated from the first and filled by the second. timeClamp works
 * ahead of this, yielding the clampSeconds option from the command line or the environment.
 */
#include "tool/entry_metadata_writer.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <zstd.h>

#include <memory>

#include "format/entry_metadata.h"
#include "tool/tool_error.h"

namespace {

// errno is cleared first because strtoll sets it on overflow but does not reset it on success.
// Empty text needs its own test, as *end is then already the terminator; "1.5" stops at the dot
// and is refused, while "-5" is accepted.
int64_t parseSeconds(const std::string& what, const std::string& text) {
  errno = 0;
  char* end = nullptr;
  long long value = strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0) {
    throw ToolError(what + ": not a number of seconds: " + text);
  }
  return value;
}

// The result points into entry.name, so it must be used while the entry is alive and unchanged.
ManifestEntry manifestEntryOf(const PackEntry& entry, const MetadataOptions& options) {
  ManifestEntry stored{};
  stored.name = entry.name.data();
  stored.nameLength = entry.name.size();
  stored.flags = entry.isLink ? ENTRY_FLAG_SYMLINK : entry.executable ? ENTRY_FLAG_EXECUTABLE : 0;
  // A link's size is the length of its target: "libx.so.1" gives 9. Being a link also takes
  // precedence over the executable flag.
  stored.size = entry.isLink ? entry.linkTarget.size() : entry.size;
  stored.hasTime = options.keepTimes;
  // With times kept, a link still has hasTime set, but its seconds and nanoseconds stay zero.
  if (options.keepTimes && !entry.isLink) {
    stored.seconds = entry.modifiedSeconds;
    stored.nanoseconds = entry.modifiedNanoseconds;
    // The comparison includes equality because of the nanoseconds: with a clamp of 1500000000, a
    // time of 1500000000 s and 42 ns is later than the clamp and must lose its 42 ns.
    if (options.clampSeconds && stored.seconds >= *options.clampSeconds) {
      stored.seconds = *options.clampSeconds;
      stored.nanoseconds = 0;
    }
  }
  return stored;
}

std::vector<unsigned char> manifestEntries(const PackPlan& plan, const MetadataOptions& options) {
  size_t size = 0;
  for (const PackEntry& entry : plan.entries) {
    size += manifestEntrySize(entry.name.size(), options.keepTimes);
  }
  // Checked before the allocation, so an oversized plan fails without reserving the memory.
  if (size > MANIFEST_ENTRIES_MAX) throw ToolError("too many entries for the manifest");
  std::vector<unsigned char> entries(size);
  size_t at = 0;
  for (const PackEntry& entry : plan.entries) {
    storeManifestEntry(entries.data() + at, manifestEntryOf(entry, options));
    at += manifestEntrySize(entry.name.size(), options.keepTimes);
  }
  return entries;
}

// One frame, the same bytes for the same entries and level: the
// compression runs on this thread alone. With a checksum, so that damage
// inside it is found when it is decoded rather than read as other names.
std::vector<unsigned char> compressedEntries(const std::vector<unsigned char>& entries, int level) {
  // compressBound is the worst case for one pass, so the output cannot run out of room; the vector
  // is cut to the real length afterwards.
  std::vector<unsigned char> frame(ZSTD_compressBound(entries.size()));
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!context) throw ToolError("cannot compress the manifest: out of memory");
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1);
  size_t length =
      ZSTD_compress2(context.get(), frame.data(), frame.size(), entries.data(), entries.size());
  if (ZSTD_isError(length)) {
    throw ToolError(std::string("cannot compress the manifest: ") + ZSTD_getErrorName(length));
  }
  frame.resize(length);
  return frame;
}

}  // namespace

std::vector<unsigned char> manifestFrame(const PackPlan& plan, const MetadataOptions& options) {
  std::vector<unsigned char> entries = manifestEntries(plan, options);
  std::vector<unsigned char> body;
  if (options.stored) {
    body = std::move(entries);
  } else {
    body.resize(MANIFEST_LENGTH_SIZE);
    storeLittleEndian64(body.data(), entries.size());
    std::vector<unsigned char> compressed = compressedEntries(entries, options.level);
    // Multiplying keeps the limit exact. An integer division would round down and let through
    // entries one byte over the permitted ratio.
    if (entries.size() > compressed.size() * MANIFEST_RATIO_MAX) {
      throw ToolError("the manifest's names compress more than " +
                      std::to_string(MANIFEST_RATIO_MAX) + " to 1, which no reader takes");
    }
    body.insert(body.end(), compressed.begin(), compressed.end());
  }
  size_t size = SKIPPABLE_HEADER_SIZE + MANIFEST_HEADER_SIZE + body.size();
  // A skippable frame records its length in 32 bits, so a larger one could not be described.
  if (size > UINT32_MAX) throw ToolError("too many entries for the manifest");
  std::vector<unsigned char> frame(size);
  storeManifestHeader(frame.data(), options.stored ? MANIFEST_VERSION_STORED : MANIFEST_VERSION,
                      options.keepTimes, static_cast<uint32_t>(plan.entries.size()));
  memcpy(frame.data() + SKIPPABLE_HEADER_SIZE + MANIFEST_HEADER_SIZE, body.data(), body.size());
  // Comes last because it is handed the whole frame, with header and body already in place.
  finishManifest(frame.data(), frame.size());
  return frame;
}

std::optional<int64_t> timeClamp(const std::string& optionText) {
  if (!optionText.empty()) return parseSeconds("--mtime", optionText);
  const char* epoch = getenv("SOURCE_DATE_EPOCH");
  // An empty variable counts as unset, but a malformed one throws instead of being ignored.
  if (epoch == nullptr || epoch[0] == '\0') return std::nullopt;
  return parseSeconds("SOURCE_DATE_EPOCH", epoch);
}
