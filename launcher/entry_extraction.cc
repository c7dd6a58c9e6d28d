#include "launcher/entry_extraction.h"

#include <sys/mman.h>

#include "common/bounded_string.h"
#include "common/diagnostics.h"
#include "common/launcher_state.h"
#include "format/entry_metadata.h"
#include "format/payload_format.h"
#include "launcher/cached_directory.h"
#include "launcher/run_tree.h"
#include "launcher/stream_unpack.h"
#include "launcher/target_directory.h"
#include "launcher/worker_threads.h"
#include "payload/payload_blob.h"
#include "payload/payload_manifest.h"
#include "payload/stream_reader.h"
#include "supervise/signals.h"

namespace {

StreamUnpack sequential;
// Kept mapped after a run that ended part way (a fuzz driver's) for the next.
unsigned char* sequentialConversion;

size_t readFromPayloadReader(StreamUnpack& run, size_t capacity) {
  size_t got = readStreamPiece(capacity);
  const DecodeRing& ring = payloadReaderRing();
  run.window = ring.bytes;
  run.windowSize = ring.size;
  return got;
}

// Pending termination requests are acted on between pieces, so a request
// is handled within a few milliseconds.
bool acceptRequestsBetweenPieces(StreamUnpack&) {
  actOnPendingRequests();
  return true;
}

// A cached start names its program and checks its directory by the
// manifest, so the stream must be what it lists. Otherwise only kept times
// are taken from it, so one without them is not decoded.
void chooseManifestToFollow(StreamUnpack& run) {
  run.manifestBinds = isCachedLauncher();
  ManifestFrame frame;
  run.followManifest = payloadManifestFrame(payloadBlobStart(), PAYLOAD_BLOB_SIZE, &frame) &&
                       (run.manifestBinds || frame.withTimes) && payloadManifest(&run.manifest);
}

}  // namespace

void unpackEntries() {
  if (sequentialConversion == nullptr) {
    sequentialConversion = static_cast<unsigned char*>(mapMemory(UNPACK_UNIT_SIZE));
    if (sequentialConversion == nullptr) dieWithMessage("Error, couldn't allocate memory.");
  }
  StreamUnpack& run = sequential;
  prepareStreamUnpack(run);
  run.source = readFromPayloadReader;
  run.goOn = acceptRequestsBetweenPieces;
  run.sequential = true;
  run.top = -1;
  run.endsInside = nullptr;
  run.stretchEnd = UINT64_MAX;
  run.window = nullptr;
  run.windowSize = 0;
  run.conversion = sequentialConversion;
  chooseManifestToFollow(run);
  // An entry over the file size limit then fails as a write (EFBIG), and the
  // run ends the ordinary way, removing the tree.
  ignoreFileSizeSignal();
  startStretch(run, 0, 0);
  if (!unpackStretch(run)) reportUnpackFailure(run.failure);
  endStretch(run);
  releaseStreamUnpack(run);
  munmap(sequentialConversion, UNPACK_UNIT_SIZE);
  sequentialConversion = nullptr;
  restoreFileSizeSignal();
}

void nameProgram(const char* directory, const char* name) {
  copyBounded(launcherState.programPath, directory, PATH_BUFFER_SIZE);
  appendBounded(launcherState.programPath, "/", PATH_BUFFER_SIZE);
  appendBounded(launcherState.programPath, name, PATH_BUFFER_SIZE);
}

void resetEntryExtraction() {
  forgetTargetDirectory();
  forgetPayloadManifest();
  launcherState.programPath[0] = '\0';
}
