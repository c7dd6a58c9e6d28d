// Writing the records of a stretch of the entry stream as it is decoded: the
// one way the launcher unpacks. The sequential path runs one stretch, the
// whole stream, on the main thread; each worker thread runs one per indexed
// frame. Both decode in the same pieces and write in the same units, so a
// failure is met at the same place in the stream either way, and the first
// one there is the one reported.
//
// Decoded bytes land in the source's ring at their stream offset modulo its
// size, and are taken in pieces that never cross a multiple of
// DECODE_PIECE_SIZE. A file's content is written from there at its end and
// whenever the stream reaches a multiple of UNPACK_UNIT_SIZE (a write unit); a
// worker whose frame ends inside a file writes what it holds there, and a
// failure of that write counts where the unit would have been written.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/launcher_state.h"
#include "format/entry_metadata.h"
#include "format/record_decoder.h"
#include "launcher/code_filter.h"
#include "launcher/held_parent.h"
#include "payload/decode_ring.h"

constexpr size_t DECODE_PIECE_SIZE = 128 << 10;
constexpr size_t UNPACK_UNIT_SIZE = 4 * DECODE_PIECE_SIZE;
// A unit never wraps the ring, and stays in it until it is written.
static_assert(DECODE_RING_GRAIN % UNPACK_UNIT_SIZE == 0);

enum class FailureKind { None, Decode, CannotWrite, UnpackFailed };

// A failure and how many stream bytes the sequential path had taken when it
// met it.
struct UnpackFailure {
  FailureKind kind;
  uint64_t position;
  int errorNumber;
  char path[PATH_BUFFER_SIZE];
};

// At one position a writer's failure comes first: it writes what it holds
// before it decodes on.
bool failureComesFirst(const UnpackFailure& failure, const UnpackFailure& other);

// The message and status of the failure; never returns.
[[noreturn]] void reportUnpackFailure(const UnpackFailure& failure);

// A file whose content spans frames: made once, written by each frame's
// stretch at its offsets, finished by the stretch that writes its last part.
struct SplitFile {
  int descriptor;  // -1: it could not be made, for the reason in error
  int error;
  int partsLeft;  // atomic
};

struct StreamUnpack;

// Decodes the next 1 to `capacity` stream bytes into run.window, at their
// offset modulo run.windowSize, and returns their count; 0 once the stretch
// has no more, its failure recorded if it has one. The bytes of the unit
// being taken stay where they are, wherever the window moves.
using PieceSource = size_t (*)(StreamUnpack& run, size_t capacity);

struct StreamUnpack {
  // Set by the caller before each stretch.
  PieceSource source;
  void* context;
  // Between pieces; false abandons the stretch.
  bool (*goOn)(StreamUnpack& run);
  // The main thread over the whole stream: the target is made at the first
  // record, each record's path is composed as the messages name it, and the
  // manifest, when it has times, only lends them.
  bool sequential;
  int top;
  ManifestCursor manifest;
  bool followManifest;
  // Every record must be the manifest's next entry, with its flags and size,
  // and the stream end with it: a worker takes its frame's place from the
  // manifest, a cached start checks its directory and names its program by
  // it.
  bool manifestBinds;
  // Where the stretch ends inside a file, the shared file that holds it.
  SplitFile* endsInside;
  uint64_t stretchEnd;
  // The source's ring, set by the source.
  unsigned char* window;
  size_t windowSize;
  // UNPACK_UNIT_SIZE bytes where the content of a file with code to turn back
  // is copied, at its stream offset modulo that, and converted: the decoder
  // reads back what it put in the ring.
  unsigned char* conversion;

  // Kept from one stretch to the next of the same thread.
  UnpackFailure failure;
  HeldParent parent;

  // The stretch's own.
  bool stretchFailed;
  RecordDecoder records;
  ManifestEntry entry;
  uint32_t entryIndex;  // the current record's place in the stream
  uint32_t nextEntryIndex;
  int file;
  SplitFile* shared;
  uint64_t pendingStart;  // the stream offset of the content not written yet
  size_t pendingSize;
  uint64_t pendingOffset;
  bool converting;  // the file's content is taken in `conversion`
  bool ended;
  CodeFilterRun code;
};

// Readies a thread's run: no failure, no directory held.
void prepareStreamUnpack(StreamUnpack& run);

// The stretch starts at a record boundary `position` bytes into the stream,
// at the stream's `entryIndex`-th record.
void startStretch(StreamUnpack& run, uint64_t position, uint32_t entryIndex);

// The stretch starts `contentOffset` bytes into the content of the manifest
// entry `entry`, a file shared with the stretches before.
void startStretchInContent(StreamUnpack& run, const ManifestEntry& entry, uint32_t entryIndex,
                           uint64_t contentOffset, uint64_t position, SplitFile* file);

// Decodes and writes until the end marker, the source's end or the first
// failure (then in run.failure); false for a failure.
bool unpackStretch(StreamUnpack& run);

// After a stretch: writes what it holds of a file that runs on past it and
// closes what it opened; the shared file is finished by the last part.
void endStretch(StreamUnpack& run);

// Notes a failure that the run met `position` bytes into the stream, unless
// it has met an earlier one.
void recordUnpackFailure(StreamUnpack& run, FailureKind kind, uint64_t position, int errorNumber,
                         const char* name);

// Forgets the directory the run held open.
void releaseStreamUnpack(StreamUnpack& run);

// Adds the execute bits of ENTRY_FLAG_EXECUTABLE to the open file; a
// failure is reported ("fstat" or "fchmod") and unpacking goes on.
void markExecutable(int descriptor);
