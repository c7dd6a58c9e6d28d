// The launcher's own path, from the /proc/self/exe link, read once per process.
#pragma once

// The link text (at most 4095 bytes); aborts when the link cannot be read.
const char* readExeLink();

// A cached copy of readExeLink(), nothing resolved or normalised.
const char* ownExecutablePath();
