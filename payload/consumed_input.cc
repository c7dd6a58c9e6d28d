#include "payload/consumed_input.h"

#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr uintptr_t RELEASE_STEP = 512 << 10;

// Pages of the linked payload below this address are decoded and given back
// to the system; null when the reader's input is not the linked blob.
const unsigned char* payloadReleasedUpTo = nullptr;

}  // namespace

const unsigned char* consumedPageFloor(const unsigned char* address) {
  uintptr_t pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return reinterpret_cast<const unsigned char*>(reinterpret_cast<uintptr_t>(address) &
                                                ~(pageSize - 1));
}

void beginReleasingConsumedInput(const ZSTD_inBuffer& input) {
  payloadReleasedUpTo = consumedPageFloor(static_cast<const unsigned char*>(input.src));
}

void releaseConsumedPages(const unsigned char** releasedUpTo, const ZSTD_inBuffer& input,
                          bool everything) {
  if (*releasedUpTo == nullptr) return;
  const unsigned char* consumedUpTo =
      consumedPageFloor(static_cast<const unsigned char*>(input.src) + input.pos);
  if (consumedUpTo <= *releasedUpTo) return;
  if (!everything && consumedUpTo < *releasedUpTo + RELEASE_STEP) return;
  // The first page may hold other read-only data, or the end of a frame that
  // another thread still reads; a dropped page of a file mapping simply
  // reads back from the file, so that is harmless.
  madvise(const_cast<unsigned char*>(*releasedUpTo), consumedUpTo - *releasedUpTo, MADV_DONTNEED);
  *releasedUpTo = consumedUpTo;
}

void releaseConsumedInput(const ZSTD_inBuffer& input) {
  releaseConsumedPages(&payloadReleasedUpTo, input);
}

void endReleasingConsumedInput() {
  payloadReleasedUpTo = nullptr;
}
