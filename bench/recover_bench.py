#!/usr/bin/env python3
"""Times kavrel-recover against kavrel and the read floors on the same inputs made by
make_inputs.py.

For each size and kind it writes the input into the scratch folder and reads it once so that
it is in the page cache. Then, in each of REPEAT rounds, one after the other (so that whatever
else the machine does falls on all of them alike), it runs:
  kavrel            with standard input at end of input; its outputs, written beside the input,
                    are removed after each run
  read              floor.cpp: one plain pass over the input in 1 MiB blocks, finding every 0xFF
  read xN           parallel_floor.cpp --find: N threads, each over one part of the input, for
                    each N of --jobs
  recover -jN       kavrel-recover --no-rebuild --jobs N into a new output folder, removed after
                    each run, for each N of --jobs
Before each run the file system is synced, so that none waits for another's writes. With
--cold, only this input is evicted from the page cache before each run (posix_fadvise DONTNEED
on it alone, never the whole system's cache), so that each reads it from the device.

Prints, per input, each one's median time over the rounds as MB/s (10^6 input bytes per second)
with the spread of its rounds ((slowest - fastest) / median); then for each -jN: kavrel's time
over kavrel-recover's (above 1: faster than kavrel), kavrel-recover's time over the plain read
and over the parallel read of as many threads, and its peak resident memory; and what
kavrel-recover found and wrote.

Usage: recover_bench.py BUILD_DIR SCRATCH_DIR [--kinds disk,dense] [--sizes 1G]
                        [--repeat 5] [--jobs 1,4,8,15] [--seed 1] [--cold]
BUILD_DIR is a build configured with -DKAVREL_BUILD_BENCH=ON. Peak memory comes from GNU time
(/usr/bin/time, Debian's package "time").
"""

import argparse
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import time

from run_bench import evict, parse_size, warm  # beside this script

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


def median(values):
    return statistics.median(values)


def spread(values):
    return (max(values) - min(values)) / median(values)


def measure(build, scratch, kind, size, repeat, jobs, seed, cold):
    run_dir = scratch / "run"
    shutil.rmtree(run_dir, ignore_errors=True)
    run_dir.mkdir(parents=True)
    name = f"{kind}.bin"
    usage_path = scratch / "usage.txt"
    subprocess.run([sys.executable, BENCH_DIR / "make_inputs.py", kind, str(size), run_dir / name,
                    "--seed", str(seed)], check=True)
    warm(run_dir / name)

    times = {}
    peak = {}
    found = None

    def run(label, argv):
        if cold:
            evict(run_dir / name)
        seconds, rss, text = timed(argv, run_dir, usage_path)
        times.setdefault(label, []).append(seconds)
        peak[label] = max(peak.get(label, 0), rss)
        return text

    for _ in range(repeat):
        run("kavrel", [build / "kavrel", name])
        for entry in os.scandir(run_dir):
            if entry.name != name:
                os.unlink(entry.path)
        run("read", [build / "bench" / "kavrel_floor", name])
        for n in jobs:
            run(f"read x{n}", [build / "bench" / "kavrel_parallel_floor", str(n), name, "--find"])
        for n in jobs:
            out = scratch / "recovered"
            text = run(f"recover -j{n}", [build / "kavrel-recover", "--no-rebuild", "--jobs",
                                          str(n), "-o", out, name])
            summary = SUMMARY.search(text)
            if summary is None:
                sys.exit("kavrel-recover printed no summary:\n" + text)
            found = tuple(int(n) for n in summary.groups()) + folder_bytes(out)
            shutil.rmtree(out)
    (run_dir / name).unlink()
    return times, peak, found


def main():
    parser = argparse.ArgumentParser(description="Times kavrel-recover against kavrel.")
    parser.add_argument("build", type=pathlib.Path, help="build folder")
    parser.add_argument("scratch", type=pathlib.Path, help="folder for the inputs and outputs")
    parser.add_argument("--kinds", default="disk,dense")
    parser.add_argument("--sizes", default="1G")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--jobs", default="1,4,8,15")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--cold", action="store_true",
                        help="evict the input from the page cache before each run")
    args = parser.parse_args()
    build = args.build.resolve()
    scratch = args.scratch.resolve()
    jobs = [int(n) for n in args.jobs.split(",")]

    print(f"{'cold' if args.cold else 'hot'}; medians of {args.repeat} interleaved rounds, MB/s in 10^6 input bytes per "
          "second, (spread) = (slowest - fastest) / median")
    for size_text in args.sizes.split(","):
        size = parse_size(size_text)
        for kind in args.kinds.split(","):
            times, peak, found = measure(build, scratch, kind, size, args.repeat, jobs, args.seed,
                                         args.cold)
            images, whole, damaged, _, nested, _, dups, files, written = found
            print(f"{kind} {size_text}: {images} images, {whole} whole, {damaged} damaged, "
                  f"{nested} nested, {dups} duplicates; {files} files, {written / 1e6:.0f} MB "
                  "written", flush=True)
            print("  " + "  ".join(f"{label} {size / median(values) / 1e6:.0f} "
                                   f"({spread(values):.2f})" for label, values in times.items()))
            kavrel = median(times["kavrel"])
            read = median(times["read"])
            print(f"  kavrel RSS {peak['kavrel'] / 1024:.1f} MiB")
            for n in jobs:
                recover = median(times[f"recover -j{n}"])
                parallel = median(times[f"read x{n}"])
                print(f"  -j{n:<3} kavrel / recover {kavrel / recover:5.2f}   recover / read "
                      f"{recover / read:5.2f}   recover / read x{n} {recover / parallel:5.2f}   "
                      f"RSS {peak[f'recover -j{n}'] / 1024:6.1f} MiB", flush=True)


if __name__ == "__main__":
    main()
