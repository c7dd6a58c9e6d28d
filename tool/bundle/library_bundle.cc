/*
 * Makes a packed tree carry the shared libraries its ELF objects need, and points those objects at
 * the carried copies. Bundler::run scans the tree, resolves the names each object needs to a tree
 * directory or a system file, and queues copied system files on the same list so that their needs
 * are followed too. Run paths are then rewritten in staged copies, and plan entries are added for
 * the loader, the libraries and links. Plan indices taken in the scan must hold until the edits
 * are done, so entries are appended and reordered only after that.
 */
#include "tool/bundle/library_bundle.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "format/interpreter_fill.h"
#include "tool/bundle/elf_editor.h"
#include "tool/bundle/elf_object.h"
#include "tool/bundle/library_directories.h"
#include "tool/file_util.h"
#include "tool/progress_line.h"
#include "tool/tool_error.h"

namespace {

// glibc's libraries beside libc: a program loads some of them only with
// dlopen (ctypes, NSS), which no DT_NEEDED shows, and any of them taken from
// the host would meet a libc of another version.
const char* const GLIBC_FAMILY[] = {
    "libc.so.6",   "libm.so.6",         "libmvec.so.1",    "libpthread.so.0",
    "libdl.so.2",  "librt.so.1",        "libresolv.so.2",  "libutil.so.1",
    "libanl.so.1", "libnss_files.so.2", "libnss_dns.so.2",
};

// Limits on what one message lists: libraries by size in the summary, and directories searched in
// the error for a library that was not found.
constexpr size_t LARGEST_NAMED = 3;
constexpr size_t DIRECTORIES_NAMED = 4;

// Keeps empty parts: "a::b" gives "a", "", "b", and an empty text gives one empty part, not none.
// Callers that want no parts for an empty text must test for it first.
std::vector<std::string> splitOn(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// An empty parent is the root of the tree, so the name then gets no leading slash. Entry names
// stay relative this way.
std::string joinName(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

// Gives "" for a name at the root of the tree, which joinName accepts as a parent.
std::string parentOf(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? "" : name.substr(0, slash);
}

std::string leafOf(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// A '/'-separated path inside the tree with "." and ".." resolved; none when
// it leaves the tree.
std::optional<std::string> normalizedInside(const std::string& path) {
  std::vector<std::string> kept;
  for (const std::string& component : splitOn(path, '/')) {
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      // For "bin/../../lib", "bin" is kept and popped again, and the second ".." finds nothing
      // left: the path leaves the tree. A path that ends at the root itself gives an empty string,
      // which callers must tell apart from none.
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(component);
  }
  std::string joined;
  for (const std::string& component : kept) joined = joinName(joined, component);
  return joined;
}

// "$ORIGIN/<the way from directory from to directory to>".
std::string originPath(const std::string& from, const std::string& to) {
  // splitOn would give one empty component for the root, which would count as a level to climb, so
  // the root is made an empty list here.
  std::vector<std::string> a = from.empty() ? std::vector<std::string>{} : splitOn(from, '/');
  std::vector<std::string> b = to.empty() ? std::vector<std::string>{} : splitOn(to, '/');
  // Only the part after the shared leading components is walked. From "app/bin" to "app/lib/x" one
  // component is shared, which gives "$ORIGIN/../lib/x"; equal directories give plain "$ORIGIN".
  size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
  std::string path = "$ORIGIN";
  for (size_t i = common; i < a.size(); ++i) path += "/..";
  for (size_t i = common; i < b.size(); ++i) path += "/" + b[i];
  return path;
}

// Replaces both spellings, ${TOKEN} and $TOKEN, wherever they occur. The search restarts at the
// front after each replacement, so value must not contain the token itself or the loop would not
// end.
std::string replaceToken(std::string text, const std::string& token, const std::string& value) {
  for (const std::string& form : {"${" + token + "}", "$" + token}) {
    size_t at;
    while ((at = text.find(form)) != std::string::npos) text.replace(at, form.size(), value);
  }
  return text;
}

// Sets rest only on a match, and leaves its leading slash in place: "$ORIGIN/../lib" gives
// "/../lib" and "$ORIGIN" gives "". Callers can therefore append rest straight to a directory. The
// token must end at a slash or at the end, so "$ORIGINAL/lib" is no match.
bool startsWithOrigin(const std::string& entry, std::string* rest) {
  for (const char* token : {"$ORIGIN", "${ORIGIN}"}) {
    size_t length = strlen(token);
    if (entry.compare(0, length, token) == 0 && (entry.size() == length || entry[length] == '/')) {
      *rest = entry.substr(length);
      return true;
    }
  }
  return false;
}

// Gives "" when the path cannot be resolved, for instance for a dangling link, so callers that go
// on with the result need to consider the empty case.
std::string realPathOf(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return "";
  return resolved;
}

// Uses stat, so a link to a regular file counts as one; a path that cannot be examined counts as
// not regular.
bool isRegularFile(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// musl's loader is its C library and answers these names itself.
bool muslAnswersItself(const std::string& name) {
  // The name must end after ".so" or go on with a dot: "libm.so.6" matches through "m", while
  // "libmvec.so.1" and "libcrypt.so.1" match none of the parts.
  for (const char* part : {"c", "pthread", "rt", "m", "dl", "util", "xnet"}) {
    std::string prefix = std::string("lib") + part + ".so";
    if (name.compare(0, prefix.size(), prefix) == 0 &&
        (name.size() == prefix.size() || name[prefix.size()] == '.')) {
      return true;
    }
  }
  return false;
}

// Matches the directory's own name and names below it. The slash in the second comparison keeps
// out a sibling whose name merely begins the same way.
bool insideBundleDirectory(const std::string& name) {
  std::string reserved = BUNDLED_LIBRARIES_DIRECTORY;
  return name == reserved || name.compare(0, reserved.size() + 1, reserved + "/") == 0;
}

// A loader's file name: ld-linux-x86-64.so.2, ld-musl-aarch64.so.1, ...
bool namesLoader(const std::string& leaf) {
  return leaf.compare(0, 3, "ld-") == 0 && leaf.find(".so") != std::string::npos;
}

// The plan index of the loader of a bundle that an earlier pack made and
// `zolvar extract` wrote out: an ELF file named as a loader directly in
// BUNDLED_LIBRARIES_DIRECTORY. SIZE_MAX when the tree has none, for a
// directory of that name without a loader is the application's own.
size_t earlierBundleLoader(const PackPlan& plan) {
  std::string prefix = std::string(BUNDLED_LIBRARIES_DIRECTORY) + "/";
  for (size_t i = 0; i < plan.entries.size(); ++i) {
    const PackEntry& entry = plan.entries[i];
    if (entry.isLink || entry.name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string leaf = entry.name.substr(prefix.size());
    // The name is tested before the content, so only files that look like a loader directly in the
    // directory are opened.
    if (leaf.find('/') != std::string::npos || !namesLoader(leaf)) continue;
    if (readElfObject(entry.sourcePath).isElf) return i;
  }
  return SIZE_MAX;
}

// One record per (entry name -> field); the loader's entry name heads it.
std::vector<unsigned char> interpreterFillFrame(
    const PackPlan& plan, const std::string& loaderEntry,
    const std::map<std::string, InterpreterFillRecord>& fields) {
  // Nothing to fill in means no frame at all, not a frame with a head and zero records.
  if (fields.empty()) return {};
  std::vector<InterpreterFillRecord> records;
  // Walking the plan rather than the map puts the records in ascending entry order. The index is
  // set here because fields hold 0 until the position of an entry is known, so the plan must not
  // be reordered after this call.
  for (size_t i = 0; i < plan.entries.size(); ++i) {
    auto field = fields.find(plan.entries[i].name);
    if (field == fields.end()) continue;
    InterpreterFillRecord record = field->second;
    record.entryIndex = static_cast<uint32_t>(i);
    records.push_back(record);
  }
  std::vector<unsigned char> frame(
      interpreterFillFrameSize(loaderEntry.size(), static_cast<uint32_t>(records.size())));
  storeInterpreterFillHead(frame.data(), loaderEntry.data(), loaderEntry.size(),
                           static_cast<uint32_t>(records.size()));
  // The size of a frame without records is the offset at which the first record goes, right behind
  // the head and the loader's name.
  size_t at = interpreterFillFrameSize(loaderEntry.size(), 0);
  for (const InterpreterFillRecord& record : records) {
    storeInterpreterFillRecord(frame.data() + at, record);
    at += INTERPRETER_FILL_RECORD_SIZE;
  }
  return frame;
}

enum class CLibrary { Glibc, Musl };

// An object whose needs must be met, of one of two kinds. A file of the tree has entry set and no
// hostDir or bundledName; a library copied from the system has entry at SIZE_MAX and both of the
// others. For a copied library, display is also the file that gets read and packed.
struct Loadable {
  std::string display;      // the path messages name
  std::string treeDir;      // its directory in the unpacked tree
  std::string hostDir;      // a library copied from the system: where it was
  size_t entry = SIZE_MAX;  // a file of the tree: its plan entry
  std::string bundledName;  // a copied library: its entry name
  ElfObject elf;
  std::vector<std::string> dependencyDirs;  // in the tree, first found first
};

// Where a need was met. With loader set, treeDir is empty and must not become a run path entry,
// since the kernel starts the loader by its own path and it is already there when libraries are
// searched.
struct Found {
  bool loader = false;  // the need is the loader (or musl's C library)
  std::string treeDir;
};

// Does one bundling pass over one plan, which it changes in place. It keeps references to dir,
// plan and options, so these must outlive it, and its state is built up step by step, so run is
// meant to be called once.
class Bundler {
 public:
  Bundler(const std::string& dir, PackPlan& plan, const BundleOptions& options)
      : dir_(dir),
        plan_(plan),
        options_(options),
        target_(targetLibrariesFor(options.target)),
        realDir_(realPathOf(dir)) {}

  LibraryBundle run() {
    // Has to come before the refusal below, which would otherwise reject the names of the earlier
    // bundle as reserved.
    dropEarlierBundle();
    refuseReservedNamesAndSetIds();
    indexTree();
    scanTree();
    // A tree without dynamic objects, say of scripts and static programs, needs no loader and no
    // libraries.
    if (objects_.empty()) return {};
    chooseCLibrary();
    // The size is read again on each turn because resolving can append copied libraries to
    // objects_. The loop thus reaches needs of needs, and ends because a soname is copied only
    // once.
    for (size_t i = 0; i < objects_.size(); ++i) resolveNeeds(i);
    bool needsLoader = std::any_of(objects_.begin(), objects_.end(), [](const Loadable& object) {
      return object.entry != SIZE_MAX && object.elf.startsThroughLoader();
    });
    // The loader is carried if a program of the tree starts through it, or if resolving met a need
    // for it by name, as a library alone can have.
    if (needsLoader || loaderNeeded_) addLoader();
    // These libraries have to match the loader's version, so they are taken from the system only
    // when the loader is too. A tree with its own loader keeps to its own set.
    if (cLibrary_ == CLibrary::Glibc && !loaderFromTree_ && !loaderEntry_.empty()) {
      addGlibcFamily();
    }
    LibraryBundle bundle;
    // Edits use plan indices and decide which file is packed for each copied library, so they
    // precede the new entries. The fill frame stores final positions and so comes after the
    // ordering.
    applyEdits(bundle);
    addBundledEntries(bundle);
    orderPlannedEntries(plan_);
    bundle.fillFrame = fillFrame();
    return bundle;
  }

 private:
  std::string display(const std::string& name) const {
    std::string base = dir_;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base + "/" + name;
  }

  // Bundled anew from the library directories, as the tree it was made
  // from would be: its copies are of the system that packed it then.
  void dropEarlierBundle() {
    if (earlierBundleLoader(plan_) == SIZE_MAX) return;
    std::erase_if(plan_.entries,
                  [](const PackEntry& entry) { return insideBundleDirectory(entry.name); });
  }

  void refuseReservedNamesAndSetIds() {
    // Names are checked for links as well, but modes only for the other entries: a link has no
    // set-ID bit of its own, and its target is checked where it is itself an entry.
    for (const PackEntry& entry : plan_.entries) {
      if (insideBundleDirectory(entry.name)) {
        throw pathError(entry.sourcePath,
                        "name reserved for the libraries that --bundle-libraries adds");
      }
      if (entry.isLink) continue;
      struct stat status;
      if (lstat(entry.sourcePath.c_str(), &status) != 0) throw osError(entry.sourcePath, errno);
      if ((status.st_mode & (S_ISUID | S_ISGID)) != 0) {
        throw pathError(entry.sourcePath,
                        std::string((status.st_mode & S_ISUID) != 0 ? "setuid" : "setgid") +
                            " file: --bundle-libraries refuses it, since the loader ignores "
                            "$ORIGIN for it");
      }
    }
  }

  // Every name of the tree that the loader could open as a file: regular
  // files, and links that lead to one inside the tree.
  void indexTree() {
    for (const PackEntry& entry : plan_.entries) {
      if (entry.isLink) {
        std::string real = realPathOf(entry.sourcePath);
        // The slash after the real directory makes the match end at a whole component: with the
        // tree at /srv/app, a link into /srv/app2 is outside. Links that dangle or lead to a
        // directory are left out too.
        if (real.empty() || real.compare(0, realDir_.size() + 1, realDir_ + "/") != 0 ||
            !isRegularFile(real)) {
          continue;
        }
      }
      treeFiles_.insert(entry.name);
      // Several directories may hold the same file name. They are kept in plan order, and
      // searchTree and addLoader take the first when nothing ranks them otherwise.
      byLeaf_[leafOf(entry.name)].push_back(entry.name);
    }
  }

  void scanTree() {
    for (size_t i = 0; i < plan_.entries.size(); ++i) {
      const PackEntry& entry = plan_.entries[i];
      if (entry.isLink) continue;
      ElfObject elf = readElfObject(entry.sourcePath);
      // Relocatable objects and core files are ELF too but are not mapped by the loader, so they
      // may be of another machine without harm to the pack.
      if (!elf.isElf || !elf.loadable()) continue;
      // Comes before the test for a dynamic segment, so a static program for another machine is
      // refused as well.
      if (!elf.readable || elf.machine != target_.machine) {
        throw pathError(entry.sourcePath, "an ELF object for " +
                                              elfMachineName(elf.machine, elf.elfClass) +
                                              ", not for " + elfMachineName(target_.machine) +
                                              " (the target's machine)");
      }
      if (!elf.dynamic) continue;
      Loadable object;
      object.display = entry.sourcePath;
      object.treeDir = parentOf(entry.name);
      // This index is used again in applyEdits, so plan entries must not be removed or moved in
      // between.
      object.entry = i;
      object.elf = std::move(elf);
      objects_.push_back(std::move(object));
    }
  }

  // The first program that names a loader settles the C library, and a later one of the other kind
  // stops the pack, since one set of libraries cannot serve both. This also settles the system
  // directories, so it must run before needs are resolved.
  void chooseCLibrary() {
    for (const Loadable& object : objects_) {
      if (!object.elf.startsThroughLoader()) continue;
      std::string loader = leafOf(object.elf.interpreter);
      CLibrary kind = loader.compare(0, 8, "ld-musl-") == 0 ? CLibrary::Musl : CLibrary::Glibc;
      if (loaderName_.empty()) {
        loaderName_ = loader;
        cLibrary_ = kind;
        interpreterPath_ = object.elf.interpreter;
      } else if (kind != cLibrary_) {
        throw pathError(object.display, "starts through " + object.elf.interpreter +
                                            ", another C library than " + interpreterPath_ +
                                            " of the rest of the tree");
      }
    }
    // A tree of shared libraries alone names no loader. It is treated as glibc's, and the name is
    // still needed so that a library listing the loader among its needs is recognized.
    if (loaderName_.empty()) {
      loaderName_ = target_.arch == "aarch64" ? "ld-linux-aarch64.so.1" : "ld-linux-x86-64.so.2";
    }
  }

  const std::vector<std::string>& systemDirectories() const {
    return cLibrary_ == CLibrary::Musl ? target_.muslDirectories : target_.glibcDirectories;
  }

  // A file of the system that the target's loader would take: a regular
  // ELF object of the target's machine (others it passes over).
  bool usableHostLibrary(const std::string& path) const {
    // Tested first because a candidate that does not exist is an ordinary outcome of a search,
    // while readElfObject throws for a file it cannot read.
    if (!isRegularFile(path)) return false;
    ElfObject elf = readElfObject(path);
    return elf.isElf && elf.readable && elf.machine == target_.machine && elf.loadable();
  }

  // The first directory with a usable file wins, so the order of the target's list matters. Gives
  // "" when none has one.
  std::string searchSystem(const std::string& name) const {
    for (const std::string& directory : systemDirectories()) {
      std::string path = directory + "/" + name;
      if (usableHostLibrary(path)) return path;
    }
    return "";
  }

  // The tree's file for name in the tree directory, if any.
  bool inTreeDirectory(const std::string& directory, const std::string& name) const {
    return treeFiles_.count(joinName(directory, name)) != 0;
  }

  // Follows the object's own search path before the rest of the tree and the system are tried.
  // None means that no entry led to the name, not an error.
  std::optional<Found> searchRunPath(const Loadable& object, const std::string& name) {
    const ElfObject& elf = object.elf;
    // As for the loader, a DT_RUNPATH makes it ignore any DT_RPATH of the same object.
    std::string runPath = elf.hasRunpath ? elf.runpath : elf.hasRpath ? elf.rpath : "";
    if (runPath.empty()) return std::nullopt;
    for (std::string entry : splitOn(runPath, ':')) {
      if (entry.empty()) continue;
      entry =
          replaceToken(replaceToken(entry, "LIB", target_.libToken), "PLATFORM", target_.platform);
      std::string rest;
      if (startsWithOrigin(entry, &rest)) {
        // A copied library's $ORIGIN still means the system directory it came from, because its
        // neighbours are there and not yet in the tree. The entry becomes an absolute path and is
        // searched below.
        if (object.entry == SIZE_MAX) {
          entry = object.hostDir + rest;
        } else {
          // For a file of the tree, $ORIGIN stays within the tree: treeDir "bin" and rest
          // "/../lib" give "lib". An entry that leaves the tree, or whose directory lacks the
          // name, is passed over and the next one is tried.
          std::optional<std::string> inside = normalizedInside(object.treeDir + rest);
          if (inside && inTreeDirectory(*inside, name)) return Found{false, *inside};
          continue;
        }
      }
      // A relative entry would depend on the directory the program is started from, so it cannot
      // be resolved here.
      if (entry[0] != '/') continue;
      std::string path = entry + "/" + name;
      if (usableHostLibrary(path)) return Found{false, bundleHostLibrary(path, name)};
    }
    return std::nullopt;
  }

  std::optional<Found> searchTree(const Loadable& object, const std::string& name) const {
    auto named = byLeaf_.find(name);
    if (named == byLeaf_.end()) return std::nullopt;
    // One beside the object first, as its own directory would be searched.
    for (const std::string& entry : named->second) {
      if (parentOf(entry) == object.treeDir) return Found{false, object.treeDir};
    }
    // Any directory of the tree will do, even one the object's own path does not reach, because
    // newRunPath later adds the way to it.
    return Found{false, parentOf(named->second.front())};
  }

  // Meets one need, trying the loader, the object's run path, the tree and the system in that
  // order, and throws when none has it. It may append to objects_, which can move the object
  // passed in, so the reference must not be used after a library was copied.
  Found find(const Loadable& object, const std::string& name) {
    if (name == loaderName_ || (cLibrary_ == CLibrary::Musl && muslAnswersItself(name))) {
      loaderNeeded_ = true;
      return Found{true, ""};
    }
    // The loader opens a name with a slash as a path and searches no directories for it, so no run
    // path could lead it to a copy.
    if (name.find('/') != std::string::npos) {
      throw pathError(object.display,
                      "needs " + name + ", a path, which --bundle-libraries cannot carry");
    }
    if (std::optional<Found> found = searchRunPath(object, name)) return *found;
    if (std::optional<Found> found = searchTree(object, name)) return *found;
    std::string path = searchSystem(name);
    if (!path.empty()) return Found{false, bundleHostLibrary(path, name)};
    std::string places;
    const std::vector<std::string>& directories = systemDirectories();
    for (size_t i = 0; i < directories.size() && i < DIRECTORIES_NAMED; ++i) {
      places += (i == 0 ? "" : ", ") + directories[i];
    }
    if (directories.size() > DIRECTORIES_NAMED) places += ", ...";
    throw pathError(object.display, "needs " + name + ", which is neither in " + dir_ +
                                        " nor in the " + target_.arch + " library directories (" +
                                        places + ")");
  }

  void resolveNeeds(size_t index) {
    // A copy, because find can append to objects_ and move its elements while this loop runs. For
    // the same reason the object is looked up by index again after each find.
    std::vector<std::string> needed = objects_[index].elf.needed;
    for (const std::string& name : needed) {
      Found found = find(objects_[index], name);
      if (found.loader) continue;
      std::vector<std::string>& dirs = objects_[index].dependencyDirs;
      // Each directory is listed once, in the order found, which becomes the search order in the
      // new run path.
      if (std::find(dirs.begin(), dirs.end(), found.treeDir) == dirs.end()) {
        dirs.push_back(found.treeDir);
      }
    }
  }

  // Copies a system library once under its soname; another name that
  // objects need it by becomes a link to it. Gives its tree directory.
  std::string bundleHostLibrary(const std::string& path, const std::string& neededName) {
    // Links are followed first, so that the library's own file is packed and hostDir is the
    // directory it really lies in.
    std::string real = realPathOf(path);
    ElfObject elf = readElfObject(real);
    std::string soname = elf.soname.empty() ? neededName : elf.soname;
    if (soname == loaderName_) {
      loaderNeeded_ = true;
      return BUNDLED_LIBRARIES_DIRECTORY;
    }
    // Noted before the test for an earlier copy, so a second name for a library already copied
    // still gets its link. A need for "libz.so" met by a file with soname "libz.so.1" gives a link
    // libz.so to libz.so.1.
    if (soname != neededName) aliases_[neededName] = soname;
    // The soname is the key, so the first file found for it serves later needs too, even if their
    // search led to another file.
    if (bundled_.count(soname) != 0) return BUNDLED_LIBRARIES_DIRECTORY;
    std::string name = joinName(BUNDLED_LIBRARIES_DIRECTORY, soname);
    bundled_[soname] = real;
    Loadable object;
    object.display = real;
    object.treeDir = BUNDLED_LIBRARIES_DIRECTORY;
    object.hostDir = directoryOf(real);
    object.bundledName = name;
    object.elf = std::move(elf);
    // The new object's own needs are not resolved here but by the loop in run or in
    // addGlibcFamily, which comes to it later.
    objects_.push_back(std::move(object));
    return BUNDLED_LIBRARIES_DIRECTORY;
  }

  void addLoader() {
    // A loader in the tree is preferred. loaderSource_ then stays empty, which tells
    // addBundledEntries that no entry is to be added for it.
    auto inTree = byLeaf_.find(loaderName_);
    if (inTree != byLeaf_.end()) {
      loaderEntry_ = inTree->second.front();
      loaderFromTree_ = true;
      return;
    }
    std::string path = searchSystem(loaderName_);
    // The path that the programs name is a fallback for a loader outside the searched directories,
    // and is used only if it fits the target's machine.
    bool native = !interpreterPath_.empty() && usableHostLibrary(interpreterPath_);
    if (path.empty() && native) path = interpreterPath_;
    // With musl the loader and the C library are one file, so libc.so can stand in. It is still
    // packed under the loader's name.
    if (path.empty() && cLibrary_ == CLibrary::Musl) path = searchSystem("libc.so");
    if (path.empty()) {
      throw ToolError("--bundle-libraries: no " + loaderName_ + " (the loader of the tree's " +
                      target_.arch + " programs) in the library directories");
    }
    loaderEntry_ = joinName(BUNDLED_LIBRARIES_DIRECTORY, loaderName_);
    loaderSource_ = realPathOf(path);
  }

  void addGlibcFamily() {
    size_t before = objects_.size();
    for (const char* name : GLIBC_FAMILY) {
      // A library that was copied already or that the tree has under any directory is not taken
      // again. One the system lacks is skipped without an error, as not every system has the whole
      // set.
      if (bundled_.count(name) != 0 || byLeaf_.count(name) != 0) continue;
      std::string path = searchSystem(name);
      if (!path.empty()) bundleHostLibrary(path, name);
    }
    // The loop in run has ended by now, so the needs of the libraries added here are resolved
    // here, along with those of libraries they bring in.
    for (size_t i = before; i < objects_.size(); ++i) resolveNeeds(i);
  }

  // What an object's DT_RUNPATH becomes: its own entries that stay inside
  // the tree, then the way to each directory its needs were found in.
  std::optional<std::string> newRunPath(const Loadable& object) const {
    const ElfObject& elf = object.elf;
    if (object.dependencyDirs.empty()) {
      // A copied library keeps no path of the system it came from.
      if (object.entry == SIZE_MAX && (elf.hasRpath || elf.hasRunpath)) return std::string();
      return std::nullopt;
    }
    std::vector<std::string> entries;
    if (object.entry != SIZE_MAX) {
      std::string old = elf.hasRunpath ? elf.runpath : elf.hasRpath ? elf.rpath : "";
      for (const std::string& entry : splitOn(old, ':')) {
        std::string rest;
        // Absolute entries and those leading out of the tree are dropped. In "bin", the old path
        // "$ORIGIN/../lib:/opt/x" keeps only its first entry; a need found in "lib" then adds the
        // same text, and the duplicate is removed below, which leaves "$ORIGIN/../lib".
        if (startsWithOrigin(entry, &rest) && normalizedInside(object.treeDir + rest)) {
          entries.push_back(entry);
        }
      }
    }
    for (const std::string& directory : object.dependencyDirs) {
      entries.push_back(originPath(object.treeDir, directory));
    }
    std::string joined;
    std::set<std::string> seen;
    for (const std::string& entry : entries) {
      if (!seen.insert(entry).second) continue;
      joined += (joined.empty() ? "" : ":") + entry;
    }
    // Equal text is enough to skip the edit only if it already stands in a DT_RUNPATH alone. An
    // object with a DT_RPATH is edited even when the text would not change.
    if (elf.hasRunpath && !elf.hasRpath && elf.runpath == joined) return std::nullopt;
    return joined;
  }

  void applyEdits(LibraryBundle& bundle) {
    std::vector<ElfCopyJob> jobs;
    std::vector<Loadable*> edited;
    for (Loadable& object : objects_) {
      ElfEdit edit;
      edit.runpath = newRunPath(object);
      // Only programs of the tree get a reserved interpreter field; copied libraries are not
      // started through it.
      edit.reserveInterpreter = object.entry != SIZE_MAX && object.elf.startsThroughLoader();
      std::string source =
          object.entry != SIZE_MAX ? plan_.entries[object.entry].sourcePath : object.display;
      if (!edit.runpath && !edit.reserveInterpreter) {
        // An unedited copied library is packed straight from the system's file. Recording it
        // matters, since addBundledEntries looks up a source for each copied library.
        if (object.entry == SIZE_MAX) bundledSources_[object.bundledName] = source;
        continue;
      }
      std::string copy = options_.stagingDir + "/edited-" + std::to_string(jobs.size());
      jobs.push_back(ElfCopyJob{source, copy, edit});
      // The pointers stay valid because nothing is appended to objects_ in this method. edited,
      // jobs and results run in parallel, one element per job.
      edited.push_back(&object);
    }
    std::vector<EditedObject> results = editElfCopies(jobs);
    for (size_t i = 0; i < jobs.size(); ++i) {
      const Loadable& object = *edited[i];
      if (object.entry != SIZE_MAX) {
        PackEntry& entry = plan_.entries[object.entry];
        // The plan now reads the staged copy, so the user's own file is left unchanged. The size
        // must follow, since the edited copy can differ in length.
        entry.sourcePath = jobs[i].staged;
        entry.size = results[i].size;
        bundle.edited.push_back(entry.name);
        if (jobs[i].edit.reserveInterpreter) {
          // Keyed by entry name and with index 0, because the position is known only once the
          // entries have been added and ordered.
          fields_[entry.name] =
              InterpreterFillRecord{0, results[i].interpreterOffset, results[i].interpreterSize};
        }
      } else {
        bundledSources_[object.bundledName] = jobs[i].staged;
        bundle.edited.push_back(object.bundledName);
      }
    }
  }

  PackEntry bundledEntry(const std::string& name, const std::string& source,
                         const std::string& original, bool executable) const {
    // The size is that of the file packed, which may be an edited copy; the time and the
    // executable bit come from the system's file, so staging does not show in the pack.
    struct stat status;
    if (stat(source.c_str(), &status) != 0) throw osError(source, errno);
    struct stat originalStatus;
    if (stat(original.c_str(), &originalStatus) != 0) throw osError(original, errno);
    PackEntry entry;
    entry.name = name;
    entry.sourcePath = source;
    entry.executable = executable || (originalStatus.st_mode & S_IXUSR) != 0;
    entry.size = static_cast<uint64_t>(status.st_size);
    entry.modifiedSeconds = originalStatus.st_mtim.tv_sec;
    entry.modifiedNanoseconds = static_cast<uint32_t>(originalStatus.st_mtim.tv_nsec);
    return entry;
  }

  void addBundledEntries(LibraryBundle& bundle) {
    std::vector<PackEntry> added;
    if (!loaderSource_.empty()) {
      // Marked executable whatever its mode on the system, since programs are started through it.
      added.push_back(bundledEntry(loaderEntry_, loaderSource_, loaderSource_, true));
      bundle.added.push_back(BundledLibrary{loaderEntry_, loaderSource_, added.back().size});
    }
    for (const auto& [soname, original] : bundled_) {
      std::string name = joinName(BUNDLED_LIBRARIES_DIRECTORY, soname);
      added.push_back(bundledEntry(name, bundledSources_.at(name), original, false));
      bundle.added.push_back(BundledLibrary{name, original, added.back().size});
    }
    for (const auto& [alias, soname] : aliases_) {
      // If the other name is also the soname of a copied library, that file already has the entry
      // name and a link would clash with it.
      if (bundled_.count(alias) != 0) continue;
      PackEntry link;
      link.name = joinName(BUNDLED_LIBRARIES_DIRECTORY, alias);
      link.sourcePath = bundled_.count(soname) != 0 ? bundled_.at(soname) : loaderSource_;
      link.isLink = true;
      link.linkTarget = soname;
      added.push_back(std::move(link));
    }
    // Appended only now, when the indices held in objects_ have served their purpose.
    for (PackEntry& entry : added) plan_.entries.push_back(std::move(entry));
  }

  std::vector<unsigned char> fillFrame() const {
    return interpreterFillFrame(plan_, loaderEntry_, fields_);
  }

  // These three are references to the caller's objects; plan_ is the one that is changed.
  const std::string& dir_;
  PackPlan& plan_;
  const BundleOptions& options_;
  TargetLibraries target_;
  // Resolved once so that the real targets of links can be compared with it in indexTree.
  std::string realDir_;
  std::set<std::string> treeFiles_;
  std::map<std::string, std::vector<std::string>> byLeaf_;
  // Files of the tree come first, then copied libraries in the order they were found. It doubles
  // as the queue of objects whose needs are still to be resolved.
  std::vector<Loadable> objects_;
  CLibrary cLibrary_ = CLibrary::Glibc;
  std::string loaderName_;
  std::string interpreterPath_;
  bool loaderNeeded_ = false;
  bool loaderFromTree_ = false;
  std::string loaderEntry_;
  // Empty while no loader is to be copied, either because none is needed or because the tree has
  // its own.
  std::string loaderSource_;
  std::map<std::string, std::string> bundled_;         // soname -> the system's file
  std::map<std::string, std::string> aliases_;         // needed name -> soname
  std::map<std::string, std::string> bundledSources_;  // entry name -> file packed
  std::map<std::string, InterpreterFillRecord> fields_;
};

// A file of the tree whose headers are cut short or damaged starts on no
// loader: it is packed as it is, like any other file. One that cannot be
// read fails the pack where its content is read, with that message.
std::optional<ElfObject> readWholeElfObject(const std::string& path) {
  try {
    return readElfObject(path);
  } catch (const ToolError&) {
    return std::nullopt;
  }
}

}  // namespace

// Rebuilds the fill frame for a tree that already holds a bundle, without editing any file. Gives
// an empty frame when the tree has no such loader or no program that starts through it.
std::vector<unsigned char> earlierBundleFillFrame(const PackPlan& plan) {
  size_t loader = earlierBundleLoader(plan);
  if (loader == SIZE_MAX) return {};
  const std::string& loaderEntry = plan.entries[loader].name;
  // The leading slash makes the match below begin at a whole path component.
  std::string ending = "/" + loaderEntry;
  std::map<std::string, InterpreterFillRecord> fields;
  for (const PackEntry& entry : plan.entries) {
    if (entry.isLink || insideBundleDirectory(entry.name)) continue;
    std::optional<ElfObject> elf = readWholeElfObject(entry.sourcePath);
    // Only a field of exactly the reserved size can be filled in again; a program with its
    // original, shorter field is left out and keeps the loader it names.
    if (!elf || !elf->isElf || !elf->startsThroughLoader() ||
        elf->interpreterSize != INTERPRETER_FIELD_SIZE) {
      continue;
    }
    const std::string& path = elf->interpreter;
    // The field holds either the placeholder or a path filled in at an earlier place: with the
    // loader entry "d/ld.so", "/tmp/a/d/ld.so" matches and "/lib/ld.so" does not, as that names
    // the system's loader.
    bool namesCarried = path == INTERPRETER_PLACEHOLDER ||
                        (path.size() > ending.size() &&
                         path.compare(path.size() - ending.size(), ending.size(), ending) == 0);
    if (!namesCarried) continue;
    fields[entry.name] = InterpreterFillRecord{0, elf->interpreterOffset, INTERPRETER_FIELD_SIZE};
  }
  return interpreterFillFrame(plan, loaderEntry, fields);
}

// Changes plan in place and throws on the first problem, at which point the plan may already be
// partly changed.
LibraryBundle bundleLibraries(const std::string& dir, PackPlan& plan,
                              const BundleOptions& options) {
  return Bundler(dir, plan, options).run();
}

// Counts the loader and the copied libraries but not the links for other names, which are not
// listed in added.
std::string bundleSummary(const LibraryBundle& bundle) {
  uint64_t total = 0;
  for (const BundledLibrary& library : bundle.added) total += library.size;
  // Sorted in a copy to leave the bundle's order alone. Equal sizes go by name, so the same bundle
  // gives the same line.
  std::vector<BundledLibrary> largest = bundle.added;
  std::sort(largest.begin(), largest.end(), [](const BundledLibrary& a, const BundledLibrary& b) {
    return a.size != b.size ? a.size > b.size : a.name < b.name;
  });
  std::string line = "bundled " + std::to_string(bundle.added.size()) +
                     (bundle.added.size() == 1 ? " library, " : " libraries, ") +
                     formatSize(static_cast<double>(total));
  // With fewer libraries than the limit all are named, and with none the "largest" part is left
  // out entirely.
  for (size_t i = 0; i < largest.size() && i < LARGEST_NAMED; ++i) {
    line += (i == 0 ? "; largest " : ", ") + leafOf(largest[i].name) + " " +
            formatSize(static_cast<double>(largest[i].size));
  }
  line += "; edited " + std::to_string(bundle.edited.size()) + " ELF " +
          (bundle.edited.size() == 1 ? "object" : "objects");
  return line;
}
