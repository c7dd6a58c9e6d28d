#!/usr/bin/env python3
"""Side-by-side benchmark of zolvar launchers and packing against their peers.

Each measurement alternates the commands it compares (A B A B ...) and reports
whole-process medians: wall time, user+sys CPU of the process and everything it
waited for, and peak RSS as the kernel reports it for the process tree.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from app_rows import app_rows
from bundle_rows import bundle_rows, curl_rows
from cache_rows import cached_rows, make_python_like_tree
from floor_rows import floor_rows
from steady_rows import steady_rows

LEVEL = 19
GLIBC_TARGET = "x86_64-linux-gnu"
WINDOW_LOG = 23


def measure(argv):
    """Wall and CPU of one run, straight from wait4."""
    start = time.perf_counter()
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    err = process.stderr.read().decode(errors="replace")
    process.stderr.close()
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"bench: {' '.join(argv)} failed with {code}: {err.strip()}")
    return wall, usage.ru_utime + usage.ru_stime


def peak_rss_mib(argv):
    """Peak RSS through GNU time: a process forked from this interpreter would
    carry the interpreter's own high-water mark across its exec."""
    out = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, check=True).stderr
    return int(out.strip().splitlines()[-1]) / 1024.0


def process_tree(pid):
    """pid and every process below it, from /proc."""
    found, at = [pid], 0
    while at < len(found):
        try:
            for task in os.listdir(f"/proc/{found[at]}/task"):
                with open(f"/proc/{found[at]}/task/{task}/children") as children:
                    found.extend(int(child) for child in children.read().split())
        except OSError:
            pass
        at += 1
    return found


