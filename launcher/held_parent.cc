/*
 * Keeps one parent directory open between entries, so that neighbours need no new path walk.
 */
#include "launcher/held_parent.h"

#include <string.h>
#include <unistd.h>

#include "common/pinned_directory.h"

int heldParentOf(HeldParent& held, int top, const char* name, const char** leaf, bool make) {
  const char* slash = strrchr(name, '/');
  size_t length = slash == nullptr ? 0 : static_cast<size_t>(slash - name);
  // "a/b/c" and "a/b/d" share the held "a/b". Only the name is compared, so a holder must be used
  // with one top until it is released.
  if (held.directory >= 0 && strlen(held.name) == length && memcmp(held.name, name, length) == 0) {
    *leaf = slash == nullptr ? name : slash + 1;
    return held.directory;
  }
  releaseHeldParent(held);
  held.directory =
      make ? openEntryParentAt(top, name, leaf) : openExistingEntryParentAt(top, name, leaf);
  if (held.directory < 0) return -1;
  // Stored only after a successful open; a failure leaves directory at -1, which matches nothing.
  memcpy(held.name, name, length);
  held.name[length] = '\0';
  return held.directory;
}

void releaseHeldParent(HeldParent& held) {
  if (held.directory >= 0) close(held.directory);
  held.directory = -1;
}
