/*
 * Makes edited copies of ELF objects: the source is copied, patchelf changes the copy, and the
 * copy is read back to find where the interpreter field ended up. The placeholder is then written
 * into that field, so it has to come after patchelf. editElfCopies runs this for many jobs on a
 * few threads, which share only a job counter and write to separate result and error slots.
 */
#include "tool/bundle/elf_editor.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include "format/interpreter_fill.h"
#include "tool/bundle/elf_object.h"
#include "tool/child_process.h"
#include "tool/file_util.h"
#include "tool/tool_error.h"

namespace {

constexpr size_t COPY_BUFFER_SIZE = 1 << 20;
// Each edit is a patchelf process; a few at a time hide their start.
constexpr unsigned EDITORS_MAX = 8;

void copyFile(const std::string& source, const std::string& target) {
  UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw osError(source, errno);
  // O_EXCL makes an existing target an error instead of overwriting it. The mode is fixed at
  // creation, so the source's permissions are not carried over.
  UniqueFd out(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) throw osError(target, errno);
  std::vector<char> buffer(COPY_BUFFER_SIZE);
  for (;;) {
    ssize_t got = read(in.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw osError(source, errno);
    }
    if (got == 0) break;
    writeAll(out.get(), buffer.data(), static_cast<size_t>(got), target);
  }
  // Closed by hand because a write error may surface only at close, where a destructor could not
  // report it.
  if (close(out.release()) != 0) throw osError(target, errno);
}

// Falls back to the whole text when the first line is empty, so a message that begins with a
// newline is not lost.
std::string firstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? text : line;
}

// Runs patchelf with its messages caught, so that a failure is one line.
void runPatchelf(const std::vector<std::string>& arguments, const std::string& source) {
  ChildEnd end = runChild(ChildRun{arguments, "", ChildOutput::Captured});
  if (end.succeeded()) return;
  // A patchelf that could not be started is told apart from one that ran and failed: the first
  // concerns the installation, the second this source.
  if (end.startError != 0) {
    throw ToolError(
        "--bundle-libraries edits ELF objects with patchelf (Debian package "
        "patchelf): cannot run patchelf: " +
        std::string(strerror(end.startError)));
  }
  throw pathError(source, "patchelf could not edit it: " + firstLine(end.output));
}

// An ordinary interpreter path does not count, as its field has another size; only a field of
// exactly the reserved length can be reused.
bool hasInterpreterField(const ElfObject& object) {
  return object.hasInterpreter && object.interpreterSize == INTERPRETER_FIELD_SIZE;
}

}  // namespace

EditedObject editElfCopy(const std::string& source, const std::string& staged,
                         const ElfEdit& edit) {
  copyFile(source, staged);
  // An object that an earlier pack edited (a tree extracted and packed
  // again) has its field already: patchelf would add another each time.
  bool hasField = edit.reserveInterpreter && hasInterpreterField(readElfObject(staged));
  std::vector<std::string> arguments = {"patchelf"};
  if (edit.reserveInterpreter && !hasField) {
    // A path of the field's length less its NUL makes the field; its bytes
    // are replaced below.
    arguments.push_back("--set-interpreter");
    arguments.push_back(std::string(INTERPRETER_FIELD_SIZE - 1, 'X'));
  }
  // Three cases: an unset runpath leaves the object's own alone, an empty one removes it, and
  // another value replaces it.
  if (edit.runpath && edit.runpath->empty()) {
    arguments.push_back("--remove-rpath");
  } else if (edit.runpath) {
    arguments.push_back("--set-rpath");
    arguments.push_back(*edit.runpath);
  }
  // The list starts with the program's name, so a size of 1 means there is nothing to edit and no
  // process is started.
  if (arguments.size() > 1) {
    arguments.push_back(staged);
    runPatchelf(arguments, source);
  }

  EditedObject edited;
  // Read again because patchelf may have moved the field; an offset from before the edit could
  // point at other bytes.
  ElfObject object = readElfObject(staged);
  if (edit.reserveInterpreter) {
    if (!hasInterpreterField(object)) {
      throw pathError(source, "patchelf left no interpreter field of " +
                                  std::to_string(INTERPRETER_FIELD_SIZE) + " bytes");
    }
    unsigned char field[INTERPRETER_FIELD_SIZE];
    storeInterpreterPlaceholder(field, INTERPRETER_FIELD_SIZE);
    UniqueFd fd(open(staged.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0) throw osError(staged, errno);
    if (pwrite(fd.get(), field, sizeof field, static_cast<off_t>(object.interpreterOffset)) !=
        static_cast<ssize_t>(sizeof field)) {
      throw osError(staged, errno);
    }
    if (close(fd.release()) != 0) throw osError(staged, errno);
    edited.interpreterOffset = object.interpreterOffset;
    edited.interpreterSize = INTERPRETER_FIELD_SIZE;
  }
  struct stat status;
  if (stat(staged.c_str(), &status) != 0) throw osError(staged, errno);
  edited.size = static_cast<uint64_t>(status.st_size);
  return edited;
}

std::vector<EditedObject> editElfCopies(const std::vector<ElfCopyJob>& jobs) {
  std::vector<EditedObject> results(jobs.size());
  std::vector<std::exception_ptr> errors(jobs.size());
  std::atomic<size_t> next{0};
  // The atomic counter hands each index to one thread, so results[i] and errors[i] need no lock.
  // The exception is kept because one that leaves a thread's function would end the process.
  auto work = [&] {
    for (size_t i = next++; i < jobs.size(); i = next++) {
      try {
        results[i] = editElfCopy(jobs[i].source, jobs[i].staged, jobs[i].edit);
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
  };
  // hardware_concurrency may return 0, hence the floor of 1. On 16 cores, 3 jobs get 3 editors and
  // 20 jobs get 8; with no jobs, work returns at once.
  unsigned count = std::min<size_t>(
      {jobs.size(), std::max(1u, std::thread::hardware_concurrency()), EDITORS_MAX});
  std::vector<std::thread> editors;
  // Starts at 1 because the calling thread is an editor too.
  for (unsigned i = 1; i < count; ++i) editors.emplace_back(work);
  work();
  for (std::thread& editor : editors) editor.join();
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  return results;
}
