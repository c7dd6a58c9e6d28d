#include "payload/stream_reader.h"

#include <stdlib.h>
#include <string.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "common/diagnostics.h"
#include "format/payload_format.h"
#include "payload/consumed_input.h"
#include "payload/payload_blob.h"

namespace {

struct PayloadReader {
  ZSTD_outBuffer window;
  ZSTD_inBuffer input;
  ZSTD_DCtx* decoder;
  // The last decode call filled the whole window, so decoded bytes may still
  // wait inside the decoder after the input has run out.
  bool windowFilled;
};

PayloadReader reader = {};

// Decodes until the window holds at least one byte. The decoder can make
// progress only while input is left or when its last call filled the whole
// window (decoded bytes may still wait inside it). That last call may have
// been made by an earlier read, hence the flag lives in the reader state.
void refillWindow() {
  ZSTD_outBuffer& window = reader.window;
  ZSTD_inBuffer& input = reader.input;
  bool& windowFilled = reader.windowFilled;
  for (;;) {
    if (input.pos >= input.size && !windowFilled) dieUndecodable();
    window.size = READER_WINDOW_SIZE;
    window.pos = 0;
    size_t result = ZSTD_decompressStream(reader.decoder, &window, &input);
    windowFilled = window.pos == READER_WINDOW_SIZE;
    if (ZSTD_isError(result)) {
      // The decoder takes its buffers at the first frame: no memory for them
      // is no fault of the data.
      if (ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation) {
        dieWithMessage("Error, couldn't allocate memory.");
      }
      dieUndecodable();
    }
    window.size = window.pos;
    window.pos = 0;
    releaseConsumedInput(input);
    if (window.size != 0) return;
  }
}

}  // namespace

void openPayloadReader() {
  openPayloadReaderOver(payloadBlobStart(), PAYLOAD_BLOB_SIZE);
  beginReleasingConsumedInput(reader.input);
}

void openPayloadReaderOver(const unsigned char* blob, uint64_t blobSize) {
  void* window = malloc(READER_WINDOW_SIZE);
  if (window == nullptr) dieWithMessage("Error, couldn't allocate memory.");
  reader.window = ZSTD_outBuffer{window, 0, 0};
  ZSTD_DCtx* decoder = ZSTD_createDCtx();
  if (decoder == nullptr) dieWithMessage("Error, couldn't allocate memory.");
  reader.decoder = decoder;
  reader.windowFilled = false;
  reader.input = ZSTD_inBuffer{blob + PAYLOAD_MAGIC_SIZE,
                               static_cast<size_t>(blobSize - PAYLOAD_MAGIC_SIZE), 0};
}

void readStreamByte(unsigned char* out) {
  ZSTD_outBuffer& window = reader.window;
  if (window.pos == window.size) refillWindow();
  *out = static_cast<const unsigned char*>(window.dst)[window.pos++];
}

void readStreamBytes(void* dst, size_t n) {
  ZSTD_outBuffer& window = reader.window;
  unsigned char* to = static_cast<unsigned char*>(dst);
  for (;;) {
    if (window.pos == window.size) refillWindow();
    size_t take = window.size - window.pos;
    if (take > n) take = n;
    memcpy(to, static_cast<const unsigned char*>(window.dst) + window.pos, take);
    window.pos += take;
    to += take;
    n -= take;
    if (n == 0) return;
  }
}

void closePayloadReader() {
  ZSTD_freeDCtx(reader.decoder);
  free(reader.window.dst);
  reader.decoder = nullptr;
  reader.window = ZSTD_outBuffer{};
  reader.input = ZSTD_inBuffer{};
  reader.windowFilled = false;
  endReleasingConsumedInput();
}

const ZSTD_outBuffer& payloadReaderWindow() {
  return reader.window;
}
