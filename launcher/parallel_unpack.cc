#include "launcher/parallel_unpack.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <unistd.h>
// For a decoder whose memory comes from mmap, so that it is given back whole.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "common/bounded_string.h"
#include "common/diagnostics.h"
#include "common/launcher_state.h"
#include "common/pinned_directory.h"
#include "common/run_end.h"
#include "common/thread_budget.h"
#include "format/entry_metadata.h"
#include "format/payload_format.h"
#include "format/payload_index.h"
#include "launcher/entry_extraction.h"
#include "launcher/interpreter_fill.h"
#include "launcher/kept_times.h"
#include "launcher/parallel_removal.h"
#include "launcher/run_tree.h"
#include "launcher/target_directory.h"
#include "launcher/worker_threads.h"
#include "payload/consumed_input.h"
#include "payload/payload_blob.h"
#include "payload/stream_reader.h"
#include "supervise/signals.h"

namespace {

constexpr size_t WORKER_STACK_NEED = 256 << 10;
// A worker decodes in pieces of this size and writes a file's content once
// a window of several pieces has gathered, or at the file's end: larger
// writes cost the page cache less, on the way in and at the removal.
constexpr size_t DECODE_PIECE_SIZE = 128 << 10;
constexpr size_t WORKER_WINDOW_SIZE = 4 * DECODE_PIECE_SIZE;
constexpr uint32_t NO_FRAME = UINT32_MAX;

enum class FailureKind { None, Decode, CannotWrite, UnpackFailed };

// What went wrong first in one worker: how far into the stream the
// sequential reader would have read when it met it, and what it would print
// for it.
struct Failure {
  FailureKind kind;
  uint64_t position;
  int errorNumber;
  char path[PATH_BUFFER_SIZE];
};

struct FrameSlot {
  uint64_t streamStart;
  // The file this frame starts inside, made by the main thread; -1 when the
  // frame starts at a record boundary or the file could not be made.
  int splitFile;
  int splitError;  // why it could not be made
};

struct Worker {
  unsigned char* window;
  ZSTD_DCtx* decoder;
  Failure failure;
  // The directory of the last entry written, kept open for the next one.
  int parentDirectory;
  char parentName[ENTRY_NAME_SIZE];
};

struct ParallelUnpack {
  const unsigned char* blob;
  uint64_t blobSize;
  bool releasePages;
  PayloadIndex index;
  int workerCount;
  int top;
  FrameSlot* frames;
  size_t framesMapping;
  Worker workers[MAX_THREADS];
  ThreadGroup threads;
  // Shared between the workers and the main thread.
  uint32_t nextFrame;
  uint32_t stopAfterFrame;
  int pauseRequested;
  pthread_mutex_t lock;
  pthread_cond_t parkedChanged;
  pthread_cond_t resumed;
  int parkedCount;
  int activeCount;
  int donePipe[2];
};

ParallelUnpack parallel = {};

// --- memory that goes back to the system whole -------------------------

constexpr size_t MAPPED_HEADER = 16;

void* decoderAllocate(void*, size_t size) {
  unsigned char* memory = static_cast<unsigned char*>(mapMemory(size + MAPPED_HEADER));
  if (memory == nullptr) return nullptr;
  memcpy(memory, &size, sizeof size);
  return memory + MAPPED_HEADER;
}

void decoderFree(void*, void* address) {
  if (address == nullptr) return;
  unsigned char* memory = static_cast<unsigned char*>(address) - MAPPED_HEADER;
  size_t size;
  memcpy(&size, memory, sizeof size);
  munmap(memory, size + MAPPED_HEADER);
}

// --- choosing ----------------------------------------------------------

// A name that the sequential path writes at target/name, and that a walk
// through descriptors writes at the same place: no leading or doubled
// slash, no "." or ".." component, and a path that fits its buffer.
bool writesTheSameWay(const ManifestEntry& entry, size_t targetLength) {
  if (targetLength + 1 + entry.nameLength >= PATH_BUFFER_SIZE) return false;
  size_t start = 0;
  for (size_t i = 0; i <= entry.nameLength; ++i) {
    if (i < entry.nameLength && entry.name[i] != '/') continue;
    size_t length = i - start;
    const char* component = entry.name + start;
    if (length == 0) return false;
    if (length == 1 && component[0] == '.') return false;
    if (length == 2 && component[0] == '.' && component[1] == '.') return false;
    start = i + 1;
  }
  return true;
}

bool everyNameWritesTheSameWay(const PayloadIndex& index) {
  size_t targetLength = strlen(launcherState.targetDirectory);
  ManifestCursor cursor = index.manifest;
  ManifestEntry entry;
  while (nextManifestEntry(&cursor, &entry)) {
    if (!writesTheSameWay(entry, targetLength)) return false;
  }
  return true;
}

// --- failures ------------------------------------------------------------

void recordFailure(Worker& worker, FailureKind kind, uint64_t position, int errorNumber,
                   const char* name, uint32_t frame) {
  Failure& failure = worker.failure;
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
  // Frames that start past it can hold no earlier failure: they are left
  // alone.
  while (frame + 1 < parallel.index.frameCount &&
         parallel.frames[frame + 1].streamStart < position) {
    ++frame;
  }
  uint32_t stop = __atomic_load_n(&parallel.stopAfterFrame, __ATOMIC_SEQ_CST);
  while (frame < stop && !__atomic_compare_exchange_n(&parallel.stopAfterFrame, &stop, frame, false,
                                                      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
  }
}

// At the same place, a reader writes and closes what it holds before it
// reads on into damage.
bool comesBefore(const Failure& failure, const Failure& other) {
  if (failure.position != other.position) return failure.position < other.position;
  return failure.kind != FailureKind::Decode && other.kind == FailureKind::Decode;
}

// --- one frame -----------------------------------------------------------

enum class Part { Name, Flags, Target, Size, Content, EndMarker, Done };

// Where a worker stands in the records of its frame. Every byte of the
// stream is checked against the manifest, so a frame can only write the
// entries that the main thread checked and made directories for.
struct FrameRun {
  Worker* worker;
  uint32_t frameNumber;
  uint64_t frameEnd;  // stream offset just past the frame
  ManifestCursor manifest;
  ManifestEntry entry;
  uint32_t entryIndex;  // the entry's place in the stream
  char name[ENTRY_NAME_SIZE];
  uint64_t recordStart;
  Part part;
  size_t partDone;
  char target[ENTRY_NAME_SIZE];
  unsigned char sizeBytes[8];
  int file;
  bool ownFile;
  uint64_t contentOffset;
  uint64_t contentLeft;
  // Content decoded into the window but not written yet; it goes at
  // contentOffset.
  const unsigned char* pending;
  size_t pendingSize;
};

bool failDecode(FrameRun& run, uint64_t position) {
  recordFailure(*run.worker, FailureKind::Decode, position, 0, nullptr, run.frameNumber);
  return false;
}

bool failEntry(FrameRun& run, FailureKind kind, int errorNumber) {
  recordFailure(*run.worker, kind, run.recordStart, errorNumber, run.name, run.frameNumber);
  return false;
}

void enterEntry(FrameRun& run) {
  if (!nextManifestEntry(&run.manifest, &run.entry)) {
    run.part = Part::EndMarker;
    return;
  }
  memcpy(run.name, run.entry.name, run.entry.nameLength);
  run.name[run.entry.nameLength] = '\0';
  run.part = Part::Name;
  run.partDone = 0;
}

void nextRecord(FrameRun& run) {
  run.recordStart += entryRecordLength(run.entry.nameLength, run.entry.flags, run.entry.size);
  ++run.entryIndex;
  enterEntry(run);
}

// The directory that holds the current entry, from the worker's last one
// when it is the same.
int parentOf(FrameRun& run, const char** leaf) {
  Worker& worker = *run.worker;
  const char* slash = strrchr(run.name, '/');
  size_t length = slash == nullptr ? 0 : static_cast<size_t>(slash - run.name);
  if (worker.parentDirectory >= 0 && strlen(worker.parentName) == length &&
      memcmp(worker.parentName, run.name, length) == 0) {
    *leaf = slash == nullptr ? run.name : slash + 1;
    return worker.parentDirectory;
  }
  if (worker.parentDirectory >= 0) close(worker.parentDirectory);
  worker.parentDirectory = openEntryParentAt(parallel.top, run.name, leaf);
  if (worker.parentDirectory < 0) return -1;
  memcpy(worker.parentName, run.name, length);
  worker.parentName[length] = '\0';
  return worker.parentDirectory;
}

bool writeLink(FrameRun& run) {
  const char* leaf = nullptr;
  int directory = parentOf(run, &leaf);
  if (directory < 0 || placeLinkAt(directory, leaf, run.target) != 0) {
    return failEntry(run, FailureKind::CannotWrite, errno);
  }
  return true;
}

// The file of the current record: made here, or, when it runs on past this
// frame, the one the main thread made.
bool openFile(FrameRun& run) {
  uint64_t recordEnd =
      run.recordStart + entryRecordLength(run.entry.nameLength, run.entry.flags, run.entry.size);
  run.ownFile = recordEnd <= run.frameEnd;
  if (!run.ownFile) {
    const FrameSlot& next = parallel.frames[run.frameNumber + 1];
    run.file = next.splitFile;
    if (run.file < 0) return failEntry(run, FailureKind::CannotWrite, next.splitError);
    return true;
  }
  const char* leaf = nullptr;
  int directory = parentOf(run, &leaf);
  run.file = directory < 0 ? -1 : createFileAt(directory, leaf);
  if (run.file < 0) return failEntry(run, FailureKind::CannotWrite, errno);
  return true;
}

bool finishFile(FrameRun& run) {
  if (run.ownFile) {
    if (!fillInterpreterField(run.file, run.entryIndex)) {
      return failEntry(run, FailureKind::UnpackFailed, errno);
    }
    if ((run.entry.flags & ENTRY_FLAG_EXECUTABLE) != 0) markExecutable(run.file);
    restoreEntryTime(run.file, run.entry);
    if (close(run.file) != 0) return failEntry(run, FailureKind::UnpackFailed, errno);
  }
  run.file = -1;
  nextRecord(run);
  return true;
}

// The sequential reader holds a whole chunk of a file's content before it
// writes any of it: a failing write is met once the chunk is read, which may
// be past damage in the next frame.
uint64_t endOfSequentialChunk(const FrameRun& run) {
  uint64_t chunkEnd = (run.contentOffset / COPY_BUFFER_SIZE + 1) * COPY_BUFFER_SIZE;
  if (chunkEnd > run.entry.size) chunkEnd = run.entry.size;
  return run.recordStart + entryRecordHeaderLength(run.entry.nameLength, run.entry.flags) +
         chunkEnd;
}

bool writeContent(FrameRun& run, const unsigned char* bytes, size_t size) {
  while (size > 0) {
    ssize_t written = pwrite(run.file, bytes, size, static_cast<off_t>(run.contentOffset));
    if (written < 0 && errno == EINTR) continue;
    if (written == 0) errno = EIO;
    if (written <= 0) {
      recordFailure(*run.worker, FailureKind::UnpackFailed, endOfSequentialChunk(run), errno,
                    nullptr, run.frameNumber);
      return false;
    }
    bytes += written;
    size -= static_cast<size_t>(written);
    run.contentOffset += static_cast<uint64_t>(written);
  }
  return true;
}

// Whatever the run is to write goes out before it meets anything further in
// the stream, as the sequential reader writes each chunk before it reads on.
bool writePending(FrameRun& run) {
  size_t size = run.pendingSize;
  run.pendingSize = 0;
  return size == 0 || writeContent(run, run.pending, size);
}

// One byte of a record's head: name, flags, link target or size.
bool takeHeadByte(FrameRun& run, unsigned char byte, uint64_t position) {
  switch (run.part) {
    case Part::Name:
      if (run.partDone < run.entry.nameLength) {
        if (byte != static_cast<unsigned char>(run.name[run.partDone++])) {
          return failDecode(run, position);
        }
        return true;
      }
      if (byte != 0) return failDecode(run, position);
      run.part = Part::Flags;
      return true;
    case Part::Flags:
      if (byte != run.entry.flags) return failDecode(run, position);
      run.part = (byte & ENTRY_FLAG_SYMLINK) != 0 ? Part::Target : Part::Size;
      run.partDone = 0;
      return true;
    case Part::Target:
      if (byte != 0) {
        if (run.partDone >= run.entry.size) return failDecode(run, position);
        run.target[run.partDone++] = static_cast<char>(byte);
        return true;
      }
      if (run.partDone != run.entry.size) return failDecode(run, position);
      run.target[run.partDone] = '\0';
      if (!writeLink(run)) return false;
      nextRecord(run);
      return true;
    case Part::Size:
      run.sizeBytes[run.partDone++] = byte;
      if (run.partDone < sizeof run.sizeBytes) return true;
      if (loadLittleEndian64(run.sizeBytes) != run.entry.size) return failDecode(run, position);
      if (!openFile(run)) return false;
      run.part = Part::Content;
      run.contentOffset = 0;
      run.contentLeft = run.entry.size;
      if (run.contentLeft == 0) return finishFile(run);
      return true;
    case Part::EndMarker:
      if (byte != 0) return failDecode(run, position);
      run.part = Part::Done;
      return true;
    case Part::Content:
    case Part::Done:
      break;
  }
  return failDecode(run, position);
}

// Hands decoded bytes to the records they belong to.
bool takeBytes(FrameRun& run, const unsigned char* bytes, size_t size, uint64_t position) {
  while (size > 0) {
    if (run.part == Part::Content) {
      size_t take = run.contentLeft < size ? static_cast<size_t>(run.contentLeft) : size;
      if (run.pendingSize == 0) run.pending = bytes;
      run.pendingSize += take;
      run.contentLeft -= take;
      bytes += take;
      size -= take;
      position += take;
      if (run.contentLeft == 0 && !(writePending(run) && finishFile(run))) return false;
      continue;
    }
    if (!takeHeadByte(run, *bytes, position)) return false;
    ++bytes;
    --size;
    ++position;
  }
  return true;
}

// Sets the run where the index says the frame begins.
bool startFrame(FrameRun& run, const IndexFrame& frame) {
  run.manifest = manifestFrom(parallel.index, frame);
  run.entryIndex = frame.firstEntry;
  run.recordStart = parallel.frames[run.frameNumber].streamStart;
  run.file = -1;
  run.pendingSize = 0;
  enterEntry(run);
  if (frame.contentOffset == 0) return true;
  // Inside a file's content: its head lies in an earlier frame.
  uint64_t head = entryRecordHeaderLength(run.entry.nameLength, run.entry.flags);
  run.recordStart -= head + frame.contentOffset;
  run.ownFile = false;
  const FrameSlot& slot = parallel.frames[run.frameNumber];
  run.file = slot.splitFile;
  if (run.file < 0) return failEntry(run, FailureKind::CannotWrite, slot.splitError);
  run.part = Part::Content;
  run.contentOffset = frame.contentOffset;
  run.contentLeft = run.entry.size - frame.contentOffset;
  return true;
}

bool shouldAbandon(uint32_t frameNumber) {
  return frameNumber > __atomic_load_n(&parallel.stopAfterFrame, __ATOMIC_SEQ_CST);
}

// A chunk boundary: the place where a worker may be parked while the main
// thread runs a shutdown, being inside no library call there.
void parkIfAsked() {
  if (__atomic_load_n(&parallel.pauseRequested, __ATOMIC_SEQ_CST) == 0) return;
  pthread_mutex_lock(&parallel.lock);
  ++parallel.parkedCount;
  pthread_cond_broadcast(&parallel.parkedChanged);
  while (__atomic_load_n(&parallel.pauseRequested, __ATOMIC_SEQ_CST) != 0) {
    pthread_cond_wait(&parallel.resumed, &parallel.lock);
  }
  --parallel.parkedCount;
  pthread_mutex_unlock(&parallel.lock);
}

// The kernel maps a file's pages around each fault, so reading the edge of a
// frame maps pages of the frames beside it again, after their own workers
// may have given them back for good. At its end a worker gives back its
// whole frame and that much on either side (a dropped page of the file
// mapping just reads back if another worker still needs it).
constexpr uint64_t NEIGHBOURHOOD = 2 << 20;

void releaseFrameNeighbourhood(const IndexFrame& frame) {
  if (!parallel.releasePages) return;
  uint64_t first = indexFrameAt(parallel.index, 0).compressedOffset;
  uint64_t from = frame.compressedOffset > first + NEIGHBOURHOOD
                      ? frame.compressedOffset - NEIGHBOURHOOD
                      : first;
  uint64_t to = frame.compressedOffset + frame.compressedSize + NEIGHBOURHOOD;
  if (to > parallel.index.indexOffset) to = parallel.index.indexOffset;
  const unsigned char* releasedUpTo = consumedPageFloor(parallel.blob + from);
  ZSTD_inBuffer region = {parallel.blob, static_cast<size_t>(to), static_cast<size_t>(to)};
  releaseConsumedPages(&releasedUpTo, region, true);
}

void decodeFrame(Worker& worker, uint32_t frameNumber) {
  IndexFrame frame = indexFrameAt(parallel.index, frameNumber);
  const unsigned char* start = parallel.blob + frame.compressedOffset;
  FrameRun run;
  run.worker = &worker;
  run.frameNumber = frameNumber;
  uint64_t position = parallel.frames[frameNumber].streamStart;
  run.frameEnd = position + frame.decodedSize;
  if (ZSTD_getFrameContentSize(start, frame.compressedSize) != frame.decodedSize) {
    failDecode(run, position);
    return;
  }
  if (!startFrame(run, frame)) return;
  ZSTD_DCtx_reset(worker.decoder, ZSTD_reset_session_only);
  ZSTD_inBuffer input = {start, frame.compressedSize, 0};
  const unsigned char* releasedUpTo = parallel.releasePages ? consumedPageFloor(start) : nullptr;
  size_t filled = 0;
  for (;;) {
    parkIfAsked();
    if (shouldAbandon(frameNumber)) break;
    if (filled == WORKER_WINDOW_SIZE) {
      if (!writePending(run)) break;
      filled = 0;
    }
    unsigned char* piece = worker.window + filled;
    ZSTD_outBuffer output = {piece, DECODE_PIECE_SIZE, 0};
    if (output.size > WORKER_WINDOW_SIZE - filled) output.size = WORKER_WINDOW_SIZE - filled;
    size_t result = ZSTD_decompressStream(worker.decoder, &output, &input);
    if (ZSTD_isError(result) || position + output.pos > run.frameEnd) {
      writePending(run);
      failDecode(run, position);
      break;
    }
    releaseConsumedPages(&releasedUpTo, input);
    if (!takeBytes(run, piece, output.pos, position)) break;
    position += output.pos;
    filled += output.pos;
    if (result == 0) {
      if (!writePending(run)) break;
      // The frame ends where the index says and leaves the records where
      // the next frame takes them up.
      bool betweenRecords = run.part == Part::Name && run.partDone == 0;
      bool insideSplitFile = run.part == Part::Content && !run.ownFile;
      if (input.pos != input.size || position != run.frameEnd ||
          !(betweenRecords || insideSplitFile || run.part == Part::Done)) {
        failDecode(run, position);
      }
      break;
    }
    if (input.pos == input.size && output.pos < output.size) {
      writePending(run);
      failDecode(run, position);
      break;
    }
  }
  releaseFrameNeighbourhood(frame);
  if (run.file >= 0 && run.ownFile) close(run.file);
}

void releaseDecoding(Worker& worker) {
  ZSTD_freeDCtx(worker.decoder);
  worker.decoder = nullptr;
  if (worker.window != nullptr) munmap(worker.window, WORKER_WINDOW_SIZE);
  worker.window = nullptr;
}

void* runWorker(void* argument) {
  Worker& worker = *static_cast<Worker*>(argument);
  for (;;) {
    uint32_t frameNumber = __atomic_fetch_add(&parallel.nextFrame, 1, __ATOMIC_SEQ_CST);
    if (frameNumber >= parallel.index.frameCount || shouldAbandon(frameNumber)) break;
    decodeFrame(worker, frameNumber);
  }
  // Freed here, while other workers still decode, rather than by the main
  // thread after the last one: giving back a decoder's window takes a while.
  releaseDecoding(worker);
  if (worker.parentDirectory >= 0) close(worker.parentDirectory);
  worker.parentDirectory = -1;
  pthread_mutex_lock(&parallel.lock);
  --parallel.activeCount;
  pthread_cond_broadcast(&parallel.parkedChanged);
  pthread_mutex_unlock(&parallel.lock);
  char done = 1;
  ssize_t ignored = write(parallel.donePipe[1], &done, 1);
  (void)ignored;
  return nullptr;
}

// --- the main thread -----------------------------------------------------

bool prepareWorker(Worker& worker) {
  worker.window = static_cast<unsigned char*>(mapMemory(WORKER_WINDOW_SIZE));
  ZSTD_customMem memory = {decoderAllocate, decoderFree, nullptr};
  worker.decoder = ZSTD_createDCtx_advanced(memory);
  if (worker.decoder != nullptr) {
    ZSTD_DCtx_setParameter(worker.decoder, ZSTD_d_windowLogMax, PAYLOAD_INDEX_WINDOW_LOG_MAX);
  }
  worker.parentDirectory = -1;
  worker.failure.kind = FailureKind::None;
  return worker.window != nullptr && worker.decoder != nullptr;
}

void releaseFrames() {
  if (parallel.frames != nullptr) munmap(parallel.frames, parallel.framesMapping);
  parallel.frames = nullptr;
}

void releaseEverything() {
  for (int i = 0; i < parallel.workerCount; ++i) releaseDecoding(parallel.workers[i]);
  releaseFrames();
}

// Where each frame starts in the stream, and the file each one starts
// inside of, made once here so that no worker depends on another's open.
void makeSplitFiles() {
  uint64_t streamStart = 0;
  int previousFile = -1;
  uint32_t previousEntry = NO_FRAME;
  for (uint32_t i = 0; i < parallel.index.frameCount; ++i) {
    IndexFrame frame = indexFrameAt(parallel.index, i);
    FrameSlot& slot = parallel.frames[i];
    slot.streamStart = streamStart;
    slot.splitFile = -1;
    slot.splitError = 0;
    streamStart += frame.decodedSize;
    if (frame.contentOffset == 0) continue;
    if (frame.firstEntry == previousEntry) {
      slot.splitFile = previousFile;
      slot.splitError = parallel.frames[i - 1].splitError;
      continue;
    }
    ManifestCursor cursor = manifestFrom(parallel.index, frame);
    ManifestEntry entry = {};
    nextManifestEntry(&cursor, &entry);
    char name[ENTRY_NAME_SIZE];
    memcpy(name, entry.name, entry.nameLength);
    name[entry.nameLength] = '\0';
    const char* leaf = nullptr;
    int directory = openEntryParentAt(parallel.top, name, &leaf);
    // A failure here is reported by the worker that meets the file first.
    if (directory >= 0) slot.splitFile = createFileAt(directory, leaf);
    if (slot.splitFile < 0) slot.splitError = errno;
    if (directory >= 0) close(directory);
    previousFile = slot.splitFile;
    previousEntry = frame.firstEntry;
  }
}

// The sequential reader finishes and closes a file right after its last
// byte: a split file that ends before the first failure is finished, and a
// failing close becomes the first failure. The others are only closed.
void finishSplitFiles(Failure& first) {
  int previousFile = -1;
  for (uint32_t i = 0; i < parallel.index.frameCount; ++i) {
    int file = parallel.frames[i].splitFile;
    if (file < 0 || file == previousFile) continue;
    previousFile = file;
    IndexFrame frame = indexFrameAt(parallel.index, i);
    ManifestCursor cursor = manifestFrom(parallel.index, frame);
    ManifestEntry entry = {};
    nextManifestEntry(&cursor, &entry);
    uint64_t recordStart = parallel.frames[i].streamStart - frame.contentOffset -
                           entryRecordHeaderLength(entry.nameLength, entry.flags);
    Failure closing = {};
    closing.kind = FailureKind::UnpackFailed;
    closing.position = recordStart + entryRecordLength(entry.nameLength, entry.flags, entry.size);
    if (first.kind != FailureKind::None && !comesBefore(closing, first)) {
      close(file);
      continue;
    }
    if (!fillInterpreterField(file, frame.firstEntry)) {
      closing.errorNumber = errno;
      first = closing;
      close(file);
      continue;
    }
    if ((entry.flags & ENTRY_FLAG_EXECUTABLE) != 0) markExecutable(file);
    restoreEntryTime(file, entry);
    if (close(file) != 0) {
      closing.errorNumber = errno;
      first = closing;
    }
  }
}

void parkWorkers() {
  pthread_mutex_lock(&parallel.lock);
  __atomic_store_n(&parallel.pauseRequested, 1, __ATOMIC_SEQ_CST);
  while (parallel.parkedCount < parallel.activeCount) {
    pthread_cond_wait(&parallel.parkedChanged, &parallel.lock);
  }
  pthread_mutex_unlock(&parallel.lock);
}

void resumeWorkers() {
  pthread_mutex_lock(&parallel.lock);
  __atomic_store_n(&parallel.pauseRequested, 0, __ATOMIC_SEQ_CST);
  pthread_cond_broadcast(&parallel.resumed);
  pthread_mutex_unlock(&parallel.lock);
}

// The workers that can be started (a limit on processes or memory may stop
// some): those that run take the others' frames. Returns how many run.
int startWorkers() {
  for (int i = 0; i < parallel.workerCount; ++i) {
    Worker& worker = parallel.workers[i];
    pthread_mutex_lock(&parallel.lock);
    ++parallel.activeCount;
    pthread_mutex_unlock(&parallel.lock);
    if (!startGroupThread(&parallel.threads, WORKER_STACK_NEED, runWorker, &worker)) {
      pthread_mutex_lock(&parallel.lock);
      --parallel.activeCount;
      pthread_mutex_unlock(&parallel.lock);
      return i;
    }
  }
  return parallel.workerCount;
}

int takenSignalDescriptor() {
  sigset_t signals = takenSignalSet();
  return signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

// Waits until every worker has ended. A signal, which stays pending while it
// is blocked, shows as a readable signal descriptor; it is taken with the
// workers parked, not read from the descriptor.
void waitForWorkers() {
  int requests = takenSignalDescriptor();
  for (;;) {
    pthread_mutex_lock(&parallel.lock);
    int active = parallel.activeCount;
    pthread_mutex_unlock(&parallel.lock);
    if (active == 0) break;
    struct pollfd watched[2] = {{parallel.donePipe[0], POLLIN, 0}, {requests, POLLIN, 0}};
    int ready = poll(watched, requests >= 0 ? 2 : 1, requests >= 0 ? -1 : 10);
    if (ready < 0) continue;
    if ((watched[0].revents & POLLIN) != 0) {
      char drained[16];
      ssize_t ignored = read(parallel.donePipe[0], drained, sizeof drained);
      (void)ignored;
    }
    if (requests >= 0 ? (watched[1].revents & POLLIN) != 0 : takenSignalPending()) {
      parkWorkers();
      actOnPendingRequests();
      resumeWorkers();
    }
  }
  if (requests >= 0) close(requests);
  joinThreadGroup(&parallel.threads);
}

const Failure* firstFailure() {
  const Failure* first = nullptr;
  for (int i = 0; i < parallel.workerCount; ++i) {
    const Failure& failure = parallel.workers[i].failure;
    if (failure.kind == FailureKind::None) continue;
    if (first == nullptr || comesBefore(failure, *first)) first = &failure;
  }
  return first;
}

[[noreturn]] void reportFailure(const Failure& failure) {
  switch (failure.kind) {
    case FailureKind::CannotWrite:
      dieCannotWriteBecause(failure.path, failure.errorNumber);
    case FailureKind::UnpackFailed:
      errno = failure.errorNumber;
      dieUnpackFailed();
    case FailureKind::Decode:
    case FailureKind::None:
      break;
  }
  dieUndecodable();
}

// Pages that one worker gave back and another read again at the edge of
// its frame (with those the kernel maps around a fault) go now, when no
// thread reads the payload any more.
void releaseDecodedPayload() {
  if (!parallel.releasePages) return;
  const unsigned char* releasedUpTo = consumedPageFloor(parallel.blob);
  size_t frames = static_cast<size_t>(parallel.index.indexOffset);
  ZSTD_inBuffer all = {parallel.blob, frames, frames};
  releaseConsumedPages(&releasedUpTo, all, true);
}

// Short of descriptors, the workers fail where the sequential reader, which
// holds fewer, would not: the run then is the sequential path's.
bool isDescriptorShortage(const Failure& failure) {
  return (failure.kind == FailureKind::CannotWrite || failure.kind == FailureKind::UnpackFailed) &&
         (failure.errorNumber == EMFILE || failure.errorNumber == ENFILE);
}

void closeSplitFiles() {
  int previousFile = -1;
  for (uint32_t i = 0; i < parallel.index.frameCount; ++i) {
    int file = parallel.frames[i].splitFile;
    if (file >= 0 && file != previousFile) close(file);
    previousFile = file;
  }
}

// Writes the whole tree again on the sequential path, over what the
// workers wrote, with its outcome, messages and status.
void unpackSequentially() {
  releaseEverything();
  parallel.workerCount = 0;
  if (parallel.releasePages) {
    openPayloadReader();
  } else {
    openPayloadReaderOver(parallel.blob, parallel.blobSize);
  }
  unpackEntries();
  closePayloadReader();
}

void composeProgramPath() {
  ManifestCursor cursor = parallel.index.manifest;
  ManifestEntry first = {};
  nextManifestEntry(&cursor, &first);
  char name[ENTRY_NAME_SIZE];
  if (first.nameLength >= sizeof name) abortRun();
  memcpy(name, first.name, first.nameLength);
  name[first.nameLength] = '\0';
  nameProgram(launcherState.targetDirectory, name);
}

}  // namespace

bool chooseParallelUnpack() {
  bool chosen = chooseParallelUnpackOver(payloadBlobStart(), PAYLOAD_BLOB_SIZE);
  parallel.releasePages = true;
  return chosen;
}

bool chooseParallelUnpackOver(const unsigned char* blob, uint64_t blobSize) {
  disarmParallelRemoval();
  releaseEverything();
  parallel.blob = blob;
  parallel.blobSize = blobSize;
  parallel.releasePages = false;
  parallel.workerCount = 0;
  // Checked on one processor as well, so that a damaged index ends every
  // run the same way.
  IndexStatus status = readPayloadIndex(blob, blobSize, &parallel.index);
  if (status == IndexStatus::Damaged) dieUndecodable();
  if (status != IndexStatus::Valid) return false;
  int workers = threadBudget();
  if (workers < 2) return false;
  if ((parallel.index.flags & PAYLOAD_INDEX_ORDER_FREE) == 0) return false;
  if (parallel.index.frameCount < 2 || parallel.index.entryCount == 0) return false;
  if (!everyNameWritesTheSameWay(parallel.index)) return false;
  if (static_cast<uint32_t>(workers) > parallel.index.frameCount) {
    workers = static_cast<int>(parallel.index.frameCount);
  }
  parallel.workerCount = workers;
  // Without its memory the run goes the sequential way.
  parallel.framesMapping = sizeof(FrameSlot) * parallel.index.frameCount;
  parallel.frames = static_cast<FrameSlot*>(mapMemory(parallel.framesMapping));
  bool ready = parallel.frames != nullptr;
  for (int i = 0; i < workers; ++i) ready = prepareWorker(parallel.workers[i]) && ready;
  if (!ready) {
    releaseEverything();
    parallel.workerCount = 0;
  }
  return ready;
}

int parallelWorkerCount() {
  return parallel.workerCount;
}

void unpackEntriesInParallel() {
  composeProgramPath();
  if (pipe2(parallel.donePipe, O_CLOEXEC) != 0) {
    unpackSequentially();
    return;
  }
  pthread_mutex_init(&parallel.lock, nullptr);
  pthread_cond_init(&parallel.parkedChanged, nullptr);
  pthread_cond_init(&parallel.resumed, nullptr);
  parallel.nextFrame = 0;
  parallel.stopAfterFrame = NO_FRAME;

  if (!ensureTargetDirectory()) dieCannotWrite();
  parallel.top = launcherState.targetFd;
  ignoreFileSizeSignal();
  makeSplitFiles();
  int started = startWorkers();
  if (started == 0) {
    closeSplitFiles();
    close(parallel.donePipe[0]);
    close(parallel.donePipe[1]);
    restoreFileSizeSignal();
    unpackSequentially();
    return;
  }
  waitForWorkers();
  releaseDecodedPayload();
  close(parallel.donePipe[0]);
  close(parallel.donePipe[1]);
  Failure first = {};
  const Failure* failure = firstFailure();
  if (failure != nullptr) first = *failure;
  if (isDescriptorShortage(first)) {
    closeSplitFiles();
    restoreFileSizeSignal();
    unpackSequentially();
    return;
  }
  finishSplitFiles(first);
  releaseEverything();
  if (first.kind != FailureKind::None) reportFailure(first);
  restoreFileSizeSignal();
  armParallelRemoval(parallel.index.manifest, started);
}
