// The tree that the run unpacked: its removal, and the termination requests
// that remove it before the program starts.
#pragma once

// Removes the target tree when the run owns it and has begun unpacking: on
// threads first when it was unpacked on them, then by the walk. The fatal
// path's cleanup and the run's last step.
void removeRunTree();

// The run's last step, also on the fatal path: removeRunTree, then the
// count of threads when the test suite asks for it (launcher/thread_report.h).
void finishRun();

// Takes the signals that came while nothing runs yet; a termination request
// among them removes the tree as far as it exists, and the run goes on, to
// fail at the next entry that it cannot write.
void actOnPendingRequests();
