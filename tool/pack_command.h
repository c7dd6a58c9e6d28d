// `zolvar pack` and `zolvar link`: building a launcher.
#pragma once

#include "tool/arguments.h"

int runPack(const CommandLine& line);
int runLink(const CommandLine& line);
// `zolvar check-spec [TEMPLATE] [--level N] [--window-log N]`: what pack
// checks of these, without packing.
int runCheckSpec(const CommandLine& line);
