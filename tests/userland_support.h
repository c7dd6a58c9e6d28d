// The other userlands of the portability tests: a minimal Debian 11 root
// (glibc 2.31, older than what this machine builds against) and a root that
// has musl and busybox but no glibc at all. Each root is made once and kept
// in the build tree (ZOLVAR_USERLAND_DIR); a run in it mounts /proc there
// and unmounts it again.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/process_runner.h"
#include "tests/support/scratch_dir.h"

namespace zolvar::test {

inline std::string firstExecutable(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

inline std::string qemuPath() {
  return firstExecutable({ZOLVAR_QEMU_AARCH64, "/usr/bin/qemu-aarch64-static"});
}

inline ProcessResult runQuietly(const std::vector<std::string>& argv,
                                std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  return runProcess({.argv = argv, .timeout = timeout});
}

// A root of another userland, made on first use below the build tree.
struct Userland {
  const char* name;
  // Makes the root at `root`, which does not exist yet. Returns why it
  // cannot be made when that is no fault of the test (skip), or empty.
  std::string (*make)(const std::string& root, const std::string& log);
  // Why a glibc launcher built here fails in it.
  const char* glibcFailure;
};

inline void PrintTo(const Userland& userland, std::ostream* out) {
  *out << userland.name;
}

inline std::string makeBullseye(const std::string& root, const std::string& log) {
  const std::string debootstrap =
      firstExecutable({"/usr/sbin/debootstrap", "/usr/bin/debootstrap"});
  if (debootstrap.empty()) return "debootstrap is not installed";
  ProcessResult r = runQuietly(
      {debootstrap, "--variant=minbase", "bullseye", root, "http://deb.debian.org/debian"},
      std::chrono::minutes(15));
  writeFile(log, r.out + r.err);
  if (r.exitedWith(0)) return {};
  const std::string text = r.out + r.err;
  for (const char* unreachable :
       {"Failed getting release file", "Couldn't download", "Temporary failure resolving",
        "Could not resolve", "Connection refused", "Network is unreachable"}) {
    if (text.find(unreachable) != std::string::npos) {
      return "debootstrap cannot reach the Debian archive (log: " + log + ")";
    }
  }
  ADD_FAILURE() << "debootstrap failed (log: " << log << "): " << r.describe();
  return "debootstrap failed";
}

// root's entry in the password database of a root that has none, which
// musl's getpwuid reads and glibc's finds through its default "files".
inline void givePasswordEntry(const std::string& root) {
  if (!pathExists(root + "/etc/passwd"))
    writeFile(root + "/etc/passwd", "root:x:0:0:root:/:/bin/sh\n");
}

// musl's own files as Debian installs them, busybox for the shell and the
// tools the example uses, and nothing of glibc.
inline std::string makeMuslRoot(const std::string& root, const std::string&) {
  const std::string busybox = firstExecutable({"/bin/busybox", "/usr/bin/busybox"});
  if (busybox.empty()) return "busybox is not installed (busybox-static)";
  ProcessResult kind =
      runQuietly({"/usr/bin/dpkg-query", "-W", "-f=${db:Status-Status}", "busybox-static"});
  if (kind.out != "installed") return "busybox-static is not installed";
  if (!runQuietly({"/usr/bin/dpkg", "-L", "musl"}).exitedWith(0)) return "musl is not installed";
  for (const char* directory : {"/bin", "/usr/lib", "/tmp", "/var/tmp", "/proc", "/etc"}) {
    makeDirectory(root + directory);
  }
  // /lib is a link to usr/lib, as in Debian, so that the loader's own link
  // resolves there.
  makeLink(root + "/lib", "usr/lib");
  // The package's files and links; the directories come with them.
  ProcessResult copied =
      runQuietly({"/bin/sh", "-c",
                  "cd / && dpkg -L musl | while read -r f; do [ -e \"$f\" ] && [ ! -d \"$f\" ] && "
                  "echo \"${f#/}\"; done | tar -cf - --no-recursion -T - | "
                  "tar -xf - --keep-directory-symlink -C \"$0\"",
                  root});
  EXPECT_TRUE(copied.exitedWith(0)) << copied.describe();
  ProcessResult installed = runQuietly({"/bin/cp", busybox, root + "/bin/busybox"});
  EXPECT_TRUE(installed.exitedWith(0)) << installed.describe();
  ProcessResult linked =
      runQuietly({"/usr/sbin/chroot", root, "/bin/busybox", "--install", "-s", "/bin"});
  EXPECT_TRUE(linked.exitedWith(0)) << linked.describe();
  chmod((root + "/tmp").c_str(), 01777);
  chmod((root + "/var/tmp").c_str(), 01777);
  givePasswordEntry(root);
  return copied.exitedWith(0) && installed.exitedWith(0) && linked.exitedWith(0)
             ? std::string()
             : "the musl root could not be made";
}

// Why a root cannot be used here, or empty.
inline std::string rootsUnusable() {
  if (geteuid() != 0) return "chroot and mounting /proc need root";
  if (access("/usr/sbin/chroot", X_OK) != 0) return "chroot is not installed";
  return {};
}

// The root, made into <name>.partial and renamed when complete, so that an
// interrupted run starts again.
inline std::string prepareRoot(const Userland& userland, std::string& root) {
  const std::string base = std::string(ZOLVAR_USERLAND_DIR) + "/" + userland.name;
  root = base;
  if (isDirectory(root)) return {};
  const std::string partial = base + ".partial";
  runQuietly({"/bin/rm", "-rf", partial});
  makeDirectory(ZOLVAR_USERLAND_DIR);
  std::string reason = userland.make(partial, base + ".log");
  if (!reason.empty()) return reason;
  if (rename(partial.c_str(), root.c_str()) != 0) return "cannot rename " + partial;
  return {};
}

// /proc mounted in the root for as long as it lives.
class ProcMount {
 public:
  explicit ProcMount(const std::string& root) : proc_(root + "/proc") {
    makeDirectory(proc_);
    ProcessResult r = runQuietly({"/bin/mount", "-t", "proc", "proc", proc_});
    mounted_ = r.exitedWith(0);
    EXPECT_TRUE(mounted_) << r.describe();
  }
  ~ProcMount() {
    if (!mounted_) return;
    ProcessResult r = runQuietly({"/bin/umount", proc_});
    EXPECT_TRUE(r.exitedWith(0)) << r.describe();
  }
  ProcMount(const ProcMount&) = delete;
  ProcMount& operator=(const ProcMount&) = delete;

  bool mounted() const {
    return mounted_;
  }

 private:
  std::string proc_;
  bool mounted_ = false;
};

// True while something is mounted on the directory.
inline bool isMountPoint(const std::string& directory) {
  struct stat inside, parent;
  return stat(directory.c_str(), &inside) == 0 && stat((directory + "/..").c_str(), &parent) == 0 &&
         inside.st_dev != parent.st_dev;
}

// argv in the root with a minimal environment, and `environment` besides.
inline ProcessResult runInRoot(const std::string& root, const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& environment = {}) {
  ProcessOptions options{.timeout = std::chrono::seconds(60)};
  options.argv = {"/usr/sbin/chroot", root};
  options.argv.insert(options.argv.end(), argv.begin(), argv.end());
  options.clearEnvironment = true;
  options.setEnvironment = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/"}, {"LANG", "C"}};
  options.setEnvironment.insert(environment.begin(), environment.end());
  return runProcess(options);
}

// The roots, each with why a glibc launcher built here fails in it.
inline const Userland USERLANDS[] = {{"bullseye", makeBullseye, "GLIBC_2.34"},
                                     {"musl", makeMuslRoot, "No such file or directory"}};

}  // namespace zolvar::test
