// Turns the entry stream into files and links below launcherState.targetDirectory.
#pragma once

// Reads records until the end marker, writing each one; the first record's
// path becomes programPath. Every failure ends the process.
void unpackEntries();

void readEntryString();
void composeEntryPath();
void writeFileEntry(unsigned char flags);
void writeLinkEntry();
void markExecutable(int descriptor);
void createParentDirectories(const char* path);

// True when path exists as a directory (or was created). The target directory
// itself is accepted only when this run creates it or it is a real directory
// owned by the real user and writable by no one else; otherwise the run ends
// through dieCannotWrite.
bool ensureDirectory(const char* path);
