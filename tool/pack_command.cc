/*
 * Implements packing a directory, linking an existing blob and checking settings without packing.
 * For a pack, the options are checked first, then the tree is walked into a plan, which the
 * following steps check, trim and measure before a byte is written. Frame sizes and cuts are
 * derived from the plan after bundling, so that step has to stay ahead of them. The blob goes
 * either straight to the pending output or to a temporary directory, from which the launcher is
 * linked. Input that is refused leaves as an exception, and the output is committed only after the
 * writing or linking has returned.
 */
#include "tool/pack_command.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "naming/cache_layout.h"
#include "naming/default_path_spec.h"
#include "tool/bundle/library_bundle.h"
#include "tool/commands.h"
#include "tool/entry_metadata_writer.h"
#include "tool/file_util.h"
#include "tool/launcher_linker.h"
#include "tool/pack.h"
#include "tool/path_spec_check.h"
#include "tool/payload_writer.h"
#include "tool/progress_line.h"
#include "tool/tool_error.h"

namespace {

// The whole text has to be a number: strtol stops at the first byte it cannot use, so "19x" leaves
// end at 'x' and is refused. An empty text would otherwise pass as 0, and errno is cleared first
// because strtol sets it on overflow but does not reset it. The range test keeps the cast to int
// from changing the value.
int parseInteger(const std::string& option, const std::string& text) {
  errno = 0;
  char* end = nullptr;
  long value = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX) {
    throw ToolError(option + ": not a number: " + text);
  }
  return static_cast<int>(value);
}

// Both checks throw, so a return means that the template passed. The unknown name is filled in by
// the search and quoted in the message.
void checkPathSpec(const std::string& spec) {
  std::string unknown;
  if (findUnknownPathSpecName(spec, &unknown)) {
    throw ToolError("--spec " + spec + ": unknown variable {" + unknown + "}");
  }
  if (namesSharedDirectory(spec)) {
    throw ToolError("--spec " + spec +
                    ": names a shared directory; end it with a name of its own, e.g. "
                    "{TEMP}/app-{PID}");
  }
}

// A cached launcher must find the same directory at every start.
void checkCachedPathSpec(const std::string& spec) {
  std::string perRun;
  if (findPerRunPathSpecName(spec, &perRun)) {
    throw ToolError("--spec " + spec + ": {" + perRun +
                    "} changes at every run, so a cached launcher could not find its directory "
                    "again");
  }
}

// The ranges are spelled out so that the answer does not depend on the locale. '/' is not plain,
// so a name of such bytes is a single path component, and each byte of a multi-byte character
// fails on its own.
bool isPlainNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The name of the application's cache directory: --cache-name, or the
// launcher's own file name with other bytes than plain ones made '_'. It is
// what tells one application's directories from another's, so it is taken
// from what the user named, not from the program, which many share ("run").
std::string cacheNameOf(const CommandLine& line, const std::string& output) {
  // This asks whether the option was given at all, so that an explicitly empty name goes on to the
  // checks below instead of being replaced by the derived one.
  if (line.options.count("--cache-name") == 0) {
    // Cutting comes before replacing, and a replacement is byte for byte, so the result keeps
    // within CACHE_NAME_MAX. An output "out/my app+1" gives "my_app_1".
    std::string name = baseNameOf(output).substr(0, CACHE_NAME_MAX);
    for (char& c : name) {
      if (!isPlainNameByte(c)) c = '_';
    }
    return name;
  }
  std::string name = line.value("--cache-name", "");
  // runPack calls this for uncached packs too. The derived name then goes unused, but a stray
  // --cache-name is still reported.
  if (!line.has("--cache")) {
    throw UsageError{"--cache-name needs --cache", findCommand("pack")->usage};
  }
  if (line.options.count("--spec") != 0) {
    throw UsageError{
        "--cache-name names the directory of the default template; --spec names it "
        "itself",
        findCommand("pack")->usage};
  }
  // all_of is true for an empty range, so emptiness is tested separately. "." and ".." consist of
  // plain bytes, yet they would name the base directory itself or its parent.
  bool plain = std::all_of(name.begin(), name.end(), isPlainNameByte);
  if (name.empty() || !plain || name == "." || name == ".." || name.size() > CACHE_NAME_MAX) {
    throw ToolError("--cache-name " + name + ": not a name of 1 to " +
                    std::to_string(CACHE_NAME_MAX) + " letters, digits, '.', '_' and '-'");
  }
  return name;
}

