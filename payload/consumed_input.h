// Gives the pages of the linked payload that the decoder has consumed back to
// the system, so that a large payload does not stay resident while it unpacks.
// Only for the read-only file mapping of the executable: dropped pages there
// read back from the file, whereas anonymous memory would read back as zeros.
#pragma once

#include <zstd.h>

void beginReleasingConsumedInput(const ZSTD_inBuffer& input);

// Releases whole pages below the decoder's position, in steps of at least 512 KiB.
void releaseConsumedInput(const ZSTD_inBuffer& input);

// The same for a reader of its own (a worker thread's frame): pages from
// *releasedUpTo to the input's position, moving *releasedUpTo on; with
// everything, whatever is consumed, as at the end of a frame.
void releaseConsumedPages(const unsigned char** releasedUpTo, const ZSTD_inBuffer& input,
                          bool everything = false);

// The page that holds address: where a reader starting there begins releasing.
const unsigned char* consumedPageFloor(const unsigned char* address);

// Releases nothing more until the next beginReleasingConsumedInput.
void endReleasingConsumedInput();
