/*
 * Turns decoded pieces of the entry stream into files and links below the target directory. A
 * thread prepares its run once, then takes each stretch through a start function, unpackStretch
 * and endStretch, and releases the run last. unpackStretch pulls pieces from run.source, and
 * takePiece turns them into record events that open, fill and finish entries. Content is only
 * noted as a pending range, which writePending writes out at a unit's end, at the file's end or in
 * endStretch. The earliest failure by stream position is kept in run.failure, across stretches
 * too.
 */
#include "launcher/stream_unpack.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/bounded_string.h"
#include "common/diagnostics.h"
#include "common/pinned_directory.h"
#include "common/run_end.h"
#include "common/write_fully.h"
#include "format/payload_format.h"
#include "launcher/entry_extraction.h"
#include "launcher/held_parent.h"
#include "launcher/interpreter_fill.h"
#include "launcher/kept_times.h"
#include "launcher/run_tree.h"
#include "launcher/target_directory.h"

namespace {

uint64_t recordEnd(const RecordDecoder& records) {
  return records.recordStart + entryRecordLength(records.nameLength, records.flags, records.size);
}

bool failDecode(StreamUnpack& run, uint64_t position) {
  recordUnpackFailure(run, FailureKind::Decode, position, 0, nullptr);
  return false;
}

bool failEntry(StreamUnpack& run, FailureKind kind, int errorNumber) {
  recordUnpackFailure(run, kind, run.records.position, errorNumber, run.records.name);
  return false;
}

int parentOf(StreamUnpack& run, const char** leaf) {
  return heldParentOf(run.parent, run.top, run.records.name, leaf, true);
}

// The sequential path composes each entry's path, which names the entry in
// messages (and the program, for the first one), and makes the target at
// the first record.
bool beginSequentialRecord(StreamUnpack& run) {
  actOnPendingRequests();
  const char* name = run.records.name;
  // A name that would lead out of the target counts as damaged data and is refused before a path
  // is built from it.
  if (entryNameLeavesDirectory(name, run.records.nameLength)) {
    return failDecode(run, run.records.position);
  }
  char* path = launcherState.entryPath;
  copyBounded(path, launcherState.targetDirectory, PATH_BUFFER_SIZE);
  // The slash and the terminating null still have to fit: with a buffer of N bytes, a directory of
  // N - 2 characters is the longest that passes.
  if (strlen(path) >= PATH_BUFFER_SIZE - 1) abortRun();
  appendBounded(path, "/", PATH_BUFFER_SIZE);
  appendBounded(path, name, PATH_BUFFER_SIZE);
  // Later records find programPath filled, so the first entry of the stream names the program
  // unless it was set before.
  if (launcherState.programPath[0] == '\0') {
    copyBounded(launcherState.programPath, path, PATH_BUFFER_SIZE);
  }
  if (run.top < 0) {
    if (!ensureTargetDirectory()) return failEntry(run, FailureKind::CannotWrite, errno);
    run.top = launcherState.targetFd;
  }
  return true;
}

// Each record is the manifest's next entry. Where the manifest binds it
// must be; otherwise the sequential path only stops taking times from a
// manifest that does not describe the stream.
bool followManifest(StreamUnpack& run) {
  // Cleared first, so that a file without a manifest match does not get the time of the entry
  // before it.
  run.entry.hasTime = false;
  if (!run.followManifest) return true;
  const RecordDecoder& records = run.records;
  ManifestEntry entry;
  bool same = nextManifestEntry(&run.manifest, &entry) && entry.nameLength == records.nameLength &&
              memcmp(entry.name, records.name, records.nameLength) == 0;
  if (run.manifestBinds) {
    same = same && entry.flags == records.flags && entry.size == records.size;
    if (!same) return failDecode(run, records.position);
  } else if (!same) {
    // One mismatch ends the matching for good: later records return early above with hasTime
    // false, and their files are written without a manifest time.
    run.followManifest = false;
    return true;
  }
  run.entry = entry;
  return true;
}

bool beginRecord(StreamUnpack& run) {
  run.entryIndex = run.nextEntryIndex++;
  if (run.sequential && !beginSequentialRecord(run)) return false;
  return followManifest(run);
}

bool writeLink(StreamUnpack& run) {
  if (!beginRecord(run)) return false;
  const char* leaf = nullptr;
  int directory = parentOf(run, &leaf);
  // A missing parent skips placing the link, so errno still belongs to the step that failed.
  if (directory < 0 || placeLinkAt(directory, leaf, run.records.target) != 0) {
    return failEntry(run, FailureKind::CannotWrite, errno);
  }
  return true;
}

// The file of the current record: made here, or, when it runs on past the
// stretch, the shared one.
bool openFile(StreamUnpack& run) {
  if (!beginRecord(run)) return false;
  run.shared = nullptr;
  beginCodeFilterFile(run.code, run.entryIndex, run.records.position, 0);
  // Settled once per file in a stretch. When the filter has nothing more pending, later content is
  // still copied to the conversion buffer, because writePending picks its source by this flag.
  run.converting = codeFilterPending(run.code);
  // With stretchEnd at 800, a record ending at 900 goes to the shared file; one ending at exactly
  // 800 is a file of the run's own.
  if (run.endsInside != nullptr && recordEnd(run.records) > run.stretchEnd) {
    run.shared = run.endsInside;
    run.file = run.shared->descriptor;
    if (run.file < 0) return failEntry(run, FailureKind::CannotWrite, run.shared->error);
    return true;
  }
  const char* leaf = nullptr;
  int directory = parentOf(run, &leaf);
  run.file = directory < 0 ? -1 : createFileAt(directory, leaf);
  if (run.file < 0) return failEntry(run, FailureKind::CannotWrite, errno);
  return true;
}

// The unit of the content just taken: the sequential path writes it once
// the stream reaches the unit's end or the file's.
uint64_t unitEnd(const StreamUnpack& run) {
  // Rounds up to a multiple of 524288: position 600000 gives 1048576, or 700000 if the file ends
  // there. A position already on a multiple stays as it is.
  uint64_t end =
      (run.records.position + UNPACK_UNIT_SIZE - 1) / UNPACK_UNIT_SIZE * UNPACK_UNIT_SIZE;
  uint64_t fileEnd = recordEnd(run.records);
  return end < fileEnd ? end : fileEnd;
}

// A file of the run's own is written in order; a shared one at its offsets.
bool writePending(StreamUnpack& run) {
  size_t size = run.pendingSize;
  run.pendingSize = 0;
  // Stretches on other threads write through the same shared descriptor, so its file position
  // cannot be relied on; -1 stands for writing in order.
  int64_t offset = run.shared != nullptr ? static_cast<int64_t>(run.pendingOffset) : -1;
  const unsigned char* bytes = run.converting ? run.conversion + run.pendingStart % UNPACK_UNIT_SIZE
                                              : run.window + run.pendingStart % run.windowSize;
  if (writeFully(run.file, bytes, size, offset)) return true;
  recordUnpackFailure(run, FailureKind::UnpackFailed, unitEnd(run), errno, nullptr);
  return false;
}

// Closes the descriptor on every path, so callers must give up their copy first. The time is
// restored after the interpreter field is filled, since a later write would change it again. The
// failure is recorded before close, which could overwrite errno.
bool finishOpenFile(StreamUnpack& run, int descriptor) {
  if (!fillInterpreterField(descriptor, run.entryIndex)) {
    recordUnpackFailure(run, FailureKind::UnpackFailed, recordEnd(run.records), errno, nullptr);
    close(descriptor);
    return false;
  }
  if ((run.records.flags & ENTRY_FLAG_EXECUTABLE) != 0) markExecutable(descriptor);
  if (run.entry.hasTime) restoreEntryTime(descriptor, run.entry);
  if (close(descriptor) != 0) {
    recordUnpackFailure(run, FailureKind::UnpackFailed, recordEnd(run.records), errno, nullptr);
    return false;
  }
  return true;
}

// A shared file is finished by whichever stretch writes its last part.
bool finishSharedPart(StreamUnpack& run) {
  SplitFile* shared = run.shared;
  // The run lets go of the file before its part is counted, so endStretch neither counts the part
  // twice nor writes to it again.
  run.shared = nullptr;
  run.file = -1;
  // With three parts the counter yields 2, 1 and 0, and the stretch that gets 0 finishes the file.
  // The acquire-release order lets it see what the other threads did before their decrements.
  if (__atomic_sub_fetch(&shared->partsLeft, 1, __ATOMIC_ACQ_REL) != 0) return true;
  int descriptor = shared->descriptor;
  shared->descriptor = -1;
  return finishOpenFile(run, descriptor);
}

bool finishFile(StreamUnpack& run) {
  if (!writePending(run)) return false;
  if (run.shared != nullptr) return finishSharedPart(run);
  int descriptor = run.file;
  run.file = -1;
  return finishOpenFile(run, descriptor);
}

bool takeContent(StreamUnpack& run) {
  const RecordDecoder& records = run.records;
  // The first content after a write fixes where the pending range starts; later content only
  // lengthens it. The decoder's position is already past the content: at 600000 after taking 1000
  // bytes, the range starts at 599000.
  if (run.pendingSize == 0) {
    run.pendingStart = records.position - records.contentSize;
    run.pendingOffset = records.contentOffset;
  }
  run.pendingSize += records.contentSize;
  if (!run.converting) return true;
  uint64_t start = records.position - records.contentSize;
  // The copy cannot run over the buffer's end, because unpackStretch asks for pieces that stop at
  // each DECODE_PIECE_SIZE multiple, and a unit is four of those.
  memcpy(run.conversion + start % UNPACK_UNIT_SIZE, records.content, records.contentSize);
  if (codeFilterPending(run.code)) {
    convertTakenCode(run.code, run.conversion, UNPACK_UNIT_SIZE,
                     records.contentOffset + records.contentSize);
  }
  return true;
}

// Hands a decoded piece to the records it belongs to.
bool takePiece(StreamUnpack& run, const unsigned char* bytes, size_t size) {
  // One piece may hold several small records, so the decoder is asked again, with what is left of
  // the piece, until it needs more bytes.
  for (;;) {
    switch (nextRecordEvent(&run.records, &bytes, &size)) {
      case RecordEvent::More:
        return true;
      case RecordEvent::File:
        if (!openFile(run)) return false;
        break;
      case RecordEvent::Content:
        takeContent(run);
        break;
      case RecordEvent::FileEnd:
        if (!finishFile(run)) return false;
        break;
      case RecordEvent::Link:
        if (!writeLink(run)) return false;
        break;
      case RecordEvent::StreamEnd:
        // A termination request that came after the last record began is still acted on here.
        if (run.sequential) actOnPendingRequests();
        run.ended = true;
        // What follows the end marker is no concern of the sequential path;
        // in a frame it is damage.
        if (!run.sequential && size != 0) return failDecode(run, run.records.position);
        // Nor may a binding manifest list more than the stream holds.
        if (run.manifestBinds && run.followManifest && run.manifest.entriesLeft != 0) {
          return failDecode(run, run.records.position);
        }
        return true;
      case RecordEvent::Failed:
        return failDecode(run, run.records.errorPosition);
    }
  }
}

}  // namespace

