"""Rows of the benchmark for packing with --bundle-libraries, on the Python
recipe (examples/python-app). Its peer is the recipe as it was before the
option: the same tree with the libraries that ldd lists copied to lib/, all
but the C library's own, and LD_LIBRARY_PATH set in the start script. Rows:
the start of the one against the other, packing that tree with the option
against without, and the bundled launcher's size against the .tar.zst of
its tree (the same libraries, copied by hand). And the size of a launcher of
the host's curl with --bundle-libraries against the .tar.zst of the tree it
unpacks, at the same level."""
import math
import os
import shutil
import statistics
import subprocess
import sys

STAGE_KEEPER = """#!/bin/sh
# Stands in for the tool in the recipe: keeps a copy of the tree it packs.
cp -a "$2" "$ZOLVAR_BENCH_STAGE" && exec "$ZOLVAR_BENCH_TOOL" "$@"
"""


def percentile90(values):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(0.9 * len(ordered)) - 1)]


def alternate_walls(commands, runs, measure):
    """{label: argv} -> {label: (median, 90th percentile)} of the wall time."""
    samples = {label: [] for label in commands}
    for argv in commands.values():
        measure(argv)
    for _ in range(runs):
        for label, argv in commands.items():
            samples[label].append(measure(argv)[0])
    return {label: (statistics.median(s), percentile90(s)) for label, s in samples.items()}


def recipe_launcher(tool, source_dir, work):
    """The recipe's launcher (bundled) and the tree it packed."""
    keeper = os.path.join(work, "keep-stage")
    with open(keeper, "w") as script:
        script.write(STAGE_KEEPER)
    os.chmod(keeper, 0o755)
    stage = os.path.join(work, "python-stage")
    bundled = os.path.join(work, "python-bundled")
    environment = dict(os.environ, ZOLVAR=keeper, ZOLVAR_BENCH_TOOL=tool,
                       ZOLVAR_BENCH_STAGE=stage, PYTHON="/usr/bin/python3")
    subprocess.run([os.path.join(source_dir, "examples/python-app/pack"), bundled, "--quiet"],
                   env=environment, check=True, stdout=subprocess.DEVNULL)
    return bundled, stage


# What the old recipe left to the host: the C library's own libraries.
C_LIBRARY = ("ld-linux", "libc.so.", "libm.so.", "libmvec.so.", "libdl.so.", "libpthread.so.",
             "librt.so.", "libresolv.so.", "libutil.so.", "libanl.so.", "libnss_", "libnsl.so.")

LIBRARY_PATH_LINE = 'export LD_LIBRARY_PATH="$here/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"\n'


def unbundled_stage(stage, tree, directory):
    """The stage as the old recipe made it, its libraries from the bundled tree."""
    shutil.copytree(stage, directory, symlinks=True)
    libraries = os.path.join(tree, ".zolvar-libs")
    for name in sorted(os.listdir(libraries)):
        if not name.startswith(C_LIBRARY):
            shutil.copy(os.path.join(libraries, name), os.path.join(directory, "lib", name))
    run = os.path.join(directory, "run")
    with open(run) as script:
        lines = script.readlines()
    at = next(i for i, line in enumerate(lines) if line.startswith("export PYTHONHOME"))
    lines.insert(at + 1, LIBRARY_PATH_LINE)
    with open(run, "w") as script:
        script.writelines(lines)


def bundle_rows(tool, source_dir, work, runs, pack_runs, measure, tar_zstd, zstd_args):
    if not os.access("/usr/bin/python3", os.X_OK):
        print("bench: no /usr/bin/python3: the bundled-libraries rows are left out", file=sys.stderr)
        return []
    bundled, stage = recipe_launcher(tool, source_dir, work)
    tree = os.path.join(work, "python-tree")
    subprocess.run([tool, "extract", bundled, tree], check=True)
    old_stage = os.path.join(work, "python-old-stage")
    unbundled_stage(stage, tree, old_stage)
    unbundled = os.path.join(work, "python-unbundled")
    pack_old = [tool, "pack", old_stage, "--program", "run", "--quiet"]
    subprocess.run(pack_old + ["-o", unbundled], check=True)

    start = alternate_walls({"bundled": [bundled, "Ada"], "unbundled": [unbundled, "Ada"]}, runs,
                            measure)
    scratch = os.path.join(work, "python-packed")
    packing = alternate_walls({
        "with": pack_old + ["--bundle-libraries", "-o", scratch],
        "without": pack_old + ["-o", scratch],
    }, pack_runs, measure)

    archive = os.path.join(work, "python-tree.tar.zst")
    subprocess.run(tar_zstd(tree, archive, *zstd_args), check=True)
    launcher_size, archive_size = os.path.getsize(bundled), os.path.getsize(archive)
    for path in (stage, old_stage, tree):
        shutil.rmtree(path, ignore_errors=True)

    def timing_rows(label, own, peer, target):
        return [
            (f"{label} median (ms)", own[0] * 1e3, peer[0] * 1e3, own[0] / peer[0], target),
            (f"{label} p90 (ms)", own[1] * 1e3, peer[1] * 1e3, own[1] / peer[1], ""),
        ]

    return (timing_rows("7 python start, bundled vs old recipe", start["bundled"],
                        start["unbundled"], "<= 1.05")
            + timing_rows("7 pack, --bundle-libraries vs not", packing["with"], packing["without"],
                          "<= 1.2")
            + [("7 bundled launcher vs .tar.zst (bytes)", launcher_size, archive_size,
                launcher_size / archive_size, "<= 1.01")])


CURL = "/usr/bin/curl"


def curl_rows(tool, work, tar_zstd, one_record_size, level):
    if not os.access(CURL, os.X_OK):
        print(f"bench: no {CURL}: the curl rows are left out", file=sys.stderr)
        return []
    stage = os.path.join(work, "curl-stage")
    os.makedirs(os.path.join(stage, "bin"))
    shutil.copy2(CURL, os.path.join(stage, "bin"))
    launcher = os.path.join(work, "curl-launcher")
    subprocess.run([tool, "pack", stage, "--program", "bin/curl", "--bundle-libraries", "--quiet",
                    "-o", launcher], check=True)
    tree = os.path.join(work, "curl-tree")
    subprocess.run([tool, "extract", launcher, tree], check=True)
    archive = os.path.join(work, "curl-tree.tar.zst")
    subprocess.run(tar_zstd(tree, archive, f"-{level}", "-T0"), check=True)
    libraries = len(os.listdir(os.path.join(tree, ".zolvar-libs")))
    for path in (stage, tree):
        shutil.rmtree(path)
    size, peer = os.path.getsize(launcher), os.path.getsize(archive)
    payload = size - one_record_size
    return [
        (f"7 curl app launcher vs .tar.zst -{level} (B)", size, peer, size / peer,
         f"<= 1.01 (curl and {libraries} libraries)"),
        (f"7 curl app payload vs .tar.zst -{level} (B)", payload, peer, payload / peer, "<= 1.0"),
    ]
