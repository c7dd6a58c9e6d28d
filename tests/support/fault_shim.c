/* Makes chosen C library calls fail, for tests of a launcher's failure paths.
 *
 * Loaded with LD_PRELOAD; every fault is off unless its environment variable
 * is set. An error is given as a name ("ENOSPC") or a number ("28").
 *
 *   FAULT_FORK=err             fork and clone fail with err.
 *   FAULT_EXECV_ETXTBSY=N      the first N execv calls of the process fail
 *                              with ETXTBSY; later ones run.
 *   FAULT_FCHMOD=err           fchmod fails.
 *   FAULT_FSTAT=err            fstat of a regular file fails (other types
 *                              are reported normally).
 *   FAULT_WAITPID=err          blocking waitpid (no WNOHANG) fails.
 *   FAULT_WAITPID_NOHANG=err   waitpid with WNOHANG fails.
 *   FAULT_WAITID=err           waitid fails.
 *   FAULT_URANDOM=1 | err      opening "/dev/urandom" fails (ENOENT for 1).
 *   FAULT_OPENDIR=err          opening a directory fails: opendir,
 *                              fdopendir and open/openat with O_DIRECTORY.
 *   FAULT_OPENDIR_PATH=text    ... only for paths that contain text.
 *   FAULT_SHORT_WRITE_AFTER=N  fwrite and write to regular files pass N
 *                              bytes in all, then write short: the part
 *                              that fits, or -1 / 0 items once nothing
 *                              fits. A pipe or a terminal takes all, as
 *                              the messages of a full disk get through.
 *   FAULT_SHORT_WRITE_ERRNO=e  the errno of a short write (ENOSPC).
 *   FAULT_FCLOSE=err           fclose closes the stream, then reports err.
 *   FAULT_CLOSE=err            close of a descriptor open for writing closes
 *                              it, then reports err.
 *   FAULT_MALLOC_AT=N          the N-th malloc of the process returns NULL
 *                              with ENOMEM; the others succeed.
 *   FAULT_MALLOC_MIN_SIZE=B    ... counting only requests of B bytes or more.
 *   FAULT_MMAP_AT=N            the N-th anonymous mmap of the process fails
 *                              with ENOMEM; the others succeed.
 *   FAULT_MMAP_MIN_SIZE=B      ... counting only mappings of B bytes or more.
 *   FAULT_RENAME_BARRIER=dir   renameat first makes a directory in dir and
 *                              then waits (at most 60 s) until dir holds
 *   FAULT_RENAME_BARRIER_COUNT=N  N of them, so that N processes all reach
 *                              the instant before their rename.
 *   FAULT_PATH_1=call:text:err a call on a file whose path contains text
 *   FAULT_PATH_2=call:text:err fails with err, in whichever thread makes
 *                              it. The call is "create" (an open with
 *                              O_CREAT), "write" (write or pwrite) or
 *                              "close" (which closes all the same). With
 *                              no err the call passes: the rule only marks
 *                              an instant for FAULT_PATH_WAIT.
 *   FAULT_PATH_WAIT=N          the first call that rule N meets waits (at
 *                              most 60 s) until the thread that met the
 *                              other rule has ended, so that whatever that
 *                              thread did after its call is done first.
 *   FAULT_PATH_HOLD=file       every call that a rule meets waits (at most
 *                              60 s) until file exists, so that the test
 *                              decides when the threads making them go on.
 *   FAULT_ONLY_EXE=path        all faults act only in a process whose
 *                              executable is that file, so not in the
 *                              program that a launcher starts.
 *   FAULT_VERBOSE=1            each fault that fires says so on stderr.
 *
 * The settings are read once when the library loads into a process image;
 * counters belong to that image (a forked child continues its parent's
 * counts, an exec starts again). Nothing is removed from the environment,
 * so programs started later see the same settings. Calls that the C
 * library makes internally (fopen's own open, printf's own write) are not
 * affected.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

enum PathCall { PATH_NONE, PATH_CREATE, PATH_WRITE, PATH_CLOSE };

struct PathRule {
  enum PathCall call;
  char text[256];
  int errorNumber;
  /* Touched by several threads. */
  int met;
  long thread;
};

