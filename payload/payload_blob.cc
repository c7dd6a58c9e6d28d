#include "payload/payload_blob.h"

#include "common/diagnostics.h"
#include "format/payload_format.h"

const unsigned char* payloadBlobStart() {
  return zolvarPayloadBlob;
}

const char* builtinPathSpec() {
  return zolvarBuiltinPathSpec;
}

bool childArgv0IsProgram() {
  return zolvarChildArgv0[0] != '\0';
}

void checkPayloadHeader() {
  const unsigned char* blob = payloadBlobStart();
  if (PAYLOAD_BLOB_SIZE < PAYLOAD_MAGIC_SIZE || blob[0] != PAYLOAD_MAGIC[0] ||
      blob[1] != PAYLOAD_MAGIC[1] || blob[2] != PAYLOAD_MAGIC[2]) {
    dieWithMessage("Error, couldn't find attached data header.");
  }
}
