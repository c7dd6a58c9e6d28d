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

// Decodes into out until it holds at least one byte. The decoder can make
// progress only while input is left or when its last call filled the whole
// output (decoded bytes may still wait inside it). That last call may have
// been made by an earlier read, hence the flag lives in the reader state.
size_t decodeInto(unsigned char* out, size_t capacity) {
  ZSTD_inBuffer& input = reader.input;
  bool& outputFilled = reader.windowFilled;
  for (;;) {
    if (input.pos >= input.size && !outputFilled) dieUndecodable();
    ZSTD_outBuffer output = {out, capacity, 0};
    size_t result = ZSTD_decompressStream(reader.decoder, &output, &input);
    outputFilled = output.pos == capacity;
    if (ZSTD_isError(result)) {
      // The decoder takes its buffers at the first frame: no memory for them
      // is no fault of the data.
      if (ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation) {
        dieWithMessage("Error, couldn't allocate memory.");
      }
      dieUndecodable();
    }
    releaseConsumedInput(input);
    if (output.pos != 0) return output.pos;
  }
}

void refillWindow() {
  ZSTD_outBuffer& window = reader.window;
  window.size = decodeInto(static_cast<unsigned char*>(window.dst), READER_WINDOW_SIZE);
  window.pos = 0;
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

size_t readStreamInto(unsigned char* out, size_t capacity) {
  ZSTD_outBuffer& window = reader.window;
  if (window.pos == window.size) return decodeInto(out, capacity);
  size_t take = window.size - window.pos;
  if (take > capacity) take = capacity;
  memcpy(out, static_cast<const unsigned char*>(window.dst) + window.pos, take);
  window.pos += take;
  return take;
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
