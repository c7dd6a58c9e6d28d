#pragma once

#include <stdint.h>

#include <string>

// The memory this process may still take before the kernel reclaims from
// others or kills it: MemAvailable, bounded by the headroom of every memory
// cgroup it sits in up to the root (a container's limit does not show in
// /proc/meminfo). UINT64_MAX where nothing tells.
uint64_t availableMemory();
// The same, with root standing for "/" (tests give a tree of their own).
uint64_t availableMemoryUnder(const std::string& root);
