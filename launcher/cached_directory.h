// The directory of a cached launcher (packed with --cache): unpacked once,
// published under the template's expansion and the payload's content key,
// and reused by later runs. It is never removed at the end of a run nor
// written once published; a run that finds it damaged publishes a fresh one.
//
// A run holds a shared lock on the published directory while it lives (so
// that `zolvar cache prune` keeps it), and an exclusive one on its private
// sibling "<published>.<random>" while it makes it (so that no other run
// removes it meanwhile). Only these directories, which the user made private,
// are ever locked: never the parent, which others may open. No lock is
// waited for without bound: a published directory that stays locked ends
// the run with status 2 and one line.
#pragma once

// True when the launcher carries a content key.
bool isCachedLauncher();

// Appends "-<key>" to targetDirectory, the template's expansion: the path of
// the published directory.
void nameCachedDirectory();

// True when the published directory is there, private to the user and
// whole (every manifest entry present with its kind and size); programPath
// then names the program in it and nothing is unpacked. A directory there
// that is not the user's own ends the run with the cannot-write message.
bool usePublishedDirectory();

// What a run from the published directory does once its program has been
// started: the marker's time refreshed, siblings that dead runs left and
// copies that a repair replaced removed.
void tidyBesideThePublishedDirectory();

// Removes the siblings that dead runs left, makes and locks a fresh one and
// makes it the target of the unpack (owned: any shutdown removes it).
void beginPrivateSibling();

// Renames the unpacked sibling into place, or, when another run published
// a whole directory first, removes the sibling and uses that one; a
// damaged published directory is exchanged for the sibling. Afterwards
// targetDirectory and programPath name the published directory, which no
// shutdown removes.
void publishPrivateSibling();