extern void* __libc_malloc(size_t size);

static struct {
  int ready;
  int forkErrno;
  long execvBusy;
  long execvCalls;
  int fchmodErrno;
  int fstatErrno;
  int waitpidErrno;
  int waitpidNohangErrno;
  int waitidErrno;
  int urandomErrno;
  int opendirErrno;
  const char* opendirPath;
  long long shortWriteAfter;
  long long written;
  int shortWriteErrno;
  int fcloseErrno;
  int closeErrno;
  long long mallocAt;
  long long mallocCount;
  long long mallocMinSize;
  long long mmapAt;
  long long mmapCount;
  long long mmapMinSize;
  const char* renameBarrier;
  long long renameBarrierCount;
  struct PathRule pathRules[2];
  int pathWait;
  const char* pathHold;
  int verbose;
} shim = {.shortWriteAfter = -1};

/* The parts, up to a NULL, as one line in one write, so that the lines of
 * threads that fire at once do not interleave. Straight to the kernel: the
 * shim's own write may be cutting writes short. */
static void say(const char* part, ...) {
  char line[512];
  size_t length = 0;
  va_list parts;
  va_start(parts, part);
  for (; part != NULL; part = va_arg(parts, const char*)) {
    size_t size = strlen(part);
    if (size > sizeof line - length) size = sizeof line - length;
    memcpy(line + length, part, size);
    length += size;
  }
  va_end(parts);
  syscall(SYS_write, STDERR_FILENO, line, length);
}

static void fired(const char* call, int errorNumber) {
  if (!shim.verbose) return;
  const char* name = strerrorname_np(errorNumber);
  say("fault_shim: ", call, " -> ", name != NULL ? name : "?", "\n", NULL);
}

static int errorName(const char* text, int* errorNumber) {
  char* end;
  long number = strtol(text, &end, 10);
  if (*end == '\0' && number > 0) {
    *errorNumber = (int)number;
    return 1;
  }
  for (int candidate = 1; candidate < 4096; ++candidate) {
    const char* name = strerrorname_np(candidate);
    if (name != NULL && strcmp(name, text) == 0) {
      *errorNumber = candidate;
      return 1;
    }
  }
  return 0;
}

static int errnoSetting(const char* variable) {
  const char* text = getenv(variable);
  if (text == NULL || *text == '\0') return 0;
  int errorNumber;
  if (errorName(text, &errorNumber)) return errorNumber;
  /* A misspelt setting would silently test nothing. */
  say("fault_shim: unknown error in ", variable, "\n", NULL);
  abort();
}

static long long numberSetting(const char* variable, long long absent) {
  const char* text = getenv(variable);
  if (text == NULL || *text == '\0') return absent;
  char* end;
  long long number = strtoll(text, &end, 10);
  if (*end != '\0' || number < 0) {
    say("fault_shim: not a count in ", variable, "\n", NULL);
    abort();
  }
  return number;
}

static void badSetting(const char* variable) {
  say("fault_shim: not call:text:err in ", variable, "\n", NULL);
  abort();
}

static void loadPathRule(const char* variable, struct PathRule* rule) {
  const char* text = getenv(variable);
  if (text == NULL || *text == '\0') return;
  const char* first = strchr(text, ':');
  const char* second = first != NULL ? strchr(first + 1, ':') : NULL;
  if (second == NULL || (size_t)(second - first - 1) >= sizeof rule->text) badSetting(variable);
  size_t callLength = (size_t)(first - text);
  static const char* const CALLS[] = {"create", "write", "close"};
  for (int i = 0; i < 3; ++i) {
    if (strlen(CALLS[i]) == callLength && strncmp(text, CALLS[i], callLength) == 0) {
      rule->call = (enum PathCall)(PATH_CREATE + i);
    }
  }
  memcpy(rule->text, first + 1, (size_t)(second - first - 1));
  rule->text[second - first - 1] = '\0';
  if (rule->call == PATH_NONE || rule->text[0] == '\0') badSetting(variable);
  if (second[1] != '\0' && !errorName(second + 1, &rule->errorNumber)) badSetting(variable);
}

