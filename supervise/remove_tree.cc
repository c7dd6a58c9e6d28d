/*
 * Empties a directory through an open descriptor and only then removes its name, since a directory
 * must be empty to be removed. For the held target a failure becomes a message on stderr and the
 * caller gets no result. The variant that takes a path prints nothing and returns -1.
 */
#include "supervise/remove_tree.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "common/bounded_string.h"
#include "common/launcher_state.h"
#include "common/message_text.h"
#include "common/pinned_directory.h"

namespace {

void reportLeftBehind(const char* path, const char* reason) {
  char line[MESSAGE_SIZE] = "Error, couldn't remove '";
  const char* parts[] = {path, "': ", reason};
  for (const char* part : parts) appendCut(line, sizeof line, part);
  writeLine(STDERR_FILENO, line);
}

}  // namespace

void removeHeldTargetTree() {
  char where[PATH_BUFFER_SIZE];
  copyBounded(where, launcherState.targetDirectory, sizeof where);
  int target = launcherState.targetFd;
  if (removeContentsAt(target, where, sizeof where) != 0) {
    reportLeftBehind(where, strerror(errno));
    return;
  }
  // A name that is already gone (ENOENT) counts as removed, since the contents went before it.
  if (removeDirectoryIfSame(launcherState.targetParentFd, launcherState.targetRemainder, target) ==
          0 ||
      errno == ENOENT) {
    return;
  }
  reportLeftBehind(where, errno == ESTALE ? "it was moved or replaced" : strerror(errno));
}

int removeTree(const char* path) {
  int directory = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory < 0) return -1;
  char where[PATH_BUFFER_SIZE] = "";
  int result = removeContentsAt(directory, where, sizeof where);
  close(directory);
  if (result != 0 || rmdir(path) != 0) return -1;
  return 0;
}
