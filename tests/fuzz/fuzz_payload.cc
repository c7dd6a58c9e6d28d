// Feeds arbitrary bytes to the payload reader and the entry writer, both as
// the content of a frame and as a whole blob, unpacking into a scratch
// directory; a blob with an index that orders nothing goes to the worker
// threads, so indexes and manifests that lie are met there. Checks that a run ends (normally or
// through a fatal exit that the hook catches), leaves nothing but its own target directory, and
// never writes beside it.
#include <dirent.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "common/launcher_state.h"
#include "common/run_end.h"
#include "format/payload_format.h"
#include "launcher/code_filter.h"
#include "launcher/entry_extraction.h"
#include "launcher/interpreter_fill.h"
#include "launcher/parallel_unpack.h"
#include "launcher/target_directory.h"
#include "naming/path_spec.h"
#include "payload/stream_reader.h"
#include "supervise/remove_tree.h"

namespace {

jmp_buf runEnded;

void catchRunEnd(int) {
  longjmp(runEnded, 1);
}

std::string makeSandbox() {
  // A frame of run-length blocks can declare gigabytes in a few bytes: cap
  // what one file may grow to, so that such a run ends in a failed write.
  struct rlimit limit = {1 << 22, 1 << 22};
  setrlimit(RLIMIT_FSIZE, &limit);
  signal(SIGXFSZ, SIG_IGN);
  char pattern[] = "/tmp/zolvar-fuzz-XXXXXX";
  if (mkdtemp(pattern) == nullptr) abort();
  std::string sandbox = pattern;
  std::string sentinel = sandbox + "/outside";
  mkdir(sentinel.c_str(), 0700);
  return sandbox;
}

// Kept in plain storage: the exit handler runs after static strings are gone.
char sandboxPath[64];

void removeSandbox() {
  removeTree(sandboxPath);
}

const std::string& sandbox() {
  static const std::string path = [] {
    std::string made = makeSandbox();
    snprintf(sandboxPath, sizeof sandboxPath, "%s", made.c_str());
    atexit(removeSandbox);
    return made;
  }();
  return path;
}

std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  DIR* stream = opendir(directory.c_str());
  if (stream == nullptr) return names;
  while (dirent* entry = readdir(stream)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names.push_back(entry->d_name);
    }
  }
  closedir(stream);
  return names;
}

// As the launcher names its directory; the path holds no template names.
void resetState(const std::string& target) {
  resetEntryExtraction();
  if (!expandPathSpec(launcherState.targetDirectory, target.c_str(), PATH_BUFFER_SIZE)) abort();
  trustTargetPath();
}

std::vector<unsigned char> blobAroundStream(const uint8_t* data, size_t size) {
  std::vector<unsigned char> blob(3 + ZSTD_compressBound(size) + 8);
  memcpy(blob.data(), PAYLOAD_MAGIC, 3);
  size_t frame = ZSTD_compress(blob.data() + 3, blob.size() - 11, data, size, 1);
  if (ZSTD_isError(frame)) abort();
  storeLittleEndian64(blob.data() + 3 + frame, 3 + frame);
  blob.resize(3 + frame + 8);
  return blob;
}

std::vector<int> openDescriptors() {
  std::vector<int> descriptors;
  DIR* stream = opendir("/proc/self/fd");
  if (stream == nullptr) abort();
  while (dirent* entry = readdir(stream)) {
    int descriptor = atoi(entry->d_name);
    if (entry->d_name[0] != '.' && descriptor != dirfd(stream)) descriptors.push_back(descriptor);
  }
  closedir(stream);
  return descriptors;
}

// A run that ends through the hook jumps past the closing of the file and
// directories it had open, where a real launcher exits. Left open, they run a
// long session out of descriptors, and removeTree can no longer open the tree.
void closeDescriptorsOpenedSince(const std::vector<int>& before) {
  for (int descriptor : openDescriptors()) {
    bool wasOpen = false;
    for (int old : before) wasOpen = wasOpen || old == descriptor;
    if (!wasOpen) close(descriptor);
  }
}

void unpackBlob(const std::vector<unsigned char>& blob) {
  const std::string target = sandbox() + "/t";
  resetState(target);
  const std::vector<int> descriptorsBefore = openDescriptors();
  setRunEndHook(catchRunEnd);
  if (setjmp(runEnded) == 0) {
    prepareInterpreterFillOver(blob.data(), blob.size(), target.c_str());
    prepareCodeFilterOver(blob.data(), blob.size());
    if (chooseParallelUnpackOver(blob.data(), blob.size())) {
      unpackEntriesInParallel();
    } else {
      openPayloadReaderOver(blob.data(), blob.size());
      unpackEntries();
      closePayloadReader();
    }
  } else {
    closePayloadReader();
    closeDescriptorsOpenedSince(descriptorsBefore);
  }
  setRunEndHook(nullptr);
  removeTree(target.c_str());

  for (const std::string& name : namesIn(sandbox())) {
    if (name != "outside") {
      fprintf(stderr, "entry written beside the target directory: %s\n", name.c_str());
      abort();
    }
  }
  if (!namesIn(sandbox() + "/outside").empty()) {
    fprintf(stderr, "entry written outside the target directory\n");
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Keep a run's disk use bounded: a tiny input may declare a huge file.
  if (size < 1 || size > (1 << 16)) return 0;
  if (data[0] & 1) {
    std::vector<unsigned char> blob(data + 1, data + size);
    if (blob.size() < PAYLOAD_MAGIC_SIZE) return 0;
    unpackBlob(blob);
  } else {
    unpackBlob(blobAroundStream(data + 1, size - 1));
  }
  return 0;
}
