#include "supervise/child.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/bounded_string.h"
#include "common/diagnostics.h"
#include "common/launcher_state.h"
#include "naming/own_executable.h"
#include "payload/payload_blob.h"
#include "supervise/signals.h"

namespace {

constexpr int EXEC_ATTEMPTS = 10;
constexpr useconds_t BUSY_PAUSE_US = 100000;

void publishChildEnvironment(char** argv) {
  char* scratch = launcherState.directoryScratch;
  copyBounded(scratch, ownExecutablePath(), OWN_PATH_CACHE_SIZE);
  setenv("ZOLVAR_ONEFILE_DIRECTORY", dirname(scratch), 1);
  // Without an argument zero there is nothing to pass on; a value inherited
  // from an enclosing launcher would be wrong.
  if (argv[0] != nullptr) {
    setenv("ZOLVAR_ORIGINAL_ARGV0", argv[0], 1);
  } else {
    unsetenv("ZOLVAR_ORIGINAL_ARGV0");
  }
}

// With SIGCHLD ignored the system would reap the child itself and its status
// would be lost; the launcher takes the default and gives the program back
// what it inherited.
void takeDefaultChildSignal() {
  struct sigaction inherited;
  sigaction(SIGCHLD, nullptr, &inherited);
  launcherState.inheritedSigchldAction = inherited;
  launcherState.sigchldWasIgnored =
      inherited.sa_handler == SIG_IGN || (inherited.sa_flags & SA_NOCLDWAIT) != 0;
  if (!launcherState.sigchldWasIgnored) return;
  struct sigaction standard = {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(SIGCHLD, &standard, nullptr);
}

void restoreInheritedSignalState() {
  if (launcherState.sigchldWasIgnored) {
    sigaction(SIGCHLD, &launcherState.inheritedSigchldAction, nullptr);
  }
  // Pending termination requests run the handler here, before the exec.
  if (launcherState.terminationHandlersInstalled) {
    restoreSignalMask(launcherState.inheritedSignalMask);
  }
}

// s for exit(s), 128 + N for death by signal N.
int exitCodeFromWaitStatus(int status) {
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

int exitCodeOfLostChild() {
  if (launcherState.childStatusKept) return exitCodeFromWaitStatus(launcherState.keptChildStatus);
  return 0;
}

// Reaps a child that waitid reported as ended, with the termination signals
// blocked, so that no handler can signal a process id that is no longer ours.
int reapEndedChild(pid_t pid) {
  if (launcherState.childPid == 0) return exitCodeOfLostChild();
  int status = 0;
  pid_t result = waitpid(pid, &status, 0);
  if (result == pid) {
    launcherState.childPid = 0;
    return exitCodeFromWaitStatus(status);
  }
  if (errno == ECHILD) {
    launcherState.childPid = 0;
    return exitCodeOfLostChild();
  }
  return 2;
}

// Waits for pid; a normal exit gives its status, a death by signal N gives
// 128 + N, a lost status the one a shutdown poll kept (else 0), an error 2.
int waitForChild(pid_t pid) {
  for (;;) {
    siginfo_t info;
    restoreSignalMask(launcherState.inheritedSignalMask);
    int result = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    int errorNumber = errno;
    blockTerminationSignals();
    if (result == 0) return reapEndedChild(pid);
    if (errorNumber == EINTR) continue;
    if (errorNumber == ECHILD) {
      launcherState.childPid = 0;
      return exitCodeOfLostChild();
    }
    return 2;
  }
}

// An exec refused because the file system of the unpacked tree forbids
// running programs says so, for the message alone does not.
void explainNoexecMount(int errorNumber) {
  if (errorNumber != EACCES) return;
  int descriptor = open(launcherState.programPath, O_PATH | O_CLOEXEC);
  if (descriptor < 0) return;
  struct statvfs fileSystem;
  bool noexec = fstatvfs(descriptor, &fileSystem) == 0 && (fileSystem.f_flag & ST_NOEXEC) != 0;
  close(descriptor);
  if (noexec) reportNoexecMount(launcherState.targetDirectory);
}

[[noreturn]] void execProgram(char** argv) {
  char* ownPath = const_cast<char*>(readExeLink());
  char* zero = childArgv0IsProgram() ? launcherState.programPath : ownPath;
  char* aloneVector[] = {zero, nullptr};
  char** childArgv = argv[0] != nullptr ? argv : aloneVector;
  childArgv[0] = zero;
  restoreInheritedSignalState();
  int errorNumber = 0;
  for (int attempt = 0; attempt < EXEC_ATTEMPTS; ++attempt) {
    execv(launcherState.programPath, childArgv);
    errorNumber = errno;
    if (errorNumber != ETXTBSY) break;
    usleep(BUSY_PAUSE_US);
  }
  reportOsError("Error, couldn't launch child (exec)", errorNumber);
  explainNoexecMount(errorNumber);
  _exit(2);
}

}  // namespace

int runChild(char** argv) {
  publishChildEnvironment(argv);
  takeDefaultChildSignal();
  pid_t pid = fork();
  if (pid < 0) {
    int errorNumber = errno;
    stopChildAndCleanUp(0);
    dieWithOsError("Error, couldn't launch child (fork)", errorNumber);
  }
  if (pid == 0) execProgram(argv);
  launcherState.childPid = pid;
  int exitCode = waitForChild(pid);
  stopChildAndCleanUp(0);
  return exitCode;
}
