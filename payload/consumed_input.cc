#include "payload/consumed_input.h"

#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common/launcher_state.h"

namespace {

constexpr uintptr_t RELEASE_STEP = 1 << 20;

const unsigned char* pageFloor(const unsigned char* address) {
  uintptr_t pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return reinterpret_cast<const unsigned char*>(reinterpret_cast<uintptr_t>(address) &
                                                ~(pageSize - 1));
}

}  // namespace

void beginReleasingConsumedInput(const ZSTD_inBuffer& input) {
  launcherState.payloadReleasedUpTo = pageFloor(static_cast<const unsigned char*>(input.src));
}

void releaseConsumedInput(const ZSTD_inBuffer& input) {
  const unsigned char* releasedUpTo = launcherState.payloadReleasedUpTo;
  if (releasedUpTo == nullptr) return;
  const unsigned char* consumedUpTo =
      pageFloor(static_cast<const unsigned char*>(input.src) + input.pos);
  if (consumedUpTo < releasedUpTo + RELEASE_STEP) return;
  // The first page may hold other read-only data; a dropped page of a file
  // mapping simply reads back from the file, so that is harmless.
  madvise(const_cast<unsigned char*>(releasedUpTo), consumedUpTo - releasedUpTo, MADV_DONTNEED);
  launcherState.payloadReleasedUpTo = consumedUpTo;
}

void endReleasingConsumedInput() {
  launcherState.payloadReleasedUpTo = nullptr;
}
