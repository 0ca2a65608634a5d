#!/usr/bin/env python3
"""Times kavrel against the floors on inputs made by make_inputs.py.

For each size and kind it writes the input into the scratch folder, reads it once so that it
is in the page cache, then runs in turn, REPEAT times, and keeps each one's best time:
  kavrel        with standard input at end of input; its outputs, written beside the input,
                are counted and removed after each run
  floor         floor.cpp: one pass over the input in 1 MiB blocks, finding every 0xFF
  write floor   write_floor.cpp: writes as many new files, holding as many bytes, as kavrel
                wrote; the files are removed after each run
The input is removed before the next one is made, so the scratch folder needs room for one
input and kavrel's outputs from it.

Prints one line per input: MB/s (10^6 input bytes per second) of kavrel and of the floor and
their ratio (kavrel's time over the floor's); then the same for the floor and the write floor
together, what reading the input once and writing the carved bytes once costs; kavrel's peak
resident memory, the images it found and the bytes it wrote for them.

Usage: run_bench.py BUILD_DIR SCRATCH_DIR [--kinds disk,zeros,dense] [--sizes 256M,1G,4G]
                    [--repeat 3] [--seed 1]
BUILD_DIR is a build configured with -DKAVREL_BUILD_BENCH=ON. Peak memory comes from GNU time
(/usr/bin/time, Debian's package "time").
"""

import argparse
import os
import pathlib
import re
import subprocess
import sys
import time

BENCH_DIR = pathlib.Path(__file__).resolve().parent
TIME = "/usr/bin/time"
CHUNK = 1 << 20


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    if text[-1:].upper() in units:
        return int(text[:-1]) * units[text[-1].upper()]
    return int(text)


def warm(path):
    with open(path, "rb", buffering=0) as f:
        while f.read(CHUNK):
            pass


def timed(argv, cwd, stdout, usage_path):
    """Runs argv; returns (seconds, peak resident KiB).

    The program runs under GNU time, which reports its peak memory: a child of this script
    would be charged with the memory of the script itself, copied when it was forked."""
    with open(os.devnull, "rb") as null:
        start = time.perf_counter()
        status = subprocess.run([TIME, "-f", "%M", "-o", usage_path, *argv], cwd=cwd, stdin=null,
                                stdout=stdout).returncode
        seconds = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{argv[0]} failed with status {status}")
    return seconds, int(usage_path.read_text().split()[-1])


def remove_files(folder, keep=None):
    """Removes every file in folder but keep; returns how many there were and their bytes."""
    count = size = 0
    for entry in os.scandir(folder):
        if entry.name != keep:
            count += 1
            size += entry.stat().st_size
            os.unlink(entry.path)
    return count, size


def measure(build, scratch, kind, size, repeat, seed):
    run_dir = scratch / "run"
    written_dir = scratch / "written"
    for folder in (run_dir, written_dir):
        folder.mkdir(parents=True, exist_ok=True)
        remove_files(folder)
    name = f"{kind}.bin"
    report_path = scratch / "kavrel.txt"
    usage_path = scratch / "usage.txt"
    subprocess.run([sys.executable, BENCH_DIR / "make_inputs.py", kind, str(size), run_dir / name,
                    "--seed", str(seed)], check=True)
    warm(run_dir / name)

    best = {"kavrel": float("inf"), "floor": float("inf"), "write floor": 0.0}
    peak = 0
    for round_number in range(repeat):
        with open(report_path, "wb") as report:
            seconds, rss = timed([build / "kavrel", name], run_dir, report, usage_path)
        text = report_path.read_text(errors="replace")
        done = re.search(r"-> done, (\d+) JPEG file\(s\) found", text)
        if done is None or "error:" in text:
            sys.exit("kavrel failed:\n" + text[-2000:])
        best["kavrel"] = min(best["kavrel"], seconds)
        peak = max(peak, rss)
        found = int(done.group(1))
        files, written = remove_files(run_dir, keep=name)

        with open(os.devnull, "wb") as null:
            seconds, _ = timed([build / "bench" / "kavrel_floor", name], run_dir, null, usage_path)
        best["floor"] = min(best["floor"], seconds)

        if files > 0:
            seconds, _ = timed([build / "bench" / "kavrel_write_floor", written_dir, str(files), str(written)],
                               scratch, subprocess.DEVNULL, usage_path)
            remove_files(written_dir)
            best["write floor"] = seconds if round_number == 0 else min(best["write floor"], seconds)
    (run_dir / name).unlink()
    return best, peak, found, written


def main():
    parser = argparse.ArgumentParser(description="Times kavrel against the floors.")
    parser.add_argument("build", type=pathlib.Path, help="build folder (with KAVREL_BUILD_BENCH=ON)")
    parser.add_argument("scratch", type=pathlib.Path, help="folder for the inputs and outputs")
    parser.add_argument("--kinds", default="disk,zeros,dense")
    parser.add_argument("--sizes", default="256M,1G,4G")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    build = args.build.resolve()
    scratch = args.scratch.resolve()

    print(f"best of {args.repeat} runs; MB/s in 10^6 input bytes per second; ratio = kavrel's time over the floor's")
    print(f"{'kind':<6} {'size':>5} {'kavrel MB/s':>12} {'floor MB/s':>11} {'ratio':>6} "
          f"{'read+write floor MB/s':>22} {'ratio':>6} {'peak RSS':>9} {'images':>7} {'written':>9}")
    for size_text in args.sizes.split(","):
        size = parse_size(size_text)
        for kind in args.kinds.split(","):
            best, peak, found, written = measure(build, scratch, kind, size, args.repeat, args.seed)
            kavrel, floor = best["kavrel"], best["floor"]
            both = floor + best["write floor"]
            print(f"{kind:<6} {size_text:>5} {size / kavrel / 1e6:>12.0f} {size / floor / 1e6:>11.0f} "
                  f"{kavrel / floor:>6.2f} {size / both / 1e6:>22.0f} {kavrel / both:>6.2f} "
                  f"{peak / 1024:>5.1f} MiB {found:>7} {written / 1e6:>6.0f} MB", flush=True)


if __name__ == "__main__":
    main()
