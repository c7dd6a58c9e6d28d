// Depth-first removal of a directory tree without following symbolic links.
#pragma once

// 0 when every entry met was removed (the directory itself may stay),
// -1 when the walk stopped at a failure. The starting directory is opened
// without following a link at path. Out of memory ends the process.
int removeTree(const char* path);