static int runningExecutable(const char* path) {
  struct stat wanted, own;
  return stat(path, &wanted) == 0 && stat("/proc/self/exe", &own) == 0 &&
         wanted.st_dev == own.st_dev && wanted.st_ino == own.st_ino;
}

__attribute__((constructor(101))) static void loadSettings(void) {
  const char* onlyIn = getenv("FAULT_ONLY_EXE");
  if (onlyIn != NULL && *onlyIn != '\0' && !runningExecutable(onlyIn)) return;
  shim.forkErrno = errnoSetting("FAULT_FORK");
  shim.execvBusy = (long)numberSetting("FAULT_EXECV_ETXTBSY", 0);
  shim.fchmodErrno = errnoSetting("FAULT_FCHMOD");
  shim.fstatErrno = errnoSetting("FAULT_FSTAT");
  shim.waitpidErrno = errnoSetting("FAULT_WAITPID");
  shim.waitpidNohangErrno = errnoSetting("FAULT_WAITPID_NOHANG");
  shim.waitidErrno = errnoSetting("FAULT_WAITID");
  const char* urandom = getenv("FAULT_URANDOM");
  if (urandom != NULL && *urandom != '\0') {
    shim.urandomErrno = strcmp(urandom, "1") == 0 ? ENOENT : errnoSetting("FAULT_URANDOM");
  }
  shim.opendirErrno = errnoSetting("FAULT_OPENDIR");
  shim.opendirPath = getenv("FAULT_OPENDIR_PATH");
  shim.shortWriteAfter = numberSetting("FAULT_SHORT_WRITE_AFTER", -1);
  shim.shortWriteErrno = errnoSetting("FAULT_SHORT_WRITE_ERRNO");
  if (shim.shortWriteErrno == 0) shim.shortWriteErrno = ENOSPC;
  shim.fcloseErrno = errnoSetting("FAULT_FCLOSE");
  shim.closeErrno = errnoSetting("FAULT_CLOSE");
  shim.mallocAt = numberSetting("FAULT_MALLOC_AT", 0);
  shim.mallocMinSize = numberSetting("FAULT_MALLOC_MIN_SIZE", 0);
  shim.mmapAt = numberSetting("FAULT_MMAP_AT", 0);
  shim.mmapMinSize = numberSetting("FAULT_MMAP_MIN_SIZE", 0);
  shim.renameBarrier = getenv("FAULT_RENAME_BARRIER");
  shim.renameBarrierCount = numberSetting("FAULT_RENAME_BARRIER_COUNT", 0);
  loadPathRule("FAULT_PATH_1", &shim.pathRules[0]);
  loadPathRule("FAULT_PATH_2", &shim.pathRules[1]);
  shim.pathWait = (int)numberSetting("FAULT_PATH_WAIT", 0);
  shim.pathHold = getenv("FAULT_PATH_HOLD");
  shim.verbose = getenv("FAULT_VERBOSE") != NULL;
  shim.ready = 1;
}

static void* next(const char* name) {
  void* function = dlsym(RTLD_NEXT, name);
  if (function == NULL) {
    say("fault_shim: no next ", name, "\n", NULL);
    abort();
  }
  return function;
}

#define REAL(name)                      \
  static __typeof__(&name) real_##name; \
  if (real_##name == NULL) real_##name = (__typeof__(&name))next(#name)

static int fail(const char* call, int errorNumber) {
  fired(call, errorNumber);
  errno = errorNumber;
  return -1;
}

static int hasPathRule(enum PathCall call) {
  return shim.pathRules[0].call == call || shim.pathRules[1].call == call;
}

static void descriptorPath(int fd, char* path, size_t capacity) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, path, capacity - 1);
  path[length > 0 ? length : 0] = '\0';
}

/* An openat's path is relative to its directory: the rule sees both. */
static void pathAt(int directoryFd, const char* path, char* full, size_t capacity) {
  full[0] = '\0';
  if (path[0] != '/') {
    if (directoryFd == AT_FDCWD) {
      if (getcwd(full, capacity) == NULL) full[0] = '\0';
    } else {
      descriptorPath(directoryFd, full, capacity);
    }
    strncat(full, "/", capacity - strlen(full) - 1);
  }
  strncat(full, path, capacity - strlen(full) - 1);
}

