"""The reference tree's cycle against the machine's floor for it: the larger
of decoding every frame of the payload on 8 threads into memory and writing
the unpacked tree's files from memory on 8 threads (bench/floor.c, built here
with the machine's compiler and libzstd), plus rm -rf of the written tree.
The launcher runs on as many workers; the four are alternated in one run."""
import math
import os
import statistics
import subprocess
import sys

THREADS = 8


def build_floor(work):
    """The floor helper's path, or None when it cannot be built here."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "floor.c")
    helper = os.path.join(work, "floor")
    result = subprocess.run(["cc", "-O2", "-pthread", "-o", helper, source, "-lzstd"],
                            capture_output=True, text=True)
    if result.returncode != 0:
        print(f"bench: floor.c does not build (cc and libzstd-dev are needed), the floor row is "
              f"left out: {result.stderr.strip()}", file=sys.stderr)
        return None
    return helper


def helper_seconds(argv):
    """The seconds that the helper reports for its work alone."""
    return float(subprocess.run(argv, check=True, capture_output=True, text=True).stdout)


def median_and_p90(values):
    ordered = sorted(values)
    return statistics.median(ordered), ordered[max(0, math.ceil(0.9 * len(ordered)) - 1)]


def floor_rows(launcher, tree, frames, work, runs, measure):
    helper = build_floor(work)
    if helper is None:
        return []
    written = os.path.join(work, "floor-written")
    samples = {"cycle": [], "decode": [], "write": [], "removal": [], "floor": []}

    def one_round(keep):
        cycle = measure(["env", f"ZOLVAR_THREADS={THREADS}", launcher])[0]
        decode = helper_seconds([helper, "decode", frames, str(THREADS)])
        write = helper_seconds([helper, "write", tree, written, str(THREADS)])
        removal = measure(["rm", "-rf", written])[0]
        if keep:
            for name, value in (("cycle", cycle), ("decode", decode), ("write", write),
                                ("removal", removal), ("floor", max(decode, write) + removal)):
                samples[name].append(value * 1e3)

    one_round(False)  # the page cache and the helper's first start
    for _ in range(runs):
        one_round(True)
    cycle, floor = median_and_p90(samples["cycle"]), median_and_p90(samples["floor"])
    parts = {name: statistics.median(samples[name]) for name in ("decode", "write", "removal")}
    return [
        ("2 cycle vs floor, 8 threads median (ms)", cycle[0], floor[0], cycle[0] / floor[0],
         "max(decode, write) + rm"),
        ("2 cycle vs floor, 8 threads p90 (ms)", cycle[1], floor[1], cycle[1] / floor[1], ""),
        ("2 floor: decode, 8 threads (ms)", parts["decode"], None, None, "into memory"),
        ("2 floor: write, 8 threads (ms)", parts["write"], None, None, "from memory"),
        ("2 floor: rm -rf (ms)", parts["removal"], None, None, ""),
    ]
