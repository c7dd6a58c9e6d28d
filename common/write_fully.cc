/*
 * Repeats partial reads and writes until the whole buffer is done, at a given offset or at the
 * descriptor's own position.
 */
#include "common/write_fully.h"

#include <errno.h>
#include <unistd.h>

bool writeFully(int descriptor, const void* bytes, size_t size, int64_t offset) {
  const char* next = static_cast<const char*>(bytes);
  while (size > 0) {
    ssize_t written = offset < 0 ? write(descriptor, next, size)
                                 : pwrite(descriptor, next, size, static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    // A zero return sets no errno, and going on could loop forever.
    if (written == 0) errno = EIO;
    if (written <= 0) return false;
    next += written;
    size -= static_cast<size_t>(written);
    // pwrite leaves the file position alone, so the offset must advance by hand; a negative one
    // stays negative and keeps selecting write.
    if (offset >= 0) offset += written;
  }
  return true;
}

bool readFully(int descriptor, void* bytes, size_t size, int64_t offset) {
  char* next = static_cast<char*>(bytes);
  while (size > 0) {
    ssize_t got = offset < 0 ? read(descriptor, next, size)
                             : pread(descriptor, next, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    next += got;
    size -= static_cast<size_t>(got);
    if (offset >= 0) offset += got;
  }
  return true;
}