static int threadAlive(long thread) {
  return syscall(SYS_tgkill, getpid(), thread, 0) == 0 || errno != ESRCH;
}

static void waitForOtherRule(int waiting, const struct PathRule* other) {
  char rule[] = "fault_shim: rule N ";
  rule[sizeof rule - 3] = (char)('0' + waiting);
  for (int waited = 0; waited < 60000; ++waited) {
    long thread = __atomic_load_n(&other->thread, __ATOMIC_SEQ_CST);
    if (thread != 0 && !threadAlive(thread)) {
      if (shim.verbose) {
        say(rule, "waited\n", NULL);
      }
      return;
    }
    usleep(1000);
  }
  if (shim.verbose) {
    say(rule, "timed out\n", NULL);
  }
}

static void holdUntilReleased(void) {
  if (shim.pathHold == NULL || *shim.pathHold == '\0') return;
  for (int waited = 0; waited < 60000 && access(shim.pathHold, F_OK) != 0; ++waited) usleep(1000);
}

/* Non-zero: the call on this path must fail with that error. */
static int pathFault(enum PathCall call, const char* path) {
  for (int i = 0; i < 2; ++i) {
    struct PathRule* rule = &shim.pathRules[i];
    if (rule->call != call || strstr(path, rule->text) == NULL) continue;
    if (!__atomic_exchange_n(&rule->met, 1, __ATOMIC_SEQ_CST)) {
      __atomic_store_n(&rule->thread, syscall(SYS_gettid), __ATOMIC_SEQ_CST);
      if (shim.pathWait == i + 1) waitForOtherRule(i + 1, &shim.pathRules[1 - i]);
    }
    holdUntilReleased();
    return rule->errorNumber;
  }
  return 0;
}

static int descriptorFault(enum PathCall call, int fd) {
  if (!hasPathRule(call)) return 0;
  char path[4096];
  descriptorPath(fd, path, sizeof path);
  return pathFault(call, path);
}

static int createFault(int directoryFd, const char* path, int flags) {
  if (!(flags & O_CREAT) || path == NULL || !hasPathRule(PATH_CREATE)) return 0;
  char full[4096];
  pathAt(directoryFd, path, full, sizeof full);
  return pathFault(PATH_CREATE, full);
}

pid_t fork(void) {
  REAL(fork);
  if (shim.forkErrno) return fail("fork", shim.forkErrno);
  return real_fork();
}

/* The launcher's child is a clone that borrows its memory until the exec.
 * The optional arguments are passed on as they came, read or not. */
int clone(int (*run)(void*), void* stack, int flags, void* argument, ...) {
  REAL(clone);
  if (shim.forkErrno) return fail("fork", shim.forkErrno);
  va_list optional;
  va_start(optional, argument);
  pid_t* parentTid = va_arg(optional, pid_t*);
  void* tls = va_arg(optional, void*);
  pid_t* childTid = va_arg(optional, pid_t*);
  va_end(optional);
  return real_clone(run, stack, flags, argument, parentTid, tls, childTid);
}

int execv(const char* path, char* const argv[]) {
  REAL(execv);
  if (shim.execvCalls++ < shim.execvBusy) return fail("execv", ETXTBSY);
  return real_execv(path, argv);
}

int fchmod(int fd, mode_t mode) {
  REAL(fchmod);
  if (shim.fchmodErrno) return fail("fchmod", shim.fchmodErrno);
  return real_fchmod(fd, mode);
}

/* The real fstat answers first: only a regular file is made to fail. */
static int checkedFstat(int result, const struct stat* status) {
  if (result == 0 && shim.fstatErrno && S_ISREG(status->st_mode)) {
    return fail("fstat", shim.fstatErrno);
  }
  return result;
}

int fstat(int fd, struct stat* status) {
  REAL(fstat);
  return checkedFstat(real_fstat(fd, status), status);
}

int fstat64(int fd, struct stat64* status) {
  REAL(fstat64);
  int result = real_fstat64(fd, status);
  return checkedFstat(result, (const struct stat*)status);
}

/* Objects built against older C libraries reach fstat through these. */
int __fxstat(int version, int fd, struct stat* status) {
  (void)version;
  return fstat(fd, status);
}