// The comparison is with the whole name relative to the directory, so the same name below a
// subdirectory is accepted. runPack asks this only for a cached pack, where these names are taken
// at the top of the directory.
void refuseMarkerEntry(const PackPlan& plan, const std::string& dir) {
  for (const PackEntry& entry : plan.entries) {
    if (entry.name == CACHE_MARKER_NAME) {
      throw pathError(dir + "/" + entry.name, "name reserved for the cache's marker");
    }
    if (entry.name == CACHE_MANIFEST_NAME) {
      throw pathError(dir + "/" + entry.name, "name reserved for the cache's manifest");
    }
  }
}

// A time limit means nothing when times are not kept, so --mtime alone is a usage error rather
// than being ignored.
MetadataOptions metadataOptionsOf(const CommandLine& line) {
  MetadataOptions metadata;
  metadata.keepTimes = line.has("--keep-times");
  if (!metadata.keepTimes && line.options.count("--mtime") != 0) {
    throw UsageError{"--mtime needs --keep-times", findCommand("pack")->usage};
  }
  if (metadata.keepTimes) metadata.clampSeconds = timeClamp(line.value("--mtime", ""));
  return metadata;
}

LinkOptions linkOptionsOf(const CommandLine& line) {
  LinkOptions options;
  options.strip = !line.has("--no-strip");
  // An absent option counts as "launcher", which leaves programAsArgv0 false. Other words are
  // refused, so a misspelling cannot quietly select the default.
  std::string argv0 = line.value("--argv0", "launcher");
  if (argv0 != "launcher" && argv0 != "program") {
    throw ToolError("--argv0 " + argv0 + ": not launcher or program");
  }
  options.programAsArgv0 = argv0 == "program";
  return options;
}

// --blob-only writes what `zolvar link` takes: what only the link uses has
// no place there.
// --bundle-libraries takes the machine from --target.
void refuseLinkOptions(const CommandLine& line) {
  for (const char* option :
       {"--spec", "--target", "--runtime", "--no-strip", "--cache", "--cache-name", "--argv0"}) {
    if (std::string(option) == "--target" && line.has("--bundle-libraries")) continue;
    // The list mixes plain flags such as --cache with options that carry a value such as --spec,
    // so both lookups are needed to notice each of them.
    if (line.has(option) || line.options.count(option) != 0) {
      throw UsageError{std::string(option) +
                           " is about the launcher, which --blob-only does not make (zolvar "
                           "link makes it from the blob)",
                       findCommand("pack")->usage};
    }
  }
}

CompressionSettings compressionSettingsOf(const CommandLine& line) {
  CompressionSettings settings;
  settings.level = parseInteger("--level", line.value("--level", "19"));
  settings.windowLog = parseInteger("--window-log", line.value("--window-log", "23"));
  // A negative number becomes 0 before the cast, which would otherwise turn -1 into the largest
  // 64-bit value. checkCompressionSettings then judges the 0 like any other size. parseInteger
  // limits the option to 2147483647 bytes.
  settings.frameSize = static_cast<uint64_t>(
      std::max(0, parseInteger("--frame-size",
                               line.value("--frame-size", std::to_string(DEFAULT_FRAME_SIZE)))));
  checkCompressionSettings(settings);
  return settings;
}

// What writing a blob leaves behind for the summary and the link: the totals of the entry stream,
// the length of the whole file and the digest of the whole file.
struct WrittenBlob {
  StreamTotals totals;
  uint64_t length = 0;
  std::string sha256Hex;
};

