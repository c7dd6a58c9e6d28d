// Turns the entry stream into files and links below launcherState.targetDirectory.
//
// The target directory itself is accepted only when this run creates it or it
// is a real directory owned by the real user and writable by no one else;
// otherwise the run ends through dieCannotWrite.
#pragma once

// Reads records until the end marker, writing each one, as one stretch on
// the main thread (launcher/stream_unpack.h); the first record's path
// becomes programPath. Every failure ends the process.
void unpackEntries();

// Sets programPath to directory, "/" and name: the first entry of the
// payload, for the unpackers that do not read its record in the stream.
void nameProgram(const char* directory, const char* name);

// Forgets the directories, the program path and the ownership of the target
// that an earlier unpack left, so that one process can unpack again (a fuzz
// driver does).
void resetEntryExtraction();
