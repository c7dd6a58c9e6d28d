// `zolvar cache list|prune [--older-than DAYS]`.
#pragma once

#include "tool/arguments.h"

constexpr const char* CACHE_USAGE =
    "usage: zolvar cache list | zolvar cache prune [--older-than DAYS]";

int runCache(const CommandLine& line);
