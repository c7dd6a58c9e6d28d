/*
 * Builds the greeting in a heap buffer measured beforehand, and names the library's version.
 */
#include "greet.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

char* greet_compose(const char* salutation, const char* name) {
  /* The sizeof adds 4, its NUL included: "Hi" and "Bo" take 2 + 2 + 4 = 8 bytes. */
  size_t size = strlen(salutation) + strlen(name) + sizeof ", !";
  char* text = malloc(size);
  if (text != NULL) snprintf(text, size, "%s, %s!", salutation, name);
  return text;
}

const char* greet_version(void) {
  return "libgreet 1.0";
}
