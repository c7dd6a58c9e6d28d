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
// For a decoder whose memory comes from mmap, so that it is given back whole,
// and for decoding block by block.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "common/bounded_string.h"
#include "common/diagnostics.h"
#include "common/launcher_state.h"
#include "common/pinned_directory.h"
#include "common/run_end.h"
#include "common/thread_budget.h"
#include "common/write_fully.h"
#include "format/entry_metadata.h"
#include "format/payload_format.h"
#include "format/payload_index.h"
#include "launcher/entry_extraction.h"
#include "launcher/kept_times.h"
#include "launcher/parallel_removal.h"
#include "launcher/run_tree.h"
#include "launcher/stream_unpack.h"
#include "launcher/target_directory.h"
#include "launcher/thread_report.h"
#include "launcher/worker_threads.h"
#include "payload/consumed_input.h"
#include "payload/decode_ring.h"
#include "payload/payload_blob.h"
#include "payload/payload_manifest.h"
#include "payload/stream_reader.h"
#include "supervise/signals.h"

namespace {

constexpr size_t WORKER_STACK_NEED = 256 << 10;
constexpr uint32_t NO_FRAME = UINT32_MAX;

struct FrameSlot {
  uint64_t streamStart;
  // The file this frame starts inside, made by the main thread; null when
  // the frame starts at a record boundary. Frames inside one file share the
  // first one's.
  SplitFile* split;
  SplitFile file;
  // The frame that workers take as their turn-th, where turn is this slot's,
  // and what it costs.
  uint32_t scheduled;
  uint64_t scheduledCost;
};

// A worker copies its frame from the launcher's file in pieces of up to this
// size, where it can: mapped pages would have to be given back as it goes,
// and each release on a thread of many stops every processor that runs one.
// The decoder takes a block whole, so the buffer holds the largest one; and
// no more, so that it stays in the processor's own cache beside the
// decoder's tables and the ring's newest bytes: with twice the size, the
// reads of the reference tree's frames took half as long again.
constexpr size_t FRAME_READ_SIZE = ZSTD_BLOCKSIZE_MAX;

// The frame a worker decodes.
struct FrameInput {
  uint32_t number;
  ZSTD_inBuffer input;
  const unsigned char* releasedUpTo;
  // Read from the file: where the next piece begins in the blob, and the
  // frame's bytes not read yet.
  uint64_t fileNext;
  uint64_t fileLeft;
  uint64_t decodedEnd;   // the stream offset decoded up to
  bool decoded;          // the frame's end is reached
  bool storedBlockNext;  // the block header just taken is a stored block's
};

struct Worker {
  ZSTD_DCtx* decoder;
  DecodeRing ring;
  unsigned char* readBuffer;
  FrameInput frame;
  StreamUnpack run;
};

struct ParallelUnpack {
  const unsigned char* blob;
  uint64_t blobSize;
  bool releasePages;
  // The launcher's own file while workers copy the payload from it, else -1.
  int blobFile;
  uint64_t blobFileOffset;
  PayloadIndex index;
  int workerCount;
  int top;
  FrameSlot* frames;
  size_t framesMapping;
  size_t ringSize;  // a worker's, for the frame with the largest window
  Worker workers[MAX_THREADS];
  ThreadGroup threads;
  // Shared between the workers and the main thread.
  uint32_t nextTurn;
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
  unsigned char* memory = static_cast<unsigned char*>(mapLargeMemory(size + MAPPED_HEADER));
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

// --- one frame -----------------------------------------------------------

// Frames that start past the worker's first failure can hold no earlier
// one: they are left alone.
void stopAfterFailure(const StreamUnpack& run, uint32_t frame) {
  uint64_t position = run.failure.position;
  while (frame + 1 < parallel.index.frameCount &&
         parallel.frames[frame + 1].streamStart < position) {
    ++frame;
  }
  uint32_t stop = __atomic_load_n(&parallel.stopAfterFrame, __ATOMIC_SEQ_CST);
  while (frame < stop && !__atomic_compare_exchange_n(&parallel.stopAfterFrame, &stop, frame, false,
                                                      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
  }
}

bool shouldAbandon(uint32_t frameNumber) {
  return frameNumber > __atomic_load_n(&parallel.stopAfterFrame, __ATOMIC_SEQ_CST);
}

// Between two pieces: the place where a worker may be parked while the main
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
  if (!parallel.releasePages || parallel.blobFile >= 0) return;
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

bool failFrame(StreamUnpack& run, uint64_t position) {
  recordUnpackFailure(run, FailureKind::Decode, position, 0, nullptr);
  return false;
}

// More of the frame from the launcher's file after what the buffer still
// holds, which moves to its start.
bool readFramePiece(Worker& worker) {
  FrameInput& frame = worker.frame;
  size_t kept = frame.input.size - frame.input.pos;
  memmove(worker.readBuffer, static_cast<const unsigned char*>(frame.input.src) + frame.input.pos,
          kept);
  size_t room = FRAME_READ_SIZE - kept;
  size_t want = frame.fileLeft < room ? static_cast<size_t>(frame.fileLeft) : room;
  ssize_t got;
  do {
    got = pread(parallel.blobFile, worker.readBuffer + kept, want,
                static_cast<off_t>(parallel.blobFileOffset + frame.fileNext));
  } while (got < 0 && errno == EINTR);
  frame.input = ZSTD_inBuffer{worker.readBuffer, kept, 0};
  if (got <= 0) return false;
  frame.input.size += static_cast<size_t>(got);
  frame.fileNext += static_cast<uint64_t>(got);
  frame.fileLeft -= static_cast<uint64_t>(got);
  return true;
}

// The next `need` bytes of the frame in one run, or null where the frame
// ends before them.
const unsigned char* takeFrameInput(Worker& worker, size_t need) {
  ZSTD_inBuffer& input = worker.frame.input;
  while (input.size - input.pos < need && worker.frame.fileLeft > 0 &&
         input.size - input.pos < FRAME_READ_SIZE) {
    if (!readFramePiece(worker)) return nullptr;
  }
  if (input.size - input.pos < need) return nullptr;
  const unsigned char* bytes = static_cast<const unsigned char*>(input.src) + input.pos;
  input.pos += need;
  return bytes;
}

constexpr size_t BLOCK_HEADER_SIZE = 3;

bool isStoredBlockHeader(const unsigned char* header) {
  return ((header[0] >> 1) & 3) == 0;
}

// A stored block of `size` bytes, read from the launcher's file straight to
// where the decoder puts it in the ring (it then copies the block onto
// itself), together with the next block's header: through the read buffer
// its bytes would be copied once more. Null where the frame ends before
// them. A block that the read buffer holds whole is taken from there.
const unsigned char* takeStoredBlock(Worker& worker, size_t size) {
  FrameInput& frame = worker.frame;
  ZSTD_inBuffer& input = frame.input;
  size_t held = input.size - input.pos;
  if (held >= size) return takeFrameInput(worker, size);
  // No larger than a block (the decoder checks that too), it fits the
  // ring's slack with a header behind it.
  size_t rest = size - held;
  if (size > ZSTD_BLOCKSIZE_MAX || rest > frame.fileLeft) return nullptr;
  uint64_t afterLeft = frame.fileLeft - rest;
  size_t after = afterLeft < BLOCK_HEADER_SIZE ? static_cast<size_t>(afterLeft) : BLOCK_HEADER_SIZE;
  unsigned char* into = worker.ring.bytes + frame.decodedEnd % worker.ring.size;
  memcpy(into, static_cast<const unsigned char*>(input.src) + input.pos, held);
  int64_t at = static_cast<int64_t>(parallel.blobFileOffset + frame.fileNext);
  if (!readFully(parallel.blobFile, into + held, rest + after, at)) return nullptr;
  frame.fileNext += rest + after;
  frame.fileLeft -= rest + after;
  memcpy(worker.readBuffer, into + size, after);
  input = ZSTD_inBuffer{worker.readBuffer, after, 0};
  return into;
}

// Decodes the frame on, a block at a time into the worker's ring, until
// stream bytes past `position` are there, and the checksum after the last
// block is checked.
size_t decodeFramePiece(StreamUnpack& run, size_t capacity) {
  Worker& worker = *static_cast<Worker*>(run.context);
  FrameInput& frame = worker.frame;
  uint64_t position = run.records.position;
  while (frame.decodedEnd == position ||
         (!frame.decoded && ZSTD_nextInputType(worker.decoder) == ZSTDnit_checksum)) {
    if (frame.decoded) return 0;
    size_t need = ZSTD_nextSrcSizeToDecompress(worker.decoder);
    ZSTD_nextInputType_e type = ZSTD_nextInputType(worker.decoder);
    bool stored = type == ZSTDnit_block && frame.storedBlockNext && parallel.blobFile >= 0;
    const unsigned char* bytes =
        stored ? takeStoredBlock(worker, need) : takeFrameInput(worker, need);
    if (bytes == nullptr) return failFrame(run, position);
    if (type == ZSTDnit_blockHeader) frame.storedBlockNext = isStoredBlockHeader(bytes);
    size_t got = decodeIntoRing(worker.decoder, worker.ring, frame.decodedEnd, bytes, need);
    if (ZSTD_isError(got)) return failFrame(run, position);
    if (frame.decodedEnd + got > run.stretchEnd) return failFrame(run, position);
    frame.decodedEnd += got;
    if (parallel.releasePages) releaseConsumedPages(&frame.releasedUpTo, frame.input);
    frame.decoded = ZSTD_nextSrcSizeToDecompress(worker.decoder) == 0;
  }
  uint64_t ready = frame.decodedEnd - position;
  return ready < capacity ? static_cast<size_t>(ready) : capacity;
}

// The decoder begins the frame, whose window must fit the worker's ring.
bool beginFrameDecode(Worker& worker, const unsigned char* start, const IndexFrame& frame) {
  ZSTD_frameHeader header;
  if (ZSTD_getFrameHeader(&header, start, frame.compressedSize) != 0) return false;
  if (header.frameType != ZSTD_frame || header.frameContentSize != frame.decodedSize) return false;
  if (header.windowSize > uint64_t{1} << PAYLOAD_INDEX_WINDOW_LOG_MAX) return false;
  size_t ringSize = decodeRingSize(header.windowSize);
  if (ringSize == 0 || ringSize > parallel.ringSize) return false;
  worker.ring.size = ringSize;
  worker.run.window = worker.ring.bytes;
  worker.run.windowSize = ringSize;
  return !ZSTD_isError(ZSTD_decompressBegin(worker.decoder));
}

bool goOnWithFrame(StreamUnpack& run) {
  parkIfAsked();
  return !shouldAbandon(static_cast<Worker*>(run.context)->frame.number);
}

// The frame ends where the index says and leaves the records where the
// next frame takes them up: between two records, inside a file that runs
// on, or past the end marker.
void checkFrameEnd(StreamUnpack& run) {
  const FrameInput& frame = static_cast<Worker*>(run.context)->frame;
  const RecordDecoder& records = run.records;
  bool betweenRecords = records.part == RecordPart::Name && records.partDone == 0;
  bool insideSplitFile = records.part == RecordPart::Content && run.shared != nullptr;
  if (!frame.decoded || frame.input.pos != frame.input.size || frame.fileLeft != 0 ||
      records.position != run.stretchEnd || !(betweenRecords || insideSplitFile || run.ended)) {
    failFrame(run, records.position);
  }
}

// Sets the run where the index says the frame begins.
void startFrame(Worker& worker, const IndexFrame& frame) {
  StreamUnpack& run = worker.run;
  uint32_t number = worker.frame.number;
  const FrameSlot& slot = parallel.frames[number];
  run.manifest = manifestFrom(parallel.index, frame);
  run.stretchEnd = slot.streamStart + frame.decodedSize;
  run.endsInside =
      number + 1 < parallel.index.frameCount ? parallel.frames[number + 1].split : nullptr;
  if (frame.contentOffset == 0) {
    startStretch(run, slot.streamStart, frame.firstEntry);
    return;
  }
  // Inside a file's content: its head lies in an earlier frame.
  ManifestEntry entry = {};
  nextManifestEntry(&run.manifest, &entry);
  startStretchInContent(run, entry, frame.firstEntry, frame.contentOffset, slot.streamStart,
                        slot.split);
}

void decodeFrame(Worker& worker, uint32_t frameNumber) {
  IndexFrame frame = indexFrameAt(parallel.index, frameNumber);
  const unsigned char* start = parallel.blob + frame.compressedOffset;
  StreamUnpack& run = worker.run;
  run.top = parallel.top;
  worker.frame.number = frameNumber;
  worker.frame.decoded = false;
  worker.frame.storedBlockNext = false;
  worker.frame.decodedEnd = parallel.frames[frameNumber].streamStart;
  if (parallel.blobFile >= 0) {
    worker.frame.input = ZSTD_inBuffer{worker.readBuffer, 0, 0};
    worker.frame.fileNext = frame.compressedOffset;
    worker.frame.fileLeft = frame.compressedSize;
    worker.frame.releasedUpTo = nullptr;
  } else {
    worker.frame.input = ZSTD_inBuffer{start, frame.compressedSize, 0};
    worker.frame.fileLeft = 0;
    worker.frame.releasedUpTo = parallel.releasePages ? consumedPageFloor(start) : nullptr;
  }
  startFrame(worker, frame);
  if (!beginFrameDecode(worker, start, frame)) {
    failFrame(run, run.records.position);
  } else if (unpackStretch(run) && !shouldAbandon(frameNumber)) {
    checkFrameEnd(run);
  }
  endStretch(run);
  releaseFrameNeighbourhood(frame);
  if (run.stretchFailed) stopAfterFailure(run, frameNumber);
}

void releaseDecoding(Worker& worker) {
  ZSTD_freeDCtx(worker.decoder);
  worker.decoder = nullptr;
  if (worker.ring.mapped != 0) munmap(worker.ring.bytes, worker.ring.mapped);
  worker.ring = DecodeRing{};
  worker.run.window = nullptr;
  if (worker.readBuffer != nullptr) munmap(worker.readBuffer, FRAME_READ_SIZE);
  worker.readBuffer = nullptr;
  if (worker.run.conversion != nullptr) munmap(worker.run.conversion, UNPACK_UNIT_SIZE);
  worker.run.conversion = nullptr;
}

void* runWorker(void* argument) {
  Worker& worker = *static_cast<Worker*>(argument);
  for (;;) {
    uint32_t turn = __atomic_fetch_add(&parallel.nextTurn, 1, __ATOMIC_SEQ_CST);
    if (turn >= parallel.index.frameCount) break;
    uint32_t frameNumber = parallel.frames[turn].scheduled;
    // An earlier frame may still come in a later turn.
    if (shouldAbandon(frameNumber)) continue;
    decodeFrame(worker, frameNumber);
  }
  // The decoder stays for the main thread to give back once no worker runs:
  // memory given back while other threads of the process run stops each of
  // their processors to forget the pages.
  releaseStreamUnpack(worker.run);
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
  StreamUnpack& run = worker.run;
  prepareStreamUnpack(run);
  size_t ringMapping = decodeRingMapping(parallel.ringSize);
  unsigned char* ring = static_cast<unsigned char*>(mapLargeMemory(ringMapping));
  if (ring != nullptr) worker.ring = DecodeRing{ring, parallel.ringSize, ringMapping};
  run.window = nullptr;
  run.conversion = static_cast<unsigned char*>(mapMemory(UNPACK_UNIT_SIZE));
  worker.readBuffer = static_cast<unsigned char*>(mapMemory(FRAME_READ_SIZE));
  run.source = decodeFramePiece;
  run.goOn = goOnWithFrame;
  run.context = &worker;
  run.sequential = false;
  run.followManifest = true;
  run.manifestBinds = true;
  ZSTD_customMem memory = {decoderAllocate, decoderFree, nullptr};
  worker.decoder = ZSTD_createDCtx_advanced(memory);
  return ring != nullptr && run.conversion != nullptr && worker.readBuffer != nullptr &&
         worker.decoder != nullptr;
}

void releaseFrames() {
  if (parallel.frames != nullptr) munmap(parallel.frames, parallel.framesMapping);
  parallel.frames = nullptr;
}

void releaseDecoders() {
  for (int i = 0; i < parallel.workerCount; ++i) releaseDecoding(parallel.workers[i]);
}

void releaseEverything() {
  releaseDecoders();
  releaseFrames();
}

// Where each frame starts in the stream, and the file each one starts
// inside of, made once here so that no worker depends on another's open.
// Each frame that writes a part of such a file counts: the one that holds
// its head and every one that starts inside it.
void makeSplitFiles() {
  uint64_t streamStart = 0;
  SplitFile* previous = nullptr;
  uint32_t previousEntry = NO_FRAME;
  for (uint32_t i = 0; i < parallel.index.frameCount; ++i) {
    IndexFrame frame = indexFrameAt(parallel.index, i);
    FrameSlot& slot = parallel.frames[i];
    slot.streamStart = streamStart;
    slot.split = nullptr;
    streamStart += frame.decodedSize;
    if (frame.contentOffset == 0) continue;
    if (frame.firstEntry == previousEntry) {
      slot.split = previous;
      ++previous->partsLeft;
      continue;
    }
    ManifestCursor cursor = manifestFrom(parallel.index, frame);
    ManifestEntry entry = {};
    nextManifestEntry(&cursor, &entry);
    char name[ENTRY_NAME_SIZE];
    copyEntryName(entry, name);
    slot.file.descriptor = -1;
    slot.file.error = 0;
    slot.file.partsLeft = 2;
    const char* leaf = nullptr;
    int directory = openEntryParentAt(parallel.top, name, &leaf);
    // A failure here is reported by the worker that meets the file first.
    if (directory >= 0) slot.file.descriptor = createFileAt(directory, leaf);
    if (slot.file.descriptor < 0) slot.file.error = errno;
    if (directory >= 0) close(directory);
    slot.split = &slot.file;
    previous = slot.split;
    previousEntry = frame.firstEntry;
  }
}

// What a frame costs a worker, in the time it takes to write one decoded
// byte, as far as the index tells: measured on frames of level 19, a byte
// decoded from entropy-coded input costs some 14 more (a stored block's
// next to nothing), and making a file as much as writing 64 KiB. A frame
// that barely shrank is taken for stored blocks, one that shrank well for
// coded throughout.
uint64_t estimatedFrameCost(uint32_t frameNumber) {
  constexpr uint64_t CODED_BYTE_COST = 14;
  constexpr uint64_t MADE_FILE_COST = 64 << 10;
  IndexFrame frame = indexFrameAt(parallel.index, frameNumber);
  uint32_t nextEntry = frameNumber + 1 < parallel.index.frameCount
                           ? indexFrameAt(parallel.index, frameNumber + 1).firstEntry
                           : parallel.index.entryCount;
  uint64_t saved =
      frame.decodedSize > frame.compressedSize ? frame.decodedSize - frame.compressedSize : 0;
  uint64_t coded = frame.compressedSize < 2 * saved ? frame.compressedSize : 2 * saved;
  return frame.decodedSize + CODED_BYTE_COST * coded +
         MADE_FILE_COST * (nextEntry - frame.firstEntry);
}

void swapTurns(uint32_t a, uint32_t b) {
  FrameSlot& first = parallel.frames[a];
  FrameSlot& second = parallel.frames[b];
  uint32_t frame = first.scheduled;
  uint64_t cost = first.scheduledCost;
  first.scheduled = second.scheduled;
  first.scheduledCost = second.scheduledCost;
  second.scheduled = frame;
  second.scheduledCost = cost;
}

uint64_t turnCost(uint32_t turn) {
  return parallel.frames[turn].scheduledCost;
}

// Moves the turn at root down the heap of the turns before end, which keeps
// the cheapest frame on top.
void siftDown(uint32_t root, uint32_t end) {
  for (;;) {
    uint32_t child = 2 * root + 1;
    if (child >= end) return;
    if (child + 1 < end && turnCost(child + 1) < turnCost(child)) ++child;
    if (turnCost(root) <= turnCost(child)) return;
    swapTurns(root, child);
    root = child;
  }
}

// The costliest frames go first, so that no worker is left alone at the end
// with a large one while the others have nothing.
void scheduleCostliestFirst() {
  uint32_t count = parallel.index.frameCount;
  for (uint32_t i = 0; i < count; ++i) {
    parallel.frames[i].scheduled = i;
    parallel.frames[i].scheduledCost = estimatedFrameCost(i);
  }
  // A heap sort that moves the cheapest to the back.
  for (uint32_t root = count / 2; root-- > 0;) siftDown(root, count);
  for (uint32_t end = count; end-- > 1;) {
    swapTurns(0, end);
    siftDown(0, end);
  }
}

// A split file whose parts were not all written is only closed.
void closeUnfinishedSplitFiles() {
  for (uint32_t i = 0; i < parallel.index.frameCount; ++i) {
    SplitFile* file = parallel.frames[i].split;
    if (file != &parallel.frames[i].file || file->descriptor < 0) continue;
    close(file->descriptor);
    file->descriptor = -1;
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
  // A request that came after the last look, while the last worker ended,
  // is acted on as the sequential path acts on one at the stream's end.
  actOnPendingRequests();
}

const UnpackFailure* firstFailure() {
  const UnpackFailure* first = nullptr;
  for (int i = 0; i < parallel.workerCount; ++i) {
    const UnpackFailure& failure = parallel.workers[i].run.failure;
    if (failure.kind == FailureKind::None) continue;
    if (first == nullptr || failureComesFirst(failure, *first)) first = &failure;
  }
  return first;
}

// Only the linked blob is in the launcher's file.
void openBlobFile() {
  parallel.blobFile = parallel.releasePages ? openPayloadBlobFile(&parallel.blobFileOffset) : -1;
}

void closeBlobFile() {
  if (parallel.blobFile >= 0) close(parallel.blobFile);
  parallel.blobFile = -1;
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

// Short of descriptors, the workers fail where the sequential path, which
// holds fewer, would not: the run then is the sequential path's.
bool isDescriptorShortage(const UnpackFailure& failure) {
  return (failure.kind == FailureKind::CannotWrite || failure.kind == FailureKind::UnpackFailed) &&
         (failure.errorNumber == EMFILE || failure.errorNumber == ENFILE);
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
  if (!copyEntryName(first, name)) abortRun();
  nameProgram(launcherState.targetDirectory, name);
}

}  // namespace

namespace {

// The ring that the frame with the largest window needs (no larger than a
// frame that is smaller than its window); a frame whose header cannot be
// read, or whose window is over the limit, fails in its worker.
size_t largestRingSize(const PayloadIndex& index) {
  size_t largest = 0;
  for (uint32_t i = 0; i < index.frameCount; ++i) {
    IndexFrame frame = indexFrameAt(index, i);
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, parallel.blob + frame.compressedOffset,
                            frame.compressedSize) != 0 ||
        header.windowSize > uint64_t{1} << PAYLOAD_INDEX_WINDOW_LOG_MAX) {
      continue;
    }
    size_t size = decodeRingSize(header.windowSize);
    if (size > largest) largest = size;
  }
  return largest;
}

// What a worker holds: its decoder, its ring, its read buffer and, when
// there is code to turn back, the window where that is done (mapped always,
// touched only then).
uint64_t workerMemory(size_t ringSize) {
  uint64_t conversion = codeFilterConverts() ? UNPACK_UNIT_SIZE : 0;
  return ZSTD_estimateDCtxSize() + decodeRingMapping(ringSize) + FRAME_READ_SIZE + conversion;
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
  parallel.blobFile = -1;
  parallel.workerCount = 0;
  // Checked on one processor as well, so that a damaged index ends every
  // run the same way.
  IndexStatus status = readPayloadIndex(
      blob, blobSize,
      [blob, blobSize](ManifestCursor* cursor) {
        return payloadManifestOver(blob, blobSize, cursor);
      },
      &parallel.index);
  if (status == IndexStatus::Damaged) dieUndecodable();
  if (status != IndexStatus::Valid) return false;
  if ((parallel.index.flags & PAYLOAD_INDEX_ORDER_FREE) == 0) return false;
  if (parallel.index.frameCount < 2 || parallel.index.entryCount == 0) return false;
  parallel.ringSize = largestRingSize(parallel.index);
  if (parallel.ringSize == 0) return false;
  int workers = workerBudget(parallel.index.frameCount, workerMemory(parallel.ringSize));
  if (workers < 2) return false;
  if (!everyNameWritesTheSameWay(parallel.index)) return false;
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
  parallel.nextTurn = 0;
  parallel.stopAfterFrame = NO_FRAME;

  if (!ensureTargetDirectory()) dieCannotWrite();
  parallel.top = launcherState.targetFd;
  ignoreFileSizeSignal();
  makeSplitFiles();
  scheduleCostliestFirst();
  openBlobFile();
  int started = startWorkers();
  if (started == 0) {
    closeBlobFile();
    closeUnfinishedSplitFiles();
    close(parallel.donePipe[0]);
    close(parallel.donePipe[1]);
    restoreFileSizeSignal();
    unpackSequentially();
    return;
  }
  noteUnpackThreads(started);
  waitForWorkers();
  releaseDecoders();
  closeBlobFile();
  releaseDecodedPayload();
  close(parallel.donePipe[0]);
  close(parallel.donePipe[1]);
  closeUnfinishedSplitFiles();
  const UnpackFailure* failure = firstFailure();
  if (failure != nullptr && isDescriptorShortage(*failure)) {
    restoreFileSizeSignal();
    unpackSequentially();
    return;
  }
  if (failure != nullptr) {
    UnpackFailure first = *failure;
    releaseEverything();
    reportUnpackFailure(first);
  }
  releaseEverything();
  restoreFileSizeSignal();
  armParallelRemoval(parallel.index.manifest, started);
}
