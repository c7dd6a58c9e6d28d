// Whether a published cache directory still holds every entry of the
// payload's manifest with its kind and size, every directory the names imply
// a real directory (a link or a file in its place is damage). No content is
// read: one fstatat per entry and one per directory, spread over a few
// threads when the manifest is long enough to pay for starting them.
#pragma once

#include <stddef.h>

#include "format/entry_metadata.h"

// A manifest name that would leave the directory makes the payload
// undecodable, as in the stream; buffer holds ENTRY_NAME_SIZE bytes.
void copyManifestName(const ManifestEntry& entry, char* buffer);

// The payload's manifest, or the end of the run with the decode message.
ManifestCursor openManifest();

// Starts the helpers of the check of a published directory before the
// directory is found and locked, so that they are running when it is: they
// wait for holdsEveryEntry, the next check, to give it to them.
void startWholeCheckEarly();

// Lets helpers started early end without a directory to check: no check
// follows (none is published, or a prune took it away).
void abandonEarlyCheck();

// True when every manifest entry and the cache marker (of markerSize bytes)
// are in place under the directory open at descriptor. Helper threads of a
// check that found the directory whole may still be ending, so the
// directory stays open for the run; after a false answer none is left.
bool holdsEveryEntry(int directory, size_t markerSize);
