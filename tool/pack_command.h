// `zolvar pack` and `zolvar link`: building a launcher.
#pragma once

#include "tool/arguments.h"

int runPack(const CommandLine& line);
int runLink(const CommandLine& line);
