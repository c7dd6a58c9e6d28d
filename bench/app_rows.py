"""Rows of the benchmark for application trees as users pack them
(bench/make-app-trees): the payload against a single-frame .tar.zst at the
same level (and, for the Python tree, a makeself archive at that level), and
the first start against running the program directly."""
import os
import shutil
import statistics
import subprocess
import sys

# The program's arguments: a start that does nothing, as a user's first one
# would before its work.
ARGUMENTS = {"python": ["-S", "-c", "pass"], "node": ["-e", "0"]}


def make_app_tree(script, kind, directory):
    """The program's relative path, or None when the machine lacks the tree."""
    result = subprocess.run([sys.executable, script, kind, directory], capture_output=True,
                            text=True)
    if result.returncode == 3:
        print(result.stderr.strip(), file=sys.stderr)
        return None
    if result.returncode != 0:
        sys.exit(f"bench: make-app-trees {kind} failed: {result.stderr.strip()}")
    return result.stdout.strip().splitlines()[-1]


def makeself_size(directory, program, work, kind, level):
    """The size of a makeself archive of the tree (zstd at `level`), or None
    without makeself."""
    if shutil.which("makeself") is None:
        print("bench: no makeself (scripts/install-deps bench): its row is left out",
              file=sys.stderr)
        return None
    output = os.path.join(work, f"{kind}-app.run")
    subprocess.run(["makeself", "--zstd", "--complevel", str(level), "--threads", "0", "--nox11",
                    "--quiet", directory, output, kind, f"./{program}"], check=True,
                   stdout=subprocess.DEVNULL)
    size = os.path.getsize(output)
    os.unlink(output)
    return size


def app_rows(tool, script, kind, work, runs, measure, pack, tar_zstd, one_record_size, level):
    directory = os.path.join(work, f"{kind}-app")
    program = make_app_tree(script, kind, directory)
    if program is None:
        return []
    launcher = os.path.join(work, f"{kind}-app-launcher")
    archive = os.path.join(work, f"{kind}-app.tar.zst")
    unpacked = os.path.join(work, f"{kind}-app-unpacked")
    pack(tool, directory, program, launcher)
    subprocess.run(tar_zstd(directory, archive, f"-{level}", "-T0"), check=True)
    subprocess.run([tool, "extract", launcher, unpacked], check=True)
    payload = os.path.getsize(launcher) - one_record_size
    peer = os.path.getsize(archive)
    makeself = makeself_size(directory, program, work, kind, level) if kind == "python" else None

    arguments = ARGUMENTS[kind]
    own_start = [launcher, *arguments]
    direct = [os.path.join(unpacked, program), *arguments]
    samples = {"own": [], "direct": []}
    for argv in (own_start, direct):
        measure(argv)
    for _ in range(runs):
        samples["own"].append(measure(own_start)[0])
        samples["direct"].append(measure(direct)[0])
    subprocess.run(["rm", "-rf", directory, unpacked], check=True)
    own, straight = (statistics.median(samples[k]) * 1e3 for k in ("own", "direct"))
    rows = [(f"4 {kind} app payload vs .tar.zst -{level} (B)", payload, peer, payload / peer,
             "<= 1.0")]
    if makeself is not None:
        rows.append((f"4 {kind} app payload vs makeself -{level} (B)", payload, makeself,
                     payload / makeself, "<= 1.0"))
    rows.append((f"4 {kind} app first start vs direct (ms)", own, straight, own / straight, ""))
    return rows