bool failureComesFirst(const UnpackFailure& failure, const UnpackFailure& other) {
  // Two failures of the same kind at one position are equal: neither comes before the other.
  if (failure.position != other.position) return failure.position < other.position;
  return failure.kind != FailureKind::Decode && other.kind == FailureKind::Decode;
}

void reportUnpackFailure(const UnpackFailure& failure) {
  switch (failure.kind) {
    case FailureKind::CannotWrite:
      dieCannotWriteBecause(failure.path, failure.errorNumber);
    case FailureKind::UnpackFailed:
      // dieUnpackFailed takes no argument, so the error saved with the failure is put back in
      // errno for it.
      errno = failure.errorNumber;
      dieUnpackFailed();
    case FailureKind::Decode:
    case FailureKind::None:
      break;
  }
  dieUndecodable();
}

void recordUnpackFailure(StreamUnpack& run, FailureKind kind, uint64_t position, int errorNumber,
                         const char* name) {
  // Set even when an older failure is kept below, because this stretch has to stop either way.
  run.stretchFailed = true;
  UnpackFailure& failure = run.failure;
  // With a failure kept at 500, one at 500 or 800 is dropped and one at 300 replaces it. A thread
  // may take its stretches out of stream order, so the later call is not always the later failure.
  if (failure.kind != FailureKind::None && failure.position <= position) return;
  failure.kind = kind;
  failure.position = position;
  failure.errorNumber = errorNumber;
  failure.path[0] = '\0';
  if (name != nullptr) {
    copyBounded(failure.path, launcherState.targetDirectory, PATH_BUFFER_SIZE);
    appendBounded(failure.path, "/", PATH_BUFFER_SIZE);
    appendBounded(failure.path, name, PATH_BUFFER_SIZE);
  }
}

