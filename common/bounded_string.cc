#include "common/bounded_string.h"

#include <stdlib.h>
#include <string.h>

void copyBounded(char* destination, const char* source, size_t capacity) {
  size_t length = strlen(source);
  if (length >= capacity) abort();
  memcpy(destination, source, length + 1);
}

void appendBounded(char* destination, const char* source, size_t capacity) {
  size_t used = strlen(destination);
  size_t length = strlen(source);
  if (used >= capacity || length >= capacity - used) abort();
  memcpy(destination + used, source, length + 1);
}
