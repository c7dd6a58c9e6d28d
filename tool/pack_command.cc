#include "tool/pack_command.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "naming/default_path_spec.h"
#include "tool/file_util.h"
#include "tool/launcher_linker.h"
#include "tool/pack.h"
#include "tool/path_spec_check.h"
#include "tool/payload_writer.h"
#include "tool/progress_line.h"
#include "tool/tool_error.h"

namespace {

int parseInteger(const std::string& option, const std::string& text) {
  errno = 0;
  char* end = nullptr;
  long value = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX) {
    throw ToolError(option + ": not a number: " + text);
  }
  return static_cast<int>(value);
}

void checkPathSpec(const std::string& spec) {
  std::string unknown;
  if (findUnknownPathSpecName(spec, &unknown)) {
    throw ToolError("--spec " + spec + ": unknown variable {" + unknown + "}");
  }
}

LinkOptions linkOptionsOf(const CommandLine& line) {
  LinkOptions options;
  options.strip = !line.has("--no-strip");
  return options;
}

struct WrittenBlob {
  StreamTotals totals;
  uint64_t length = 0;
};

// The writer, with its worker threads, ends here: before the compiler is
// forked for the link.
WrittenBlob writeBlob(const PackPlan& plan, const std::string& blobPath,
                      const CompressionSettings& settings, bool quiet, bool forcedProgress) {
  PayloadWriter writer(blobPath, settings);
  ProgressLine progress(plannedStreamBytes(plan),
                        !quiet && (forcedProgress || isatty(STDERR_FILENO)), forcedProgress);
  writer.onProgress([&progress](uint64_t done) { progress.update(done); });
  WrittenBlob blob;
  blob.totals = writeEntryStream(plan, writer);
  blob.length = writer.finish();
  return blob;
}

}  // namespace

int runPack(const CommandLine& line) {
  auto started = std::chrono::steady_clock::now();
  std::string program = line.value("--program", "");
  std::string output = line.value("-o", "");
  std::string spec = line.value("--spec", DEFAULT_PATH_SPEC);
  bool quiet = line.has("--quiet");
  CompressionSettings settings;
  settings.level = parseInteger("--level", line.value("--level", "19"));
  settings.windowLog = parseInteger("--window-log", line.value("--window-log", "23"));
  const std::string& dir = line.operands[0];

  checkCompressionSettings(settings);
  checkPathSpec(spec);
  RuntimeFiles runtime = findRuntime(line.value("--runtime", ""));
  PackPlan plan = planPack(dir, program);
  for (const std::string& warning : plan.warnings) fprintf(stderr, "zolvar: %s\n", warning.c_str());
  // Reserved only after the walk, so that an output inside DIR is not packed.
  PendingOutput pending(output);

  PrivateTempDir work;
  std::string blobPath = work.file("payload.blob");
  WrittenBlob blob = writeBlob(plan, blobPath, settings, quiet, line.has("--progress"));
  linkLauncher(runtime, blobPath, blob.length, spec, work, pending.temporaryPath(),
               linkOptionsOf(line));
  pending.commit();
  if (quiet) return 0;

  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  uint64_t contentBytes = blob.totals.contentBytes;
  double percent = contentBytes == 0 ? 0.0
                                     : 100.0 * static_cast<double>(blob.length) /
                                           static_cast<double>(contentBytes);
  printf("packed %llu entries, %llu bytes into %llu bytes (%.1f%%) in %.1f s -> %s\n",
         static_cast<unsigned long long>(blob.totals.entries),
         static_cast<unsigned long long>(contentBytes),
         static_cast<unsigned long long>(blob.length), percent, seconds, output.c_str());
  flushStandardOutput();
  return 0;
}

int runLink(const CommandLine& line) {
  std::string output = line.value("-o", "");
  std::string spec = line.value("--spec", DEFAULT_PATH_SPEC);
  const std::string& blob = line.operands[0];

  RuntimeFiles runtime = findRuntime(line.value("--runtime", ""));
  UniqueFd blobFd(open(blob.c_str(), O_RDONLY | O_CLOEXEC));
  if (blobFd.get() < 0) throw osError(blob, errno);
  uint64_t blobLength = fileSize(blobFd.get(), blob);
  PendingOutput pending(output);
  PrivateTempDir work;
  linkLauncher(runtime, blob, blobLength, spec, work, pending.temporaryPath(), linkOptionsOf(line));
  pending.commit();
  return 0;
}
