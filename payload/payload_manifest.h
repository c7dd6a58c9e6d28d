// The payload's manifest (format/entry_metadata.h) for the launcher's
// readers: a stored one is read in place, a compressed one decoded on first
// use into memory mapped for its declared length and kept for the run.
// A plain start that needs none of it (no index, no kept times, no cache)
// never decodes it.
#pragma once

#include <stdint.h>

#include "format/entry_metadata.h"

// The manifest's header, nothing decoded: false when the payload has none.
// A manifest of another version or with lengths that contradict each other
// prints "Error, couldn't decode attached data." and ends the run.
bool payloadManifestFrame(const unsigned char* blob, uint64_t blobSize, ManifestFrame* frame);

// A cursor on the manifest's first entry, decoding it if need be: false
// when the payload has none. A manifest that does not decode to exactly its
// declared length ends the run the same way.
bool payloadManifestOver(const unsigned char* blob, uint64_t blobSize, ManifestCursor* cursor);

// The same for the launcher's own payload.
bool payloadManifest(ManifestCursor* cursor);

// The decoded bytes of the launcher's own compressed manifest, decoding it
// if need be, for a copy beside a cache directory: false when the manifest
// is stored or there is none.
bool decodedPayloadManifest(const unsigned char** bytes, size_t* length);

// Takes the decoded manifest from such a copy, open at descriptor, instead
// of decoding it: only a regular file of exactly the declared length whose
// checksum is the one the manifest's frame ends with. False, with nothing
// taken, for any other (the manifest is then decoded when first read).
bool takeManifestCopy(int descriptor);

// Drops a manifest taken from a copy, so that what reads it next decodes
// the payload's own.
void forgetManifestCopy();

// Unmaps a decoded manifest, so that the next call decodes again (a run
// over another blob, a fuzz driver's).
void forgetPayloadManifest();