void prepareStreamUnpack(StreamUnpack& run) {
  run.failure.kind = FailureKind::None;
  initHeldParent(run.parent);
  run.file = -1;
  run.shared = nullptr;
}

// stretchEnd must be set before this call, since the code filter is started with it. The failure
// and the held parent are left alone, as they outlast a stretch.
void startStretch(StreamUnpack& run, uint64_t position, uint32_t entryIndex) {
  startRecordDecoder(&run.records, position);
  run.entryIndex = entryIndex;
  run.nextEntryIndex = entryIndex;
  run.file = -1;
  run.shared = nullptr;
  run.pendingSize = 0;
  run.ended = false;
  run.stretchFailed = false;
  run.entry.hasTime = false;
  run.converting = false;
  startCodeFilterStretch(run.code, run.stretchEnd);
}

void startStretchInContent(StreamUnpack& run, const ManifestEntry& entry, uint32_t entryIndex,
                           uint64_t contentOffset, uint64_t position, SplitFile* file) {
  // The next record to begin is the one after the resumed file: inside entry 4, nextEntryIndex
  // becomes 5 and entryIndex is then put back to 4.
  startStretch(run, position, entryIndex + 1);
  run.entryIndex = entryIndex;
  resumeRecordDecoderInContent(&run.records, entry.name, entry.nameLength, entry.flags, entry.size,
                               contentOffset, position);
  run.entry = entry;
  // The third argument is where the file's content starts in the stream: position 1000000 at
  // content offset 300000 gives 700000.
  beginCodeFilterFile(run.code, entryIndex, position - contentOffset, contentOffset);
  run.converting = codeFilterPending(run.code);
  run.shared = file;
  run.file = file->descriptor;
  if (run.file < 0) failEntry(run, FailureKind::CannotWrite, file->error);
}

