#!/usr/bin/env python3
"""Times kavrel against the floor (bench/floor.cpp) on inputs made by make_inputs.py.

For each size and kind it writes the input into the scratch folder, reads it once so that it
is in the page cache, then runs the floor and kavrel in turn REPEAT times (kavrel with
standard input at end of input; its outputs, written beside the input, are removed after
each run) and keeps each one's best time. The input is removed before the next one is made,
so the scratch folder needs room for one input and kavrel's outputs from it.

Prints one line per input: MB/s (10^6 bytes per second) of kavrel and of the floor, their
ratio (kavrel's time over the floor's), kavrel's peak resident memory, and the images found.

Usage: run_bench.py BUILD_DIR SCRATCH_DIR [--kinds disk,zeros,dense] [--sizes 256M,1G,4G]
                    [--repeat 3] [--seed 1]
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


def timed(argv, cwd, stdout, scratch):
    """Runs argv; returns (seconds, peak resident KiB, exit status).

    The program runs under GNU time, which reports its peak memory: a child of this script
    would be charged with the memory of the script itself, copied when it was forked."""
    usage_path = scratch / "usage.txt"
    with open(os.devnull, "rb") as null:
        start = time.perf_counter()
        status = subprocess.run([TIME, "-f", "%M", "-o", usage_path, *argv], cwd=cwd, stdin=null,
                                stdout=stdout).returncode
        seconds = time.perf_counter() - start
    return seconds, int(usage_path.read_text().split()[-1]), status


def remove_outputs(folder, keep):
    for entry in os.scandir(folder):
        if entry.name != keep:
            os.unlink(entry.path)


def measure(build, scratch, kind, size, repeat, seed):
    run_dir = scratch / "run"
    run_dir.mkdir(parents=True, exist_ok=True)
    remove_outputs(run_dir, keep=None)
    name = f"{kind}.bin"
    input_path = run_dir / name
    report_path = scratch / "kavrel.txt"
    subprocess.run([sys.executable, BENCH_DIR / "make_inputs.py", kind, str(size), input_path,
                    "--seed", str(seed)], check=True)
    warm(input_path)

    floor_best = kavrel_best = float("inf")
    peak = 0
    found = None
    for _ in range(repeat):
        with open(os.devnull, "wb") as null:
            seconds, _, status = timed([build / "bench" / "kavrel_floor", name], run_dir, null, scratch)
        if status != 0:
            sys.exit("the floor failed")
        floor_best = min(floor_best, seconds)

        with open(report_path, "wb") as report:
            seconds, rss, status = timed([build / "kavrel", name], run_dir, report, scratch)
        text = report_path.read_text(errors="replace")
        done = re.search(r"-> done, (\d+) JPEG file\(s\) found", text)
        if status != 0 or done is None or "error:" in text:
            sys.exit("kavrel failed:\n" + text[-2000:])
        kavrel_best = min(kavrel_best, seconds)
        peak = max(peak, rss)
        found = int(done.group(1))
        remove_outputs(run_dir, keep=name)
    input_path.unlink()
    return kavrel_best, floor_best, peak, found


def main():
    parser = argparse.ArgumentParser(description="Times kavrel against the floor.")
    parser.add_argument("build", type=pathlib.Path, help="build folder (with KAVREL_BUILD_BENCH=ON)")
    parser.add_argument("scratch", type=pathlib.Path, help="folder for the inputs and outputs")
    parser.add_argument("--kinds", default="disk,zeros,dense")
    parser.add_argument("--sizes", default="256M,1G,4G")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    build = args.build.resolve()
    scratch = args.scratch.resolve()

    print(f"best of {args.repeat} runs; MB/s in 10^6 bytes per second; ratio = kavrel time / floor time")
    print(f"{'kind':<6} {'size':>5} {'kavrel MB/s':>12} {'floor MB/s':>11} {'ratio':>6} "
          f"{'peak RSS':>9} {'images':>7}")
    for size_text in args.sizes.split(","):
        size = parse_size(size_text)
        for kind in args.kinds.split(","):
            kavrel, floor, peak, found = measure(build, scratch, kind, size, args.repeat, args.seed)
            print(f"{kind:<6} {size_text:>5} {size / kavrel / 1e6:>12.0f} {size / floor / 1e6:>11.0f} "
                  f"{kavrel / floor:>6.2f} {peak / 1024:>5.1f} MiB {found:>7}", flush=True)


if __name__ == "__main__":
    main()
