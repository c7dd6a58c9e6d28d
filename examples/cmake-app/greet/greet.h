#pragma once

#define GREET_API __attribute__((visibility("default")))

// "<salutation>, <name>!" in memory the caller frees; NULL when out of memory.
GREET_API char* greet_compose(const char* salutation, const char* name);

GREET_API const char* greet_version(void);
