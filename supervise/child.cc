#include "supervise/child.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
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
constexpr long GRACE_PERIOD_SECONDS = 5;
constexpr long NS_PER_SECOND = 1'000'000'000;
// What the child needs up to its exec, or up to the message of a failed
// one: a few lines of text and the calls that write them.
constexpr size_t CHILD_STACK_SIZE = 64 << 10;

// The launcher's own path, cut to its directory for the child's environment.
char directoryScratch[OWN_PATH_CACHE_SIZE];

void publishChildEnvironment(char** argv) {
  copyBounded(directoryScratch, ownExecutablePath(), sizeof directoryScratch);
  setenv("ZOLVAR_ONEFILE_DIRECTORY", dirname(directoryScratch), 1);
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
struct sigaction inheritedChildAction;
bool childSignalWasIgnored = false;

void takeDefaultChildSignal() {
  sigaction(SIGCHLD, nullptr, &inheritedChildAction);
  childSignalWasIgnored = inheritedChildAction.sa_handler == SIG_IGN ||
                          (inheritedChildAction.sa_flags & SA_NOCLDWAIT) != 0;
  if (!childSignalWasIgnored) return;
  struct sigaction standard = {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(SIGCHLD, &standard, nullptr);
}

void restoreInheritedSignalState() {
  if (childSignalWasIgnored) sigaction(SIGCHLD, &inheritedChildAction, nullptr);
  restoreInheritedSignalMask();
}

// s for exit(s), 128 + N for death by signal N.
int exitCodeFromWaitStatus(int status) {
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

enum class ChildState { Running, Ended, Unknown };

// One look at the child, without waiting. A child that stopped stops the
// launcher too, until both are continued.
ChildState lookAtChild(pid_t pid, int* exitCode) {
  for (;;) {
    int status = 0;
    pid_t result = waitpid(pid, &status, WNOHANG | WUNTRACED);
    if (result == 0) return ChildState::Running;
    if (result == pid && WIFSTOPPED(status)) {
      stopWithTheChild(pid, WSTOPSIG(status));
      continue;
    }
    if (result == pid) {
      *exitCode = exitCodeFromWaitStatus(status);
      return ChildState::Ended;
    }
    if (errno == EINTR) continue;
    // Reaped by someone else: its status is lost.
    if (errno == ECHILD) {
      *exitCode = 0;
      return ChildState::Ended;
    }
    return ChildState::Unknown;
  }
}

struct timespec monotonicNow() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

// The time from now to `end`; false when it has come.
bool timeUntil(const struct timespec& end, struct timespec* left) {
  struct timespec now = monotonicNow();
  long seconds = end.tv_sec - now.tv_sec;
  long nanoseconds = end.tv_nsec - now.tv_nsec;
  if (nanoseconds < 0) {
    nanoseconds += NS_PER_SECOND;
    --seconds;
  }
  if (seconds < 0 || (seconds == 0 && nanoseconds == 0)) return false;
  *left = {seconds, nanoseconds};
  return true;
}

// Waits for the child's end, taking every signal meanwhile: each is passed
// on; the first termination request gives the child the grace period, after
// which it is killed. Returns the launcher's exit code: the child's status,
// 128 + N for its death by signal N, 2 when its state cannot be learnt (it
// is killed then).
int superviseChild(pid_t pid) {
  bool graceRunning = false;
  bool killed = false;
  struct timespec graceEnd = {};
  for (;;) {
    int exitCode = 0;
    ChildState state = lookAtChild(pid, &exitCode);
    if (state == ChildState::Ended) return exitCode;
    if (state == ChildState::Unknown) {
      reportOsError("waitpid", errno);
      kill(pid, SIGKILL);
      return 2;
    }
    struct timespec left;
    if (graceRunning && !timeUntil(graceEnd, &left)) {
      kill(pid, SIGKILL);
      graceRunning = false;
      killed = true;
      continue;
    }
    siginfo_t info;
    if (!takeSignal(&info, graceRunning ? &left : nullptr)) continue;
    passSignalOn(pid, info);
    if (kindOfSignal(info.si_signo) == SignalKind::Termination && !graceRunning && !killed) {
      graceEnd = monotonicNow();
      graceEnd.tv_sec += GRACE_PERIOD_SECONDS;
      graceRunning = true;
    }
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

// The child only execs or exits, never through the run's end: nothing it
// does reaches the tree or what the launcher reads after.
int startProgram(void* argv) {
  execProgram(static_cast<char**>(argv));
}

}  // namespace

int runChild(char** argv, void (*meanwhile)()) {
  publishChildEnvironment(argv);
  takeDefaultChildSignal();
  // The child borrows the launcher's memory until its exec, the launcher
  // waiting meanwhile, so that no page table is copied and no processor
  // that a helper thread used is interrupted to protect a copy. Its stack
  // lies in this frame, within the main thread's stack, where a sanitizer
  // that follows the stacks expects it.
  alignas(16) unsigned char childStack[CHILD_STACK_SIZE];
  pid_t pid =
      clone(startProgram, childStack + sizeof childStack, CLONE_VM | CLONE_VFORK | SIGCHLD, argv);
  if (pid < 0) dieWithOsError("Error, couldn't launch child (fork)", errno);
  if (meanwhile != nullptr) meanwhile();
  return superviseChild(pid);
}
