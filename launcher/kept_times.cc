#include "launcher/kept_times.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "common/diagnostics.h"
#include "format/entry_metadata.h"
#include "format/payload_format.h"
#include "payload/payload_blob.h"

namespace {

struct KeptTimes {
  ManifestCursor cursor;
  bool present;
  bool currentHasTime;
  struct timespec current[2];
};

KeptTimes keptTimes;

}  // namespace

void beginKeptTimes() {
  ManifestCursor cursor;
  if (!findManifest(payloadBlobStart() + PAYLOAD_MAGIC_SIZE, PAYLOAD_BLOB_SIZE - PAYLOAD_MAGIC_SIZE,
                    &cursor) ||
      !cursor.withTimes) {
    return;
  }
  keptTimes.cursor = cursor;
  keptTimes.present = true;
}

void noteEntryRecord(const char* name) {
  keptTimes.currentHasTime = false;
  if (!keptTimes.present) return;
  ManifestEntry entry;
  if (!nextManifestEntry(&keptTimes.cursor, &entry) || strlen(name) != entry.nameLength ||
      memcmp(name, entry.name, entry.nameLength) != 0) {
    keptTimes.present = false;
    return;
  }
  keptTimes.currentHasTime = (entry.flags & ENTRY_FLAG_SYMLINK) == 0;
  keptTimes.current[0].tv_sec = entry.seconds;
  keptTimes.current[0].tv_nsec = entry.nanoseconds;
  keptTimes.current[1] = keptTimes.current[0];
}

void restoreKeptTime(int descriptor) {
  if (!keptTimes.currentHasTime) return;
  if (futimens(descriptor, keptTimes.current) != 0) reportOsError("futimens", errno);
}

void restoreEntryTime(int descriptor, const ManifestEntry& entry) {
  if (!entry.hasTime || (entry.flags & ENTRY_FLAG_SYMLINK) != 0) return;
  struct timespec times[2];
  times[0].tv_sec = entry.seconds;
  times[0].tv_nsec = entry.nanoseconds;
  times[1] = times[0];
  if (futimens(descriptor, times) != 0) reportOsError("futimens", errno);
}