int __fxstat64(int version, int fd, struct stat64* status) {
  (void)version;
  return fstat64(fd, status);
}

pid_t waitpid(pid_t pid, int* status, int options) {
  REAL(waitpid);
  int errorNumber = (options & WNOHANG) ? shim.waitpidNohangErrno : shim.waitpidErrno;
  if (errorNumber) return fail("waitpid", errorNumber);
  return real_waitpid(pid, status, options);
}

int waitid(idtype_t idtype, id_t id, siginfo_t* info, int options) {
  REAL(waitid);
  if (shim.waitidErrno) return fail("waitid", shim.waitidErrno);
  return real_waitid(idtype, id, info, options);
}

static int directoryPathMatches(const char* path) {
  return shim.opendirPath == NULL || *shim.opendirPath == '\0' ||
         (path != NULL && strstr(path, shim.opendirPath) != NULL);
}

/* Non-zero: the open must fail with that error. */
static int openFault(const char* path, int flags) {
  if (shim.urandomErrno && path != NULL && strcmp(path, "/dev/urandom") == 0) {
    return shim.urandomErrno;
  }
  if (shim.opendirErrno && (flags & O_DIRECTORY) && (flags & O_TMPFILE) != O_TMPFILE &&
      directoryPathMatches(path)) {
    return shim.opendirErrno;
  }
  return 0;
}

static mode_t modeArgument(int flags, va_list arguments) {
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
    return (mode_t)va_arg(arguments, int);
  }
  return 0;
}

int open(const char* path, int flags, ...) {
  REAL(open);
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = modeArgument(flags, arguments);
  va_end(arguments);
  int errorNumber = openFault(path, flags);
  if (!errorNumber) errorNumber = createFault(AT_FDCWD, path, flags);
  if (errorNumber) return fail("open", errorNumber);
  return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  REAL(open64);
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = modeArgument(flags, arguments);
  va_end(arguments);
  int errorNumber = openFault(path, flags);
  if (!errorNumber) errorNumber = createFault(AT_FDCWD, path, flags);
  if (errorNumber) return fail("open64", errorNumber);
  return real_open64(path, flags, mode);
}

int openat(int directoryFd, const char* path, int flags, ...) {
  REAL(openat);
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = modeArgument(flags, arguments);
  va_end(arguments);
  int errorNumber = openFault(path, flags);
  if (!errorNumber) errorNumber = createFault(directoryFd, path, flags);
  if (errorNumber) return fail("openat", errorNumber);
  return real_openat(directoryFd, path, flags, mode);
}

int openat64(int directoryFd, const char* path, int flags, ...) {
  REAL(openat64);
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = modeArgument(flags, arguments);
  va_end(arguments);
  int errorNumber = openFault(path, flags);
  if (!errorNumber) errorNumber = createFault(directoryFd, path, flags);
  if (errorNumber) return fail("openat64", errorNumber);
  return real_openat64(directoryFd, path, flags, mode);
}

/* What a fortified open without a mode turns into. */
int __open_2(const char* path, int flags) {
  return open(path, flags);
}
int __open64_2(const char* path, int flags) {
  return open64(path, flags);
}

DIR* opendir(const char* path) {
  REAL(opendir);
  if (shim.opendirErrno && directoryPathMatches(path)) {
    fail("opendir", shim.opendirErrno);
    return NULL;
  }
  return real_opendir(path);
}

DIR* fdopendir(int fd) {
  REAL(fdopendir);
  if (shim.opendirErrno) {
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, path, sizeof path - 1);
    path[length > 0 ? length : 0] = '\0';
    if (directoryPathMatches(path)) {
      fail("fdopendir", shim.opendirErrno);
      return NULL;
    }
  }
  return real_fdopendir(fd);
}

static int isRegularFile(int fd) {
  struct stat status;
  return syscall(SYS_fstat, fd, &status) == 0 && S_ISREG(status.st_mode);
}

