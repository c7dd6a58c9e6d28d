// The directory of the last entry a thread wrote or removed, kept open for
// the next entry in the same one: most neighbours in a stream share it. No
// record removes a directory while the tree is written, so a held one stays
// the one its name leads to.
#pragma once

#include "format/payload_format.h"

struct HeldParent {
  int directory;  // -1: none
  char name[ENTRY_NAME_SIZE];
};

inline void initHeldParent(HeldParent& held) {
  held.directory = -1;
  held.name[0] = '\0';
}

// The directory below `top` that is to hold the entry `name` (*leaf points
// at its last component), from the held one when it is the same; the
// missing ones are made on the way when `make` is set. -1 with errno.
int heldParentOf(HeldParent& held, int top, const char* name, const char** leaf, bool make);

// Closes the held directory.
void releaseHeldParent(HeldParent& held);