// One line for all of them: a large tree can have hundreds.
void noteEmptyDirectories(const PackPlan& plan) {
  size_t count = plan.emptyDirectories.size();
  if (count == 0) return;
  fprintf(stderr, "zolvar: warning: %zu empty %s not stored\n", count,
          count == 1 ? "directory" : "directories");
}

void printSummary(const WrittenBlob& blob, double seconds, const std::string& output) {
  uint64_t contentBytes = blob.totals.contentBytes;
  // Without content there is nothing to divide by, so 0.0 is shown. The blob's length also covers
  // the manifest and the index, so a tiny tree can come out above 100%; 250 bytes made from 1000
  // give 25.0%.
  double percent = contentBytes == 0 ? 0.0
                                     : 100.0 * static_cast<double>(blob.length) /
                                           static_cast<double>(contentBytes);
  printf("packed %s, %s into %s (%.1f%%) in %.1f s -> %s\n",
         formatEntryCount(blob.totals.entries).c_str(),
         formatSize(static_cast<double>(contentBytes)).c_str(),
         formatSize(static_cast<double>(blob.length)).c_str(), percent, seconds, output.c_str());
  flushStandardOutput();
}

// The writer, with its worker threads, ends here: before the compiler is
// forked for the link.
// The manifest goes first, in a skippable frame; the index at the end
// refers to its entries.
WrittenBlob writeBlob(const PackPlan& plan, const std::vector<unsigned char>& fillFrame,
                      const std::string& blobPath, const CompressionSettings& settings,
                      const MetadataOptions& metadata, bool filterCode, bool quiet,
                      bool forcedProgress) {
  PayloadWriter writer(blobPath, settings);
  // The total comes from the sizes the walk saw. --quiet wins over --progress, and without either
  // the line appears only when stderr is a terminal.
  ProgressLine progress(plannedStreamBytes(plan),
                        !quiet && (forcedProgress || isatty(STDERR_FILENO)), forcedProgress);
  writer.onProgress([&progress](uint64_t done) { progress.update(done); });
  MetadataOptions manifestOptions = metadata;
  manifestOptions.level = settings.level;
  writer.writeManifest(manifestFrame(plan, manifestOptions));
  if (!fillFrame.empty()) writer.writeMetadata(fillFrame);
  if (filterCode) writer.writeCodeFilter(planCodeFilter(plan));
  WrittenBlob blob;
  // The manifest is already written with the walk's sizes, so the last argument makes a file whose
  // size has changed since then an error instead of a blob that contradicts itself.
  blob.totals = writeEntryStream(plan, writer, true);
  blob.length = writer.finish();
  // Read only after finish, so that the digest also covers what finish itself writes at the end of
  // the file.
  blob.sha256Hex = writer.sha256Hex();
  return blob;
}

}  // namespace

