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
#include "common/run_end.h"
#include "format/payload_format.h"
#include "launcher/kept_times.h"
#include "payload/stream_reader.h"
#include "supervise/signals.h"

namespace {

// Pending termination requests are acted on every this many chunks of a
// large file, so a request is handled within a few milliseconds.
constexpr int CHUNKS_BETWEEN_SIGNAL_CHECKS = 8;

bool ensureDirectory(const char* path);
void createParentDirectories(const char* path);

bool isRememberedDirectory(const char* path) {
  for (int i = 0; i < launcherState.createdDirectoryCount; ++i) {
    if (strcmp(launcherState.createdDirectories[i], path) == 0) return true;
  }
  return false;
}

void rememberDirectory(const char* path) {
  if (launcherState.createdDirectoryCount >= CREATED_DIRECTORY_SLOTS) return;
  // Without a copy the slot stays free and the directory is looked up again.
  char* copy = strdup(path);
  if (copy == nullptr) return;
  launcherState.createdDirectories[launcherState.createdDirectoryCount++] = copy;
}

// The directory the template names sits in a world-writable place: only a
// directory this run made, or a private one of the real user, may receive
// the program that is then run.
bool acceptTargetDirectory(const char* path) {
  // A request that came while nothing existed yet (the first decode, say)
  // must find nothing to remove, not the directory about to be made.
  acceptTerminationSignals();
  if (mkdir(path, 0700) == 0) {
    launcherState.targetDirectoryOwned = true;
    return true;
  }
  if (errno != EEXIST) return false;
  struct stat status;
  if (lstat(path, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != getuid() ||
      (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    dieCannotWrite();
  }
  launcherState.targetDirectoryOwned = true;
  return true;
}

char* lastSlashAfterFirstByte(char* path) {
  for (size_t i = strlen(path); i > 1; --i) {
    if (path[i - 1] == '/') return &path[i - 1];
  }
  return nullptr;
}

bool isBelowTargetDirectory(const char* path) {
  size_t length = strlen(launcherState.targetDirectory);
  return strncmp(path, launcherState.targetDirectory, length) == 0 && path[length] == '/';
}

// Makes the target directory (and what lies above it) ready, then every
// directory below it from the top down, each checked without following a
// link. A directory that cannot be had there stops the entry at once.
void ensureDirectoriesBelowTarget(char* directory) {
  if (isRememberedDirectory(directory)) return;
  const char* target = launcherState.targetDirectory;
  if (!ensureDirectory(target)) {
    createParentDirectories(target);
    ensureDirectory(target);
  }
  for (char* cursor = directory + strlen(target) + 1;; ++cursor) {
    if (*cursor != '/' && *cursor != '\0') continue;
    char saved = *cursor;
    *cursor = '\0';
    bool ready = ensureDirectory(directory);
    *cursor = saved;
    if (!ready) dieCannotWrite();
    if (saved == '\0') return;
  }
}

// Opens in the manner of "wb", but never through a link standing at path.
int openEntryFile(const char* path) {
  return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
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

bool ensureDirectory(const char* path) {
  if (isRememberedDirectory(path)) return true;
  if (strcmp(path, launcherState.targetDirectory) == 0) {
    if (!acceptTargetDirectory(path)) return false;
  } else if (isBelowTargetDirectory(path)) {
    // Inside the tree only a real directory will do: a link there (one the
    // payload wrote itself) must not carry later entries out of the tree.
    struct stat status;
    if (lstat(path, &status) == 0) {
      if (!S_ISDIR(status.st_mode)) return false;
    } else if (mkdir(path, 0700) != 0) {
      return false;
    }
  } else if (access(path, F_OK) != 0 && mkdir(path, 0700) != 0) {
    return false;
  }
  rememberDirectory(path);
  return true;
}

void createParentDirectories(const char* path) {
  char parent[PATH_BUFFER_SIZE];
  copyBounded(parent, path, sizeof parent);
  char* slash = lastSlashAfterFirstByte(parent);
  if (slash == nullptr) return;
  *slash = '\0';
  if (isBelowTargetDirectory(parent)) {
    ensureDirectoriesBelowTarget(parent);
    return;
  }
  if (ensureDirectory(parent)) return;
  createParentDirectories(parent);
  ensureDirectory(parent);
}

void readEntryString() {
  char* name = launcherState.entryName;
  for (size_t i = 0; i < ENTRY_NAME_SIZE; ++i) {
    unsigned char byte;
    readStreamByte(&byte);
    name[i] = static_cast<char>(byte);
    if (byte == 0) return;
  }
  dieWithMessage("Error, couldn't decode attached data.");
}

void composeEntryPath() {
  char* path = launcherState.entryPath;
  copyBounded(path, launcherState.targetDirectory, PATH_BUFFER_SIZE);
  size_t directoryLength = strlen(path);
  if (directoryLength >= PATH_BUFFER_SIZE - 1) abortRun();
  appendBounded(path, "/", PATH_BUFFER_SIZE);
  appendBounded(path, launcherState.entryName, PATH_BUFFER_SIZE);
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

void writeLinkEntry() {
  readEntryString();
  createParentDirectories(launcherState.entryPath);
  unlink(launcherState.entryPath);
  if (symlink(launcherState.entryName, launcherState.entryPath) != 0) dieCannotWrite();
}

void writeFileEntry(unsigned char flags) {
  unsigned char sizeField[8];
  readStreamBytes(sizeField, sizeof sizeField);
  uint64_t remaining = readLittleEndian64(sizeField);
  createParentDirectories(launcherState.entryPath);
  int descriptor = openEntryFile(launcherState.entryPath);
  if (descriptor < 0) dieCannotWrite();
  int chunksSinceSignalCheck = 0;
  while (remaining > 0) {
    size_t chunk = remaining < COPY_BUFFER_SIZE ? static_cast<size_t>(remaining) : COPY_BUFFER_SIZE;
    readStreamBytes(launcherState.copyBuffer, chunk);
    writeChunk(descriptor, launcherState.copyBuffer, chunk);
    remaining -= chunk;
    if (++chunksSinceSignalCheck == CHUNKS_BETWEEN_SIGNAL_CHECKS) {
      chunksSinceSignalCheck = 0;
      acceptTerminationSignals();
    }
  }
  if ((flags & ENTRY_FLAG_EXECUTABLE) != 0) markExecutable(descriptor);
  restoreKeptTime(descriptor);
  if (close(descriptor) != 0) dieUnpackFailed();
}

}  // namespace

void unpackEntries() {
  beginKeptTimes();
  for (;;) {
    acceptTerminationSignals();
    readEntryString();
    if (launcherState.entryName[0] == '\0') return;
    noteEntryRecord(launcherState.entryName);
    if (entryNameLeavesDirectory(launcherState.entryName, strlen(launcherState.entryName))) {
      dieWithMessage("Error, couldn't decode attached data.");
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
      writeFileEntry(flags);
    }
  }
}

void resetEntryExtraction() {
  for (int i = 0; i < launcherState.createdDirectoryCount; ++i) {
    free(launcherState.createdDirectories[i]);
    launcherState.createdDirectories[i] = nullptr;
  }
  launcherState.createdDirectoryCount = 0;
  launcherState.programPath[0] = '\0';
  launcherState.targetDirectoryOwned = false;
}