def tree_cpu_seconds(pid):
    """CPU time of the tree below pid so far: each process's own, and that
    of the children it has waited for, which have left the tree."""
    total = 0
    for member in process_tree(pid):
        try:
            with open(f"/proc/{member}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            total += sum(int(field) for field in fields[11:15])
        except (OSError, IndexError, ValueError):
            pass
    return total / os.sysconf("SC_CLK_TCK")


def busy_over_time(argv, interval=0.05):
    """Processors busy on average over the whole run of argv and over its
    last quarter, from the CPU time of its process tree sampled every
    interval, and its peak RSS in MiB (through GNU time)."""
    start = time.perf_counter()
    process = subprocess.Popen(["/usr/bin/time", "-f", "%M", *argv], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
    samples = []
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid != 0:
            break
        samples.append((time.perf_counter() - start, tree_cpu_seconds(process.pid)))
        time.sleep(interval)
    wall = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    err = process.stderr.read()
    process.stderr.close()
    if process.returncode != 0:
        sys.exit(f"bench: {' '.join(argv)} failed with {process.returncode}: {err.strip()}")
    cpu = usage.ru_utime + usage.ru_stime
    at, before = next(((t, c) for t, c in samples if t >= 0.75 * wall), (wall, cpu))
    last = (cpu - before) / (wall - at) if wall > at else cpu / wall
    return cpu / wall, last, int(err.strip().splitlines()[-1]) / 1024.0


def alternate(commands, runs, rss=True):
    """commands: {label: argv}. Returns {label: (wall, cpu, peak rss) medians}."""
    samples = {label: [] for label in commands}
    peaks = {label: [] for label in commands}
    for argv in commands.values():
        measure(argv)  # warm the page cache and the allocator paths once
    for _ in range(runs):
        for label, argv in commands.items():
            samples[label].append(measure(argv))
    for _ in range(3 if rss else 0):
        for label, argv in commands.items():
            peaks[label].append(peak_rss_mib(argv))
    return {
        label: (statistics.median(s[0] for s in values), statistics.median(s[1] for s in values),
                statistics.median(peaks[label]) if peaks[label] else float("nan"))
        for label, values in samples.items()
    }


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, **kwargs)


def make_tree(script, directory, scale, program_from):
    args = [sys.executable, script, directory, "--program-from", program_from]
    if scale != 1.0:
        args += ["--scale", str(scale)]
    out = run(args, capture_output=True, text=True).stdout.strip().splitlines()
    return out[-1]


def pack(tool, tree, program, output, *extra):
    run([tool, "pack", tree, "--program", program, "-o", output, *extra], stdout=subprocess.DEVNULL)


def extract_frame(launcher, frame_path):
    blob = frame_path + ".blob"
    run(["objcopy", "-O", "binary", "--only-section=.zolvar.payload", launcher, blob])
    with open(blob, "rb") as source:
        data = source.read()
    with open(frame_path, "wb") as target:
        target.write(data[3:-8])
    os.unlink(blob)


def payload_bytes(launcher):
    out = run(["objdump", "-h", launcher], capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) > 2 and fields[1] == ".zolvar.payload":
            return int(fields[2], 16)
    return 0


def waiting_rss_kib(launcher):
    """VmRSS of a launcher while its program (sleep 1) runs."""
    process = subprocess.Popen([launcher, "1"], stdout=subprocess.DEVNULL)
    rss = None
    deadline = time.time() + 30
    while time.time() < deadline and process.poll() is None:
        try:
            children = open(f"/proc/{process.pid}/task/{process.pid}/children").read().split()
            if children:
                time.sleep(0.3)
                for line in open(f"/proc/{process.pid}/status"):
                    if line.startswith("VmRSS:"):
                        rss = int(line.split()[1])
                break
        except FileNotFoundError:
            break
        time.sleep(0.005)
    process.wait()
    return rss


def with_threads(launcher, threads):
    """The launcher's command with ZOLVAR_THREADS pinned, or as it is."""
    return [launcher] if threads is None else ["env", f"ZOLVAR_THREADS={threads}", launcher]


def parallel_rows(launcher, archive, program, frame, runs, label=""):
    """The cycle on worker threads against single-threaded decoding alone,
    tar --zstd -x with rm -rf, and the sequential launcher."""
    compared = alternate({
        "threads": [launcher],
        "sequential": with_threads(launcher, 1),
        "zstd -dc": ["sh", "-c", 'exec zstd -dc -T1 "$1" >/dev/null', "floor", frame],
        "tar+zstd": cycle_script(archive, program),
    }, runs)
    own, sequential = compared["threads"], compared["sequential"]
    floor, peer = compared["zstd -dc"], compared["tar+zstd"]
    return [
        (f"6 {label}cycle vs zstd -dc -T1 wall (s)", own[0], floor[0], own[0] / floor[0],
         "<= 0.5 (>= 8 cores), 1.1 (2)" if not label else "<= 0.4 (>= 8 cores)"),
        (f"6 {label}cycle vs tar --zstd -x wall (s)", own[0], peer[0], own[0] / peer[0],
         "<= 0.3 (>= 8 cores)"),
        (f"6 {label}cycle CPU vs sequential (s)", own[1], sequential[1], own[1] / sequential[1],
         "<= 1.15"),
        (f"6 {label}peak RSS vs sequential (MiB)", own[2], sequential[2], own[2] / sequential[2],
         "<= 64 MiB (8 workers)"),
    ]


def scaling_table(launcher, runs):
    """Cycle wall, CPU and peak RSS for 1, 2, 4 and 8 workers."""
    counts = (1, 2, 4, 8)
    results = alternate({str(n): with_threads(launcher, n) for n in counts}, runs)
    lines = ["workers  wall (s)  CPU (s)  peak RSS (MiB)"]
    for n in counts:
        wall, cpu, rss = results[str(n)]
        lines.append(f"{n:7d} {wall:9.3f} {cpu:8.3f} {rss:15.1f}")
    return lines


def cycle_script(archive, program):
    return ["sh", "-c",
            'd=$(mktemp -d /var/tmp/bench-tar.XXXXXX) && tar --zstd -xf "$1" -C "$d" && '
            '"$d/$2" && rm -rf "$d"', "cycle", archive, program]


def tar_zstd(tree, output, *zstd_args):
    return ["sh", "-c", 'tar -cf - -C "$1" . | zstd -q -f ' + " ".join(zstd_args) + ' -o "$2"',
            "pack", tree, output]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--tree-script", required=True)
    parser.add_argument("--quick", action="store_true", help="scale 0.02 and few runs")
    parser.add_argument("--no-1gb", action="store_true",
                        help="leave out the 1 GB tree (for runs on few cores)")
    parser.add_argument("--no-apps", action="store_true",
                        help="leave out the Python and Node application trees")
    parser.add_argument("--runs", type=int)
    parser.add_argument("--threads", type=int,
                        help="pin the launcher's worker count (ZOLVAR_THREADS; 1: sequential)")
    options = parser.parse_args()
    scale = 0.02 if options.quick else 1.0
    runs = options.runs or (3 if options.quick else 11)
    pack_runs = 1 if options.quick else 3
    zstd_args = [f"-{LEVEL}", f"--zstd=wlog={WINDOW_LOG}", "-T0"]

    work = tempfile.mkdtemp(prefix="zolvar-bench-", dir="/var/tmp")
    try:
        tree = os.path.join(work, "tree")
        program = make_tree(options.tree_script, tree, scale, "/bin/true")
        sleeper_tree = os.path.join(work, "sleeper-tree")
        make_tree(options.tree_script, sleeper_tree, scale, "/bin/sleep")
        launcher = os.path.join(work, "app")
        launcher27 = os.path.join(work, "app-w27")
        sleeper = os.path.join(work, "app-sleep")
        archive = os.path.join(work, "tree.tar.zst")
        pack(options.tool, tree, program, launcher)
        pack(options.tool, tree, program, launcher27, "--window-log", "27")
        glibc_launcher = os.path.join(work, "app-glibc")
        pack(options.tool, tree, program, glibc_launcher, "--target", GLIBC_TARGET)
        pack(options.tool, sleeper_tree, program, sleeper)
        run(tar_zstd(tree, archive, *zstd_args))
        frame = os.path.join(work, "frame.zst")
        extract_frame(launcher, frame)

        rows = []
        cycle = alternate({
            "launcher": with_threads(launcher, options.threads),
            "tar+zstd": cycle_script(archive, program),
            "zstd -dc": ["sh", "-c", 'exec zstd -dc "$1" >/dev/null', "floor", frame],
        }, runs)
        own, peer, floor = cycle["launcher"], cycle["tar+zstd"], cycle["zstd -dc"]
        rows.append(("1 cycle wall (s)", own[0], peer[0], own[0] / peer[0], "<= 0.6"))
        rows.append(("1 cycle CPU (s)", own[1], peer[1], own[1] / peer[1], "<= 0.6"))
        rows.append(("1 cycle peak RSS (MiB)", own[2], peer[2], own[2] / peer[2],
                     "<= 16 (1 core), 64 (8)"))
        rows.append(("2 cycle vs zstd -dc wall (s)", own[0], floor[0], own[0] / floor[0], "<= 1.4"))
        waiting = waiting_rss_kib(sleeper)
        rows.append(("1 waiting launcher RSS (MiB)", (waiting or 0) / 1024.0, None, None, "<= 2 MiB"))

        tiny_dir = os.path.join(work, "tiny")
        os.mkdir(tiny_dir)
        source = os.path.join(work, "tiny.c")
        with open(source, "w") as f:
            f.write('void _start(void) { __asm__ volatile("mov $60, %eax\\n xor %edi, %edi\\n syscall"); }\n')
        tiny = os.path.join(tiny_dir, "tiny")
        run(["cc", "-O2", "-static", "-nostdlib", "-o", tiny, source])
        tiny_launcher = os.path.join(work, "tiny-launcher")
        pack(options.tool, tiny_dir, "tiny", tiny_launcher)
        launch = alternate({
            "direct": [tiny],
            "tini": ["tini", "-s", "--", tiny],
            "launcher": [tiny_launcher],
        }, runs * 10, rss=False)
        base = launch["direct"][0]
        own_over = launch["launcher"][0] - base
        tini_over = launch["tini"][0] - base
        rows.append(("3 launch overhead (ms)", own_over * 1e3, tini_over * 1e3,
                     own_over / tini_over if tini_over > 0 else float("nan"), "<= 1.3 x tini -s"))
        size = os.path.getsize(tiny_launcher)
        rows.append(("3 one-record launcher (KiB)", size / 1024.0, None, None, "<= 512 KiB"))

        packed = os.path.join(work, "packed")
        peer_archive = os.path.join(work, "peer.tar.zst")
        packing = alternate({
            "zolvar pack": [options.tool, "pack", tree, "--program", program, "-o", packed],
            "tar|zstd -T0": tar_zstd(tree, peer_archive, *zstd_args),
        }, pack_runs, rss=False)
        long_archive = os.path.join(work, "long.tar.zst")
        run(tar_zstd(tree, long_archive, "-19", "--long=27", "-T0"))
        blob_size = os.path.getsize(frame) + 11
        rows.append(("4 packing wall (s)", packing["zolvar pack"][0], packing["tar|zstd -T0"][0],
                     packing["zolvar pack"][0] / packing["tar|zstd -T0"][0], "<= 1.0"))
        # CPU over wall: how many processors were busy on average.
        own_busy = packing["zolvar pack"][1] / packing["zolvar pack"][0]
        peer_busy = packing["tar|zstd -T0"][1] / packing["tar|zstd -T0"][0]
        rows.append(("4 packing cores busy (mean)", own_busy, peer_busy, own_busy / peer_busy,
                     f"-> {len(os.sched_getaffinity(0))}"))
        own_course = busy_over_time([options.tool, "pack", tree, "--program", program, "-o", packed])
        peer_course = busy_over_time(tar_zstd(tree, peer_archive, *zstd_args))
        rows.append(("4 packing cores busy (last quarter)", own_course[1], peer_course[1],
                     own_course[1] / peer_course[1], f"-> {len(os.sched_getaffinity(0))}"))
        rows.append(("4 packing peak RSS (MiB)", own_course[2], peer_course[2],
                     own_course[2] / peer_course[2], ""))
        rows.append(("4 payload vs .tar.zst (bytes)", blob_size, os.path.getsize(peer_archive),
                     blob_size / os.path.getsize(peer_archive), "<= 1.0"))
        rows.append(("4 payload vs -19 --long=27 (bytes)", blob_size, os.path.getsize(long_archive),
                     blob_size / os.path.getsize(long_archive), "<= 1.01"))

        rows.extend(parallel_rows(launcher, archive, program, frame, runs))
        rows.extend(floor_rows(launcher, tree, frame, work, max(runs, 20), measure))
        rows.extend(steady_rows(launcher, max(runs, 20)))
        scaling = scaling_table(launcher, runs)
        if not options.quick and not options.no_1gb:
            # About 1 GB: not in --quick, where the whole run stays under a minute.
            big_tree = os.path.join(work, "big-tree")
            big_program = make_tree(options.tree_script, big_tree, 9.0, "/bin/true")
            big = os.path.join(work, "app-big")
            big_archive = os.path.join(work, "big.tar.zst")
            big_frame = os.path.join(work, "big-frame.zst")
            pack(options.tool, big_tree, big_program, big)
            # Level 3 for the peer's archive: -19 would take ten minutes to
            # make, and a lower level only decodes faster.
            run(tar_zstd(big_tree, big_archive, "-3", "-T0"))
            extract_frame(big, big_frame)
            shutil.rmtree(big_tree)
            rows.extend(parallel_rows(big, big_archive, big_program, big_frame, max(3, runs // 3),
                                      "1 GB "))

        w27 = alternate({"launcher w27": with_threads(launcher27, options.threads), "tar+zstd": cycle_script(archive, program)}, runs)
        rows.append(("5 cycle wall, window 2^27 (s)", w27["launcher w27"][0], w27["tar+zstd"][0],
                     w27["launcher w27"][0] / w27["tar+zstd"][0], ""))
        rows.append(("5 peak RSS, window 2^27 (MiB)", w27["launcher w27"][2], None, None,
                     "<= 128 + 8 MiB"))

        # The default launcher is the static musl one; the dynamic glibc one
        # is what the default was before.
        libc = alternate({"musl": [launcher], "glibc": [glibc_launcher]}, runs)
        rows.append(("6 cycle wall, default vs glibc (s)", libc["musl"][0], libc["glibc"][0],
                     libc["musl"][0] / libc["glibc"][0], "<= 1.0"))
        rows.append(("6 cycle CPU, default vs glibc (s)", libc["musl"][1], libc["glibc"][1],
                     libc["musl"][1] / libc["glibc"][1], ""))
        tiny_glibc = os.path.join(work, "tiny-launcher-glibc")
        pack(options.tool, tiny_dir, "tiny", tiny_glibc, "--target", GLIBC_TARGET)
        glibc_size = os.path.getsize(tiny_glibc)
        rows.append(("6 one-record, default vs glibc (KiB)", size / 1024.0, glibc_size / 1024.0,
                     size / glibc_size, "<= 200 KiB"))
        python_tree = os.path.join(work, "python-like")
        python_program = make_python_like_tree(python_tree, 100 if options.quick else 1400)
        for label, cached_tree, cached_program in (("tiny", tiny_dir, "tiny"),
                                                   ("reference", tree, program),
                                                   ("python-like", python_tree, python_program)):
            rows.extend(cached_rows(options.tool, cached_tree, cached_program, work, label, runs,
                                    measure, pack))
        if not options.quick and not options.no_apps:
            # Real trees take a minute each to pack at level 19: not in --quick.
            app_script = os.path.join(os.path.dirname(options.tree_script), "make-app-trees")
            for kind in ("python", "node"):
                rows.extend(app_rows(options.tool, app_script, kind, work, runs, measure, pack,
                                     tar_zstd, size, LEVEL))
            source_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
            rows.extend(bundle_rows(options.tool, source_dir, work, runs, pack_runs, measure,
                                    tar_zstd, zstd_args))
            rows.extend(curl_rows(options.tool, work, tar_zstd, size, LEVEL))

        print(f"zolvar benchmark: scale {scale}, {runs} runs (packing {pack_runs}), "
              f"{os.cpu_count()} cores, medians, alternating")
        print(f"{'measure':38} {'zolvar':>14} {'peer':>14} {'ratio':>8}  target")
        for label, own_value, peer_value, ratio, target in rows:
            peer_text = f"{peer_value:14.3f}" if peer_value is not None else f"{'':14}"
            ratio_text = f"{ratio:8.3f}" if ratio is not None else f"{'':8}"
            print(f"{label:38} {own_value:14.3f} {peer_text} {ratio_text}  {target}")
        print(f"\nscaling ({os.cpu_count()} cores, {len(os.sched_getaffinity(0))} usable):")
        for line in scaling:
            print("  " + line)
        print(f"\none-record launcher: {size} bytes, of which payload {payload_bytes(tiny_launcher)}")
        run(["size", tiny_launcher])
        symbols = os.path.join(work, "tiny-launcher-symbols")
        pack(options.tool, tiny_dir, "tiny", symbols, "--no-strip")
        listing = run(["nm", "--size-sort", "-S", "--radix=d", symbols], capture_output=True,
                      text=True).stdout.splitlines()
        print("largest symbols (bytes, kind, name):")
        for line in listing[-12:][::-1]:
            _, length, kind, name = line.split(maxsplit=3)
            print(f"  {int(length):8d} {kind} {name}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
