"""Rows of the benchmark for the spread of the threaded cycle: over many runs
on 2, 8 and all cores, its 90th percentile against its median and its system
time against the sequential path's, with the anonymous memory that a run
holds at its peak beside its peak RSS. And the machine's floor for the
threaded cycle's CPU against the sequential one's: as many sequential
launchers as the threaded one has workers, run at once each on a processor
of its own, against one alone. They do the same work as the workers, in the
same caches and against the same kernel locks, so what their CPU grows by
is what running side by side costs on this machine."""
import os
import statistics
import subprocess
import threading
import time


def percentile_90(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, round(0.9 * (len(ordered) - 1)))]


def pinned(cores, argv):
    return ["taskset", "-c", cores, *argv]


def measure_times(argv):
    """Wall and system time of one run."""
    start = time.perf_counter()
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"bench: {' '.join(argv)} failed")
    return time.perf_counter() - start, usage.ru_stime


def peak_anonymous_mib(argv):
    """The largest RssAnon of the process, sampled every millisecond: the
    kernel keeps a high-water mark only for the whole RSS."""
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peak = 0
    done = threading.Event()

    def sample():
        nonlocal peak
        path = f"/proc/{process.pid}/status"
        while not done.is_set():
            try:
                with open(path) as status:
                    for line in status:
                        if line.startswith("RssAnon:"):
                            peak = max(peak, int(line.split()[1]))
            except (FileNotFoundError, ProcessLookupError, ValueError):
                pass
            time.sleep(0.001)

    sampler = threading.Thread(target=sample)
    sampler.start()
    process.wait()
    done.set()
    sampler.join()
    return peak / 1024.0


def core_sets():
    usable = sorted(os.sched_getaffinity(0))
    sets = []
    for count in (2, 8, len(usable)):
        if count <= len(usable) and count not in [n for n, _ in sets]:
            sets.append((count, ",".join(str(c) for c in usable[:count])))
    return sets


def unpack_workers(launcher, cores):
    """The workers of a threaded run on these processors, from the launcher's
    own report (the test suite's switch)."""
    env = dict(os.environ, ZOLVAR_TEST_THREAD_REPORT="1")
    err = subprocess.run(pinned(cores, [launcher]), env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, check=True).stderr
    for line in err.splitlines():
        if line.startswith("threads: unpack "):
            return int(line.split()[2].rstrip(","))
    return 0


def side_by_side_cpu(launcher, cores, count):
    """User and system time of each of count sequential launchers run at once,
    each pinned to one of the processors."""
    env = dict(os.environ, ZOLVAR_THREADS="1")
    processes = [subprocess.Popen(pinned(cpu, [launcher]), env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
                 for cpu in cores.split(",")[:count]]
    times = []
    for process in processes:
        _, status, usage = os.wait4(process.pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            raise SystemExit(f"bench: {launcher} failed side by side")
        times.append((usage.ru_utime, usage.ru_stime))
    return times


def cpu_floor_rows(launcher, count, cores, runs):
    workers = unpack_workers(launcher, cores)
    if workers < 2:
        return []
    alone, together = [], []
    for _ in range(runs):
        alone.extend(side_by_side_cpu(launcher, cores, 1))
        together.extend(side_by_side_cpu(launcher, cores, workers))
    rows = []
    for label, index in (("CPU", None), ("sys", 1)):
        def pick(times):
            return statistics.median(t[index] if index is not None else t[0] + t[1] for t in times)
        rows.append((f"7 {label} floor: {workers} sequential at once vs alone, {count} cpus (s)",
                     pick(together), pick(alone), pick(together) / pick(alone),
                     f"bounds cycle {label} vs sequential"))
    return rows


def steady_rows(launcher, runs):
    rows = []
    for count, cores in core_sets():
        threaded = pinned(cores, [launcher])
        sequential = pinned(cores, ["env", "ZOLVAR_THREADS=1", launcher])
        samples = {"threaded": [], "sequential": []}
        measure_times(threaded)
        for _ in range(runs):
            samples["threaded"].append(measure_times(threaded))
            samples["sequential"].append(measure_times(sequential))
        walls = [wall for wall, _ in samples["threaded"]]
        system = statistics.median(s for _, s in samples["threaded"])
        sequential_system = statistics.median(s for _, s in samples["sequential"])
        median = statistics.median(walls)
        rows.append((f"7 cycle p90 vs median, {count} cpus (s)", percentile_90(walls), median,
                     percentile_90(walls) / median, f"<= 1.3 ({runs} runs)"))
        rows.append((f"7 cycle sys vs sequential, {count} cpus (s)", system, sequential_system,
                     system / sequential_system if sequential_system > 0 else float("nan"),
                     "<= 1.5"))
        if count == 8:
            rows.extend(cpu_floor_rows(launcher, count, cores, max(3, runs // 2)))
    anonymous = statistics.median(peak_anonymous_mib([launcher]) for _ in range(3))
    rows.append(("7 cycle peak anonymous memory (MiB)", anonymous, None, None, "RSS <= 64 MiB"))
    return rows
