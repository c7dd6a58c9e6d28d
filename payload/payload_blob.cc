#include "payload/payload_blob.h"

#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/diagnostics.h"
#include "format/payload_format.h"

namespace {

struct BlobPlace {
  uintptr_t address;
  uint64_t fileEnd;      // 0 until found
  uint64_t loadedEnd;    // the end of the last byte any loaded segment takes from the file
  uintptr_t fileHeader;  // where the file's first bytes are mapped, 0 if nowhere
};

// Where the blob ends in the executable's file, from the loaded segment
// that holds it; the first module reported is the executable.
int findBlobEnd(struct dl_phdr_info* module, size_t, void* data) {
  BlobPlace& place = *static_cast<BlobPlace*>(data);
  for (int i = 0; i < module->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = module->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    uintptr_t start = module->dlpi_addr + header.p_vaddr;
    if (header.p_offset == 0) place.fileHeader = start;
    if (header.p_offset + header.p_filesz > place.loadedEnd) {
      place.loadedEnd = header.p_offset + header.p_filesz;
    }
    if (place.address < start || place.address >= start + header.p_filesz) continue;
    place.fileEnd = header.p_offset + (place.address - start) + PAYLOAD_BLOB_SIZE;
  }
  return 1;
}

BlobPlace findBlobPlace() {
  BlobPlace place = {reinterpret_cast<uintptr_t>(zolvarPayloadBlob), 0, 0, 0};
  dl_iterate_phdr(findBlobEnd, &place);
  return place;
}

uint64_t blobFileEnd() {
  return findBlobPlace().fileEnd;
}

// /proc/self/exe names the dynamic loader, not the launcher, when the loader
// was started as the program (`ld-linux-x86-64.so.2 ./launcher`): the file is
// the launcher's own only when it begins with the ELF header mapped here.
bool fileIsTheLauncher(int file, const BlobPlace& place) {
  if (place.fileHeader == 0) return false;
  ElfW(Ehdr) header;
  return pread(file, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
         memcmp(&header, reinterpret_cast<const void*>(place.fileHeader), sizeof header) == 0;
}

// A system call that reads a page past the end of the file fails with
// EFAULT, where a read of the launcher's own would kill it: the blob's last
// byte goes through a pipe. Whole pages only: past a cut inside the last
// page, that page reads as zeros.
bool lastBlobPageIsInFile() {
  if (PAYLOAD_BLOB_SIZE == 0) return true;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return true;
  ssize_t written = write(ends[1], zolvarPayloadBlob + PAYLOAD_BLOB_SIZE - 1, 1);
  int error = errno;
  close(ends[0]);
  close(ends[1]);
  return written == 1 || error != EFAULT;
}

// A launcher cut short (a short download) has its payload's last pages past
// the end of its file, where a read would kill the process, and, when the
// cut is in its data, that data's last page filled with zeros. Its length is
// checked against every loaded segment before anything reads either. The
// file is opened rather than named, so that an emulator or a tool that
// stands in for /proc/self/exe gives the launcher's own; a launcher that may
// not be read (mode 0111), or one started through the dynamic loader, has
// its pages probed instead.
bool launcherIsWhole() {
  BlobPlace place = findBlobPlace();
  if (place.fileEnd == 0) return true;
  int file = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (file < 0) return lastBlobPageIsInFile();
  off_t length = lseek(file, 0, SEEK_END);
  bool own = fileIsTheLauncher(file, place);
  close(file);
  if (!own) return lastBlobPageIsInFile();
  return length < 0 || static_cast<uint64_t>(length) >= place.loadedEnd;
}

}  // namespace

void checkLauncherIsWhole() {
  static bool checked = false;
  if (checked) return;
  checked = true;
  if (!launcherIsWhole()) dieUndecodable();
}

const unsigned char* payloadBlobStart() {
  // Checked at the first look too, so that no reader can come before it.
  checkLauncherIsWhole();
  return zolvarPayloadBlob;
}

namespace {

// The executable's file is not always the one that holds the mapping (a
// launcher started through the dynamic loader named as the program): the
// blob's two ends must read back as they are mapped.
bool fileHoldsBlobAt(int file, uint64_t offset) {
  constexpr size_t EDGE = 4096;
  unsigned char edge[EDGE];
  size_t length = PAYLOAD_BLOB_SIZE < EDGE ? static_cast<size_t>(PAYLOAD_BLOB_SIZE) : EDGE;
  uint64_t tail = PAYLOAD_BLOB_SIZE - length;
  return pread(file, edge, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length) &&
         memcmp(edge, zolvarPayloadBlob, length) == 0 &&
         pread(file, edge, length, static_cast<off_t>(offset + tail)) ==
             static_cast<ssize_t>(length) &&
         memcmp(edge, zolvarPayloadBlob + tail, length) == 0;
}

}  // namespace

int openPayloadBlobFile(uint64_t* blobOffset) {
  uint64_t end = blobFileEnd();
  if (end < PAYLOAD_BLOB_SIZE) return -1;
  int file = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (file < 0) return -1;
  struct stat own;
  if (fstat(file, &own) != 0 || static_cast<uint64_t>(own.st_size) < end) {
    close(file);
    return -1;
  }
  *blobOffset = end - PAYLOAD_BLOB_SIZE;
  if (!fileHoldsBlobAt(file, *blobOffset)) {
    close(file);
    return -1;
  }
  return file;
}

const char* builtinPathSpec() {
  return zolvarBuiltinPathSpec;
}

bool childArgv0IsProgram() {
  return zolvarChildArgv0[0] != '\0';
}

void checkPayloadHeader() {
  const unsigned char* blob = payloadBlobStart();
  if (!hasPayloadMagic(blob, PAYLOAD_BLOB_SIZE)) {
    dieWithMessage("Error, couldn't find attached data header.");
  }
}
