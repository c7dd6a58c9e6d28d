/*
 * Sets a written file's times from its manifest entry, passing over symlinks and entries without a
 * kept time.
 */
#include "launcher/kept_times.h"

#include <errno.h>
#include <sys/stat.h>

#include "common/diagnostics.h"
#include "format/entry_metadata.h"
#include "format/payload_format.h"

void restoreEntryTime(int descriptor, const ManifestEntry& entry) {
  if (!entry.hasTime || (entry.flags & ENTRY_FLAG_SYMLINK) != 0) return;
  struct timespec times[2];
  times[0].tv_sec = entry.seconds;
  times[0].tv_nsec = entry.nanoseconds;
  // Access and modification time both get the one kept value.
  times[1] = times[0];
  if (futimens(descriptor, times) != 0) reportOsError("futimens", errno);
}
