/* A dynamic executable whose interpreter field was reserved at link time
 * (a path of 4095 bytes that names nothing): it starts only once the field
 * names a real loader, and prints what the field says. */
#include <elf.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(void) {
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  Elf64_Ehdr header;
  if (fd < 0 || pread(fd, &header, sizeof header, 0) != (ssize_t)sizeof header) return 91;
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    off_t at = (off_t)header.e_phoff + (off_t)i * header.e_phentsize;
    if (pread(fd, &segment, sizeof segment, at) != (ssize_t)sizeof segment) return 92;
    if (segment.p_type != PT_INTERP) continue;
    char field[4096];
    if (segment.p_filesz > sizeof field) return 93;
    if (pread(fd, field, segment.p_filesz, (off_t)segment.p_offset) != (ssize_t)segment.p_filesz) {
      return 94;
    }
    field[sizeof field - 1] = '\0';
    printf("interpreter %s\n", field);
    printf("library path %s\n", getenv("LD_LIBRARY_PATH") ? "set" : "unset");
    return 0;
  }
  return 95;
}
