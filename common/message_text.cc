/*
 * Builds lines by appending, each step finding the current end by its terminator, then writes them
 * through writeFully.
 */
#include "common/message_text.h"

#include <string.h>

#include "common/write_fully.h"

void appendCut(char* line, size_t capacity, const char* text) {
  // capacity - 1 reserves the terminator's byte; a capacity of 0 would wrap.
  size_t used = strnlen(line, capacity - 1);
  size_t length = strnlen(text, capacity - 1 - used);
  memcpy(line + used, text, length);
  line[used + length] = '\0';
}

void formatDecimal(char* text, size_t capacity, long value, int digits) {
  char reversed[24];
  int count = 0;
  // Negative digits one by one, so that the most negative value has no
  // positive counterpart to overflow into.
  long rest = value < 0 ? value : -value;
  do {
    // The remainder of a negative number is not positive: -42 % 10 is -2, giving '2'.
    reversed[count++] = static_cast<char>('0' - rest % 10);
    rest /= 10;
  } while (rest != 0);
  while (count < digits && count < static_cast<int>(sizeof reversed)) reversed[count++] = '0';
  // Two extra bytes for sign and terminator.
  char ordered[sizeof reversed + 2];
  size_t length = 0;
  if (value < 0) ordered[length++] = '-';
  while (count > 0) ordered[length++] = reversed[--count];
  ordered[length] = '\0';
  text[0] = '\0';
  appendCut(text, capacity, ordered);
}

void writeLine(int descriptor, const char* text) {
  // The extra byte lets the newline fit after a cut text.
  char line[MESSAGE_SIZE + 1];
  line[0] = '\0';
  appendCut(line, MESSAGE_SIZE, text);
  appendCut(line, sizeof line, "\n");
  writeFully(descriptor, line, strlen(line), -1);
}