/* Bytes of a request that may still pass; the rest is cut. */
static size_t writeAllowance(size_t wanted) {
  if (shim.shortWriteAfter < 0) return wanted;
  long long left = shim.shortWriteAfter - shim.written;
  if (left <= 0) return 0;
  return (unsigned long long)left < wanted ? (size_t)left : wanted;
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  REAL(fwrite);
  if (shim.shortWriteAfter < 0 || size == 0 || !isRegularFile(fileno(stream))) {
    return real_fwrite(data, size, count, stream);
  }
  size_t allowedItems = writeAllowance(size * count) / size;
  size_t done = allowedItems > 0 ? real_fwrite(data, size, allowedItems, stream) : 0;
  shim.written += (long long)(done * size);
  if (allowedItems < count) {
    fired("fwrite", shim.shortWriteErrno);
    errno = shim.shortWriteErrno;
  }
  return done;
}

ssize_t write(int fd, const void* data, size_t length) {
  REAL(write);
  int errorNumber = descriptorFault(PATH_WRITE, fd);
  if (errorNumber) return fail("write", errorNumber);
  if (shim.shortWriteAfter < 0 || length == 0 || !isRegularFile(fd)) {
    return real_write(fd, data, length);
  }
  size_t allowed = writeAllowance(length);
  if (allowed == 0) return fail("write", shim.shortWriteErrno);
  ssize_t done = real_write(fd, data, allowed);
  if (done > 0) shim.written += done;
  return done;
}

ssize_t pwrite(int fd, const void* data, size_t length, off_t offset) {
  REAL(pwrite);
  int errorNumber = descriptorFault(PATH_WRITE, fd);
  if (errorNumber) return fail("pwrite", errorNumber);
  return real_pwrite(fd, data, length, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t length, off64_t offset) {
  REAL(pwrite64);
  int errorNumber = descriptorFault(PATH_WRITE, fd);
  if (errorNumber) return fail("pwrite64", errorNumber);
  return real_pwrite64(fd, data, length, offset);
}

int fclose(FILE* stream) {
  REAL(fclose);
  int result = real_fclose(stream);
  if (shim.fcloseErrno) {
    fired("fclose", shim.fcloseErrno);
    errno = shim.fcloseErrno;
    return EOF;
  }
  return result;
}

int close(int fd) {
  REAL(close);
  int flags = shim.closeErrno ? fcntl(fd, F_GETFL) : -1;
  int errorNumber = descriptorFault(PATH_CLOSE, fd);
  int result = real_close(fd);
  if (errorNumber) return fail("close", errorNumber);
  if (flags != -1 && (flags & O_ACCMODE) != O_RDONLY) return fail("close", shim.closeErrno);
  return result;
}

void* malloc(size_t size) {
  if (shim.ready && shim.mallocAt > 0 && (long long)size >= shim.mallocMinSize &&
      ++shim.mallocCount == shim.mallocAt) {
    fired("malloc", ENOMEM);
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}

/* Says so and sets errno when this mapping is the one to fail. */
static int mmapFails(size_t length, int flags) {
  if (!shim.ready || shim.mmapAt <= 0 || (flags & MAP_ANONYMOUS) == 0 ||
      (long long)length < shim.mmapMinSize || ++shim.mmapCount != shim.mmapAt) {
    return 0;
  }
  fired("mmap", ENOMEM);
  errno = ENOMEM;
  return 1;
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  REAL(mmap);
  if (mmapFails(length, flags)) return MAP_FAILED;
  return real_mmap(address, length, protection, flags, fd, offset);
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  REAL(mmap64);
  if (mmapFails(length, flags)) return MAP_FAILED;
  return real_mmap64(address, length, protection, flags, fd, offset);
}

/* A directory's link count is 2 plus its subdirectories: one per arrival. */
static void waitAtRenameBarrier(void) {
  char arrival[4096];
  snprintf(arrival, sizeof arrival, "%s/%d", shim.renameBarrier, (int)getpid());
  mkdir(arrival, 0700);
  for (int waited = 0; waited < 6000; ++waited) {
    struct stat status;
    if (stat(shim.renameBarrier, &status) == 0 &&
        (long long)status.st_nlink >= 2 + shim.renameBarrierCount) {
      return;
    }
    usleep(10000);
  }
}

int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
  REAL(renameat);
  if (shim.renameBarrier != NULL && *shim.renameBarrier != '\0') waitAtRenameBarrier();
  return real_renameat(fromDirectory, from, toDirectory, to);
}
