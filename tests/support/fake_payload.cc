// Stands in for the object that the tool generates into every launcher, so
// that unit tests can link the runtime library: a blob that is only the
// magic, and a template below /tmp.
#include "payload/payload_blob.h"

extern "C" const unsigned char zolvarPayloadBlob[] = {'Q', 'O', 'V'};
extern "C" const uint64_t PAYLOAD_BLOB_SIZE = 3;
extern "C" const char zolvarBuiltinPathSpec[] = "/tmp/zolvar-unit-{PID}";
extern "C" const char zolvarCacheKey[] = "";
extern "C" const char zolvarChildArgv0[] = "";
