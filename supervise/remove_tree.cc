#include "supervise/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/diagnostics.h"

namespace {

// Never follows a link standing where a directory was: a link planted at the
// target path must not get the directory it points to emptied.
DIR* openDirectoryNoFollow(const char* path) {
  int descriptor = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return nullptr;
  DIR* directory = fdopendir(descriptor);
  if (directory == nullptr) close(descriptor);
  return directory;
}

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

char* joinEntryPath(const char* directory, const char* name) {
  size_t size = strlen(directory) + strlen(name) + 2;
  char* path = static_cast<char*>(malloc(size));
  if (path == nullptr) dieWithMessage("Error, couldn't allocate memory.");
  snprintf(path, size, "%s/%s", directory, name);
  return path;
}

}  // namespace

int removeTree(const char* path) {
  DIR* directory = openDirectoryNoFollow(path);
  if (directory == nullptr) return -1;
  while (struct dirent* entry = readdir(directory)) {
    if (isDotOrDotDot(entry->d_name)) continue;
    char* entryPath = joinEntryPath(path, entry->d_name);
    struct stat status;
    if (lstat(entryPath, &status) != 0) {
      free(entryPath);
      closedir(directory);
      return -1;
    }
    int result = S_ISDIR(status.st_mode) ? removeTree(entryPath) : unlink(entryPath);
    free(entryPath);
    if (result != 0) {
      closedir(directory);
      return -1;
    }
  }
  closedir(directory);
  rmdir(path);
  return 0;
}
