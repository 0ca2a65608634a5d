#!/usr/bin/env python3
"""Times kavrel-recover against kavrel on the same inputs made by make_inputs.py.

For each size and kind it writes the input into the scratch folder, reads it once so that it
is in the page cache, then runs in turn, REPEAT times, and keeps each one's best time:
  kavrel          with standard input at end of input; its outputs, written beside the input,
                  are removed after each run
  kavrel-recover  with --jobs JOBS into a new output folder, removed after each run
Before each run the file system is synced, so that neither waits for the other's writes.

Prints one line per input: the MB/s (10^6 input bytes per second) of each, the ratio of
kavrel-recover's time over kavrel's, the peak resident memory of each, and what kavrel-recover
found and wrote.

Usage: recover_bench.py BUILD_DIR SCRATCH_DIR [--kinds disk] [--sizes 1G] [--repeat 5]
                        [--jobs 8] [--seed 1]
Peak memory comes from GNU time (/usr/bin/time, Debian's package "time").
"""

import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time

from run_bench import parse_size, warm  # beside this script

BENCH_DIR = pathlib.Path(__file__).resolve().parent
TIME = "/usr/bin/time"
SUMMARY = re.compile(r": (\d+) images: (\d+) whole, (\d+) damaged, (\d+) unchecked, (\d+) nested, "
                     r"(\d+) rebuilt; (\d+) duplicates")


def timed(argv, cwd, usage_path):
    """Runs argv under GNU time; returns (seconds, peak resident KiB, standard output)."""
    os.sync()
    with open(os.devnull, "rb") as null:
        start = time.perf_counter()
        run = subprocess.run([TIME, "-f", "%M", "-o", usage_path, *argv], cwd=cwd, stdin=null,
                             stdout=subprocess.PIPE)
        seconds = time.perf_counter() - start
    if run.returncode != 0:
        sys.exit(f"{argv[0]} failed with status {run.returncode}")
    return seconds, int(usage_path.read_text().split()[-1]), run.stdout.decode(errors="replace")


def folder_bytes(folder):
    count = size = 0
    for root, _, files in os.walk(folder):
        for name in files:
            count += 1
            size += os.path.getsize(os.path.join(root, name))
    return count, size


def measure(build, scratch, kind, size, repeat, jobs, seed):
    run_dir = scratch / "run"
    shutil.rmtree(run_dir, ignore_errors=True)
    run_dir.mkdir(parents=True)
    name = f"{kind}.bin"
    usage_path = scratch / "usage.txt"
    subprocess.run([sys.executable, BENCH_DIR / "make_inputs.py", kind, str(size), run_dir / name,
                    "--seed", str(seed)], check=True)
    warm(run_dir / name)

    best = {"kavrel": float("inf"), "recover": float("inf")}
    peak = {"kavrel": 0, "recover": 0}
    found = None
    for _ in range(repeat):
        seconds, rss, _ = timed([build / "kavrel", name], run_dir, usage_path)
        best["kavrel"] = min(best["kavrel"], seconds)
        peak["kavrel"] = max(peak["kavrel"], rss)
        for entry in os.scandir(run_dir):
            if entry.name != name:
                os.unlink(entry.path)

        out = scratch / "recovered"
        seconds, rss, text = timed([build / "kavrel-recover", "--jobs", str(jobs), "-o", out,
                                    name], run_dir, usage_path)
        best["recover"] = min(best["recover"], seconds)
        peak["recover"] = max(peak["recover"], rss)
        summary = SUMMARY.search(text)
        if summary is None:
            sys.exit("kavrel-recover printed no summary:\n" + text)
        found = tuple(int(n) for n in summary.groups()) + folder_bytes(out)
        shutil.rmtree(out)
    (run_dir / name).unlink()
    return best, peak, found


def main():
    parser = argparse.ArgumentParser(description="Times kavrel-recover against kavrel.")
    parser.add_argument("build", type=pathlib.Path, help="build folder")
    parser.add_argument("scratch", type=pathlib.Path, help="folder for the inputs and outputs")
    parser.add_argument("--kinds", default="disk")
    parser.add_argument("--sizes", default="1G")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    build = args.build.resolve()
    scratch = args.scratch.resolve()

    print(f"best of {args.repeat} runs, kavrel-recover with --jobs {args.jobs}; MB/s in 10^6 "
          f"input bytes per second; ratio = kavrel-recover's time over kavrel's")
    print(f"{'kind':<6} {'size':>5} {'kavrel MB/s':>12} {'recover MB/s':>13} {'ratio':>6} "
          f"{'kavrel RSS':>11} {'recover RSS':>12} {'images':>7} {'whole':>6} {'damaged':>8} "
          f"{'nested':>7} {'dups':>6} {'files':>6} {'written':>8}")
    for size_text in args.sizes.split(","):
        size = parse_size(size_text)
        for kind in args.kinds.split(","):
            best, peak, found = measure(build, scratch, kind, size, args.repeat, args.jobs,
                                        args.seed)
            images, whole, damaged, _, nested, _, dups, files, written = found
            print(f"{kind:<6} {size_text:>5} {size / best['kavrel'] / 1e6:>12.0f} "
                  f"{size / best['recover'] / 1e6:>13.0f} {best['recover'] / best['kavrel']:>6.2f} "
                  f"{peak['kavrel'] / 1024:>7.1f} MiB {peak['recover'] / 1024:>8.1f} MiB "
                  f"{images:>7} {whole:>6} {damaged:>8} {nested:>7} {dups:>6} {files:>6} "
                  f"{written / 1e6:>5.0f} MB", flush=True)


if __name__ == "__main__":
    main()
