"""Rows of the benchmark for cached launchers (pack --cache): the first and
the second start against a normal launcher and against running the unpacked
program directly, for a given tree; and what the second start costs over the
direct start against what `tini -s` costs over it, in the same run."""
import hashlib
import os
import shutil
import statistics
import subprocess

PYTHON_LIKE_FILES = 1400


def make_python_like_tree(directory, files=PYTHON_LIKE_FILES):
    """Many small files in a package layout, as a language runtime's standard
    library is: sources and their compiled forms in some hundred directories,
    a few larger extension modules. Deterministic bytes. The program starts
    the system's Python without site packages, so that the direct start is
    an interpreter's, as the launcher of such a tree runs one."""
    os.makedirs(directory)
    program = "python"
    with open(os.path.join(directory, program), "w") as script:
        script.write("#!/bin/sh\nexec /usr/bin/python3 -S -c pass\n")
    os.chmod(os.path.join(directory, program), 0o755)
    seed = hashlib.sha256(b"python-like").digest()
    for index in range(files):
        digest = hashlib.sha256(seed + index.to_bytes(4, "little")).digest()
        package = f"lib/python3/pkg{digest[0] % 120:03d}"
        if index % 200 == 7:
            name, size = f"{package}/_ext{index}.so", 400_000 + digest[1] * 4000
        elif index % 2:
            name, size = f"{package}/__pycache__/mod{index}.cpython-311.pyc", 600 + digest[1] * 60
        else:
            name, size = f"{package}/mod{index}.py", 800 + digest[1] * 90
        path = os.path.join(directory, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        line = b"def f%d(x):\n    return x * %d  # %s\n" % (index, index, digest.hex().encode())
        with open(path, "wb") as target:
            target.write((line * (size // len(line) + 1))[:size])
    return program


def cached_rows(tool, tree, program, work, label, runs, measure, pack):
    """Rows comparing the starts of a cached launcher on tree."""
    normal = os.path.join(work, f"{label}-normal")
    cached = os.path.join(work, f"{label}-cached")
    cache_base = os.path.join(work, f"{label}-cache")
    unpacked = os.path.join(work, f"{label}-unpacked")
    pack(tool, tree, program, normal)
    pack(tool, tree, program, cached, "--cache", "--spec", os.path.join(cache_base, "app"))
    subprocess.run([tool, "extract", normal, unpacked], check=True)
    direct = [os.path.join(unpacked, program)]

    tini = ["tini", "-s", "--", *direct]
    samples = {"first": [], "second": [], "normal": [], "direct": []}
    for argv in (direct, [normal]):
        measure(argv)
    for _ in range(runs):
        shutil.rmtree(cache_base, ignore_errors=True)
        samples["first"].append(measure([cached])[0])
        samples["second"].append(measure([cached])[0])
        samples["normal"].append(measure([normal])[0])
        samples["direct"].append(measure(direct)[0])
    # The overheads are a fraction of a millisecond: many more runs, each
    # of the three in turn.
    overhead = {"second": [], "tini": [], "direct": []}
    for _ in range(runs * 5):
        overhead["second"].append(measure([cached])[0])
        overhead["tini"].append(measure(tini)[0])
        overhead["direct"].append(measure(direct)[0])
    shutil.rmtree(cache_base, ignore_errors=True)
    first, second, plain, straight = (statistics.median(samples[k]) * 1e3
                                      for k in ("first", "second", "normal", "direct"))
    base = statistics.median(overhead["direct"]) * 1e3
    own_over = statistics.median(overhead["second"]) * 1e3 - base
    tini_over = statistics.median(overhead["tini"]) * 1e3 - base
    p90 = {k: sorted(v)[int(0.9 * (len(v) - 1))] * 1e3 for k, v in overhead.items()}
    bound = 1.2 * straight + 2.0
    return [
        (f"6 {label}: cached 2nd start (ms)", second, straight, second / straight,
         f"<= 1.2 x direct + 2 ms ({bound:.1f}): {'ok' if second <= bound else 'MISSED'}"),
        (f"6 {label}: cached 1st start (ms)", first, plain, first / plain,
         f"<= 1.05 x normal start: {'ok' if first <= 1.05 * plain else 'MISSED'}"),
        (f"6 {label}: 2nd start over direct vs tini -s (ms)", own_over, tini_over,
         own_over / tini_over if tini_over > 0 else float("nan"),
         f"<= 1.0 x tini -s (p90: {p90['second']:.2f}, tini {p90['tini']:.2f}, "
         f"direct {p90['direct']:.2f})"),
    ]
