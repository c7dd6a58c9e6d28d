#include "launcher/entry_extraction.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/bounded_string.h"
#include "common/diagnostics.h"
#include "common/launcher_state.h"
#include "common/pinned_directory.h"
#include "common/run_end.h"
#include "format/payload_format.h"
#include "launcher/interpreter_fill.h"
#include "launcher/kept_times.h"
#include "launcher/run_tree.h"
#include "launcher/target_directory.h"
#include "payload/stream_reader.h"
#include "supervise/signals.h"

namespace {

// Pending termination requests are acted on every this many chunks of a
// large file, so a request is handled within a few milliseconds.
constexpr int CHUNKS_BETWEEN_SIGNAL_CHECKS = 8;

// The entry's name below the target, as composed into entryPath; it stays
// there when a link's target replaces the name in entryName.
const char* relativeEntryName() {
  return launcherState.entryPath + strlen(launcherState.targetDirectory) + 1;
}

// The directory that is to hold the entry, opened below the held target
// directory, never through a link; the missing ones are made on the way.
int openEntryParent(const char** leaf) {
  if (!ensureTargetDirectory()) dieCannotWrite();
  int parent = openEntryParentAt(launcherState.targetFd, relativeEntryName(), leaf);
  if (parent < 0) dieCannotWrite();
  return parent;
}

// A write may take only part of a chunk; the rest goes out in further writes
// until one fails.
void writeChunk(int descriptor, const unsigned char* bytes, size_t size) {
  while (size > 0) {
    ssize_t written = write(descriptor, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written == 0) errno = EIO;
    if (written <= 0) dieUnpackFailed();
    bytes += written;
    size -= static_cast<size_t>(written);
  }
}

void readEntryString() {
  char* name = launcherState.entryName;
  for (size_t i = 0; i < ENTRY_NAME_SIZE; ++i) {
    unsigned char byte;
    readStreamByte(&byte);
    name[i] = static_cast<char>(byte);
    if (byte == 0) return;
  }
  dieUndecodable();
}

void composeEntryPath() {
  char* path = launcherState.entryPath;
  copyBounded(path, launcherState.targetDirectory, PATH_BUFFER_SIZE);
  size_t directoryLength = strlen(path);
  if (directoryLength >= PATH_BUFFER_SIZE - 1) abortRun();
  appendBounded(path, "/", PATH_BUFFER_SIZE);
  appendBounded(path, launcherState.entryName, PATH_BUFFER_SIZE);
}

void writeLinkEntry() {
  readEntryString();
  const char* leaf = nullptr;
  int parent = openEntryParent(&leaf);
  int result = placeLinkAt(parent, leaf, launcherState.entryName);
  close(parent);
  if (result != 0) dieCannotWrite();
}

void writeFileEntry(unsigned char flags, uint32_t entryIndex) {
  unsigned char sizeField[8];
  readStreamBytes(sizeField, sizeof sizeField);
  uint64_t remaining = loadLittleEndian64(sizeField);
  const char* leaf = nullptr;
  int parent = openEntryParent(&leaf);
  int descriptor = createFileAt(parent, leaf);
  close(parent);
  if (descriptor < 0) dieCannotWrite();
  int chunksSinceSignalCheck = 0;
  while (remaining > 0) {
    size_t chunk = remaining < COPY_BUFFER_SIZE ? static_cast<size_t>(remaining) : COPY_BUFFER_SIZE;
    readStreamBytes(launcherState.copyBuffer, chunk);
    writeChunk(descriptor, launcherState.copyBuffer, chunk);
    remaining -= chunk;
    if (++chunksSinceSignalCheck == CHUNKS_BETWEEN_SIGNAL_CHECKS) {
      chunksSinceSignalCheck = 0;
      actOnPendingRequests();
    }
  }
  if (!fillInterpreterField(descriptor, entryIndex)) dieUnpackFailed();
  if ((flags & ENTRY_FLAG_EXECUTABLE) != 0) markExecutable(descriptor);
  restoreKeptTime(descriptor);
  if (close(descriptor) != 0) dieUnpackFailed();
}

}  // namespace

void markExecutable(int descriptor) {
  struct stat status;
  if (fstat(descriptor, &status) != 0) {
    // The current mode is unknown: leave the file as it is rather than guess.
    reportOsError("fstat", errno);
    return;
  }
  if (fchmod(descriptor, executableEntryMode(status.st_mode)) != 0) reportOsError("fchmod", errno);
}

void unpackEntries() {
  beginKeptTimes();
  // An entry over the file size limit then fails as a write (EFBIG), and the
  // run ends the ordinary way, removing the tree.
  ignoreFileSizeSignal();
  for (uint32_t entryIndex = 0;; ++entryIndex) {
    actOnPendingRequests();
    readEntryString();
    if (launcherState.entryName[0] == '\0') {
      restoreFileSizeSignal();
      return;
    }
    noteEntryRecord(launcherState.entryName);
    if (entryNameLeavesDirectory(launcherState.entryName, strlen(launcherState.entryName))) {
      dieUndecodable();
    }
    composeEntryPath();
    if (launcherState.programPath[0] == '\0') {
      copyBounded(launcherState.programPath, launcherState.entryPath, PATH_BUFFER_SIZE);
    }
    unsigned char flags;
    readStreamByte(&flags);
    if ((flags & ENTRY_FLAG_SYMLINK) != 0) {
      writeLinkEntry();
    } else {
      writeFileEntry(flags, entryIndex);
    }
  }
}

void nameProgram(const char* directory, const char* name) {
  copyBounded(launcherState.programPath, directory, PATH_BUFFER_SIZE);
  appendBounded(launcherState.programPath, "/", PATH_BUFFER_SIZE);
  appendBounded(launcherState.programPath, name, PATH_BUFFER_SIZE);
}

void resetEntryExtraction() {
  forgetTargetDirectory();
  launcherState.programPath[0] = '\0';
}