int runPack(const CommandLine& line) {
  auto started = std::chrono::steady_clock::now();
  std::string program = line.value("--program", "");
  std::string output = line.value("-o", "");
  bool blobOnly = line.has("--blob-only");
  // Runs before the other option checks, so that --blob-only with --cache-name is reported as a
  // clash of these two and not as a missing --cache.
  if (blobOnly) refuseLinkOptions(line);
  LinkOptions linkOptions = linkOptionsOf(line);
  bool cached = line.has("--cache");
  std::string cacheName = cacheNameOf(line, output);
  // --spec replaces either default. Only the cached default contains cacheName.
  std::string spec = line.value(
      "--spec", cached ? std::string(DEFAULT_CACHE_BASE) + "/" + cacheName : DEFAULT_PATH_SPEC);
  MetadataOptions metadata = metadataOptionsOf(line);
  bool quiet = line.has("--quiet");
  CompressionSettings settings = compressionSettingsOf(line);
  const std::string& dir = line.operands[0];

  checkPathSpec(spec);
  if (cached) checkCachedPathSpec(spec);
  RuntimeFiles runtime;
  // Looked up ahead of the walk, so that a missing runtime is reported before any long work. With
  // --blob-only the value stays empty and is not used.
  if (!blobOnly) {
    runtime = findRuntime(line.value("--runtime", ""), line.value("--target", DEFAULT_TARGET));
  }
  PackPlan plan = planPack(dir, program);
  if (leaveOutOutput(plan, output)) {
    fprintf(stderr, "zolvar: warning: %s: the earlier output at -o is not packed\n",
            output.c_str());
  }
  if (cached) refuseMarkerEntry(plan, dir);
  if (!quiet) noteEmptyDirectories(plan);
  // Edited copies live here until the blob is written.
  std::optional<PrivateTempDir> staging;
  LibraryBundle bundle;
  if (line.has("--bundle-libraries")) {
    staging.emplace();
    bundle = bundleLibraries(dir, plan, BundleOptions{line.value("--target", ""), staging->path()});
    if (!quiet) {
      printf("%s\n", bundleSummary(bundle).c_str());
      flushStandardOutput();
    }
  } else {
    bundle.fillFrame = earlierBundleFillFrame(plan);
  }
  // Done after bundling so that it measures the final plan. The frame size is set first because
  // the cuts and the job size are computed from it; a 128 MiB stream, for instance, gets frames of
  // 8 MiB. An explicit --frame-size skips all of this and leaves frameCuts as it was.
  if (line.options.count("--frame-size") == 0) {
    uint64_t streamBytes = plannedStreamBytes(plan);
    settings.frameSize = defaultFrameSize(streamBytes);
    settings.frameCuts = planFrameCuts(plannedRecords(plan, settings.frameSize), settings.frameSize,
                                       defaultFrameLimit(streamBytes));
    settings.jobWindowsLog = defaultJobWindowsLog(settings, streamBytes);
  }
  // Reserved only after the walk, so that an output inside DIR is not packed.
  PendingOutput pending(output);

  WrittenBlob blob;
  if (blobOnly) {
    blob = writeBlob(plan, bundle.fillFrame, pending.temporaryPath(), settings, metadata,
                     !line.has("--no-code-filter"), quiet, line.has("--progress"));
    // The blob is data for a later link, so it is committed with a mode that has no execute bits.
    pending.commit(0644);
  } else {
    // Holds the intermediate blob and is also handed to the linker, so it has to live until
    // linkLauncher has returned.
    PrivateTempDir work;
    std::string blobPath = work.file("payload.blob");
    blob = writeBlob(plan, bundle.fillFrame, blobPath, settings, metadata,
                     !line.has("--no-code-filter"), quiet, line.has("--progress"));
    // The key is fixed here, so the launcher never hashes anything at start.
    if (cached) linkOptions.cacheKey = blob.sha256Hex.substr(0, CACHE_KEY_LENGTH);
    linkLauncher(runtime, blobPath, blob.length, spec, work, pending.temporaryPath(), linkOptions);
    pending.commit();
  }
  if (quiet) return 0;
  printSummary(blob,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
               output);
  return 0;
}

int runLink(const CommandLine& line) {
  std::string output = line.value("-o", "");
  std::string spec = line.value("--spec", DEFAULT_PATH_SPEC);
  LinkOptions linkOptions = linkOptionsOf(line);
  const std::string& blob = line.operands[0];

  RuntimeFiles runtime =
      findRuntime(line.value("--runtime", ""), line.value("--target", DEFAULT_TARGET));
  // Opened here to get the length and to report an unreadable blob with its own reason before the
  // output is reserved. The linker is given the path, not this descriptor.
  UniqueFd blobFd(open(blob.c_str(), O_RDONLY | O_CLOEXEC));
  if (blobFd.get() < 0) throw osError(blob, errno);
  uint64_t blobLength = fileSize(blobFd.get(), blob);
  PendingOutput pending(output);
  PrivateTempDir work;
  linkLauncher(runtime, blob, blobLength, spec, work, pending.temporaryPath(), linkOptions);
  pending.commit();
  return 0;
}

// The checks are called for their exceptions and the settings they build are dropped. The template
// is optional, so the compression options can be checked alone.
int runCheckSpec(const CommandLine& line) {
  if (!line.operands.empty()) checkPathSpec(line.operands[0]);
  compressionSettingsOf(line);
  return 0;
}
