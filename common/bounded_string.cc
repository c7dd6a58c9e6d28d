/*
 * Lengths are checked before a byte is written, so text that doesn't fit leaves destination
 * unchanged.
 */
#include "common/bounded_string.h"

#include <string.h>

#include "common/run_end.h"

void copyBounded(char* destination, const char* source, size_t capacity) {
  size_t length = strlen(source);
  if (length >= capacity) abortRun();
  memcpy(destination, source, length + 1);
}

void appendBounded(char* destination, const char* source, size_t capacity) {
  size_t used = strlen(destination);
  size_t length = strlen(source);
  // Testing used first keeps capacity - used from wrapping.
  if (used >= capacity || length >= capacity - used) abortRun();
  memcpy(destination + used, source, length + 1);
}