bool unpackStretch(StreamUnpack& run) {
  // startStretchInContent may already have failed for want of the shared file; nothing is decoded
  // then.
  if (run.stretchFailed) return false;
  while (!run.ended) {
    // Being told to stop is not a failure, so the result is true although the end was not reached.
    if (run.goOn != nullptr && !run.goOn(run)) return true;
    uint64_t position = run.records.position;
    // The end of a write unit.
    if (position % UNPACK_UNIT_SIZE == 0 && run.pendingSize != 0 && !writePending(run)) {
      return false;
    }
    // Asks only for the bytes up to the next piece boundary: at position 200000 that is 62144, at
    // a multiple of 131072 a whole piece.
    size_t got = run.source(run, DECODE_PIECE_SIZE - position % DECODE_PIECE_SIZE);
    if (got == 0) return !run.stretchFailed;
    if (!takePiece(run, run.window + position % run.windowSize, got)) return false;
  }
  return true;
}

void endStretch(StreamUnpack& run) {
  if (run.shared != nullptr) {
    // A part counts only when the stretch reached its end. After a failure or an abandoned stretch
    // partsLeft stays above zero, so an incomplete file is not finished.
    if (!run.stretchFailed && writePending(run) && run.records.position == run.stretchEnd) {
      finishSharedPart(run);
    }
  } else if (run.file >= 0) {
    // A file still open here was cut short, so it is closed without its execute bits or time.
    close(run.file);
  }
  run.shared = nullptr;
  run.file = -1;
  run.pendingSize = 0;
}

void releaseStreamUnpack(StreamUnpack& run) {
  releaseHeldParent(run.parent);
}

void markExecutable(int descriptor) {
  struct stat status;
  if (fstat(descriptor, &status) != 0) {
    // The current mode is unknown: leave the file as it is rather than guess.
    reportOsError("fstat", errno);
    return;
  }
  if (fchmod(descriptor, executableEntryMode(status.st_mode)) != 0) reportOsError("fchmod", errno);
}
