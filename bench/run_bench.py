#!/usr/bin/env python3
"""Times kavrel against the floors on inputs made by make_inputs.py.

For each size and kind it writes the input into the scratch folder, then runs, in each of
REPEAT rounds, one after the other (so that whatever else the machine does falls on all of
them alike):
  kavrel          with standard input at end of input; its outputs, written beside the input,
                  are counted and removed after each run
  floor           floor.cpp: one pass over the input in 1 MiB blocks into a page-aligned buffer,
                  finding every 0xFF
  write floor     write_floor.cpp: writes as many new files, holding as many bytes, as kavrel
                  wrote, from a page-aligned buffer, into the folder kavrel writes to, where a
                  file system's cost of making a file is the same; the files are removed after
                  each run
and, with --cold, the device's own pace: cat to /dev/null, dd with 8 MiB blocks, and
parallel_floor.cpp with 4 readers. Hot (the default), the input is read once beforehand so
that it is in the page cache; cold, only this input is evicted from the page cache before each
run (posix_fadvise DONTNEED on it alone, never the whole system's cache).

Prints, per input, the median time of each over the rounds as MB/s (10^6 input bytes per
second), with the spread of its rounds ((slowest - fastest) / median) to tell how noisy the
machine was; then kavrel's time over each floor's: hot, over the floor (nothing to write) and
over the floor and write floor together (reading once, writing the carved bytes once); cold,
the device's best pace over kavrel's (at least 0.9 is the target), by medians and by the
fastest rounds (a device shared with other machines slows whole runs down at random). Also
kavrel's peak resident memory, the images it found and the bytes it wrote.

Usage: run_bench.py BUILD_DIR SCRATCH_DIR [--kinds disk,zeros,random,dense,tiny]
                    [--sizes 256M,1G,4G] [--repeat 5] [--seed 1] [--cold]
BUILD_DIR is a build configured with -DKAVREL_BUILD_BENCH=ON. Peak memory comes from GNU time
(/usr/bin/time, Debian's package "time").
"""

import argparse
import os
import pathlib
import re
import statistics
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


def evict(path):
    """Drops this one file's pages from the page cache: they are clean, so the system does."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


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


def folder_bytes(folder):
    """The number of files below `folder` and their bytes."""
    count = size = 0
    for root, _, files in os.walk(folder):
        for name in files:
            count += 1
            size += os.path.getsize(os.path.join(root, name))
    return count, size


def remove_files(folder, keep=None):
    """Removes every file in folder but keep; returns how many there were and their bytes."""
    count = size = 0
    for entry in os.scandir(folder):
        if entry.name != keep and entry.is_file(follow_symlinks=False):
            count += 1
            size += entry.stat().st_size
            os.unlink(entry.path)
    return count, size


def measure(build, scratch, kind, size, repeat, seed, cold):
    run_dir = scratch / "run"
    run_dir.mkdir(parents=True, exist_ok=True)
    remove_files(run_dir)
    name = f"{kind}.bin"
    report_path = scratch / "kavrel.txt"
    usage_path = scratch / "usage.txt"
    subprocess.run([sys.executable, BENCH_DIR / "make_inputs.py", kind, str(size), run_dir / name,
                    "--seed", str(seed)], check=True)
    prepare = (lambda: evict(run_dir / name)) if cold else (lambda: None)
    if not cold:
        warm(run_dir / name)

    times = {}
    peak = found = files = written = 0

    def run(label, argv, cwd=run_dir, stdout=subprocess.DEVNULL):
        prepare()
        seconds, rss = timed(argv, cwd, stdout, usage_path)
        times.setdefault(label, []).append(seconds)
        return rss

    for _ in range(repeat):
        with open(report_path, "wb") as report:
            peak = max(peak, run("kavrel", [build / "kavrel", name], stdout=report))
        text = report_path.read_text(errors="replace")
        done = re.search(r"-> done, (\d+) JPEG file\(s\) found", text)
        if done is None or "error:" in text:
            sys.exit("kavrel failed:\n" + text[-2000:])
        found = int(done.group(1))
        files, written = remove_files(run_dir, keep=name)
        run("floor", [build / "bench" / "kavrel_floor", name])
        if files > 0:
            times.setdefault("write floor", []).append(
                timed([build / "bench" / "kavrel_write_floor", run_dir, str(files), str(written)],
                      scratch, subprocess.DEVNULL, usage_path)[0])
            remove_files(run_dir, keep=name)
        if cold:
            run("cat", ["cat", name])
            run("dd", ["dd", f"if={name}", "of=/dev/null", "bs=8M", "status=none"])
            run("4 readers", [build / "bench" / "kavrel_parallel_floor", "4", name])
    (run_dir / name).unlink()
    return times, peak, found, written


def median(values):
    return statistics.median(values) if values else 0.0


def spread(values):
    return (max(values) - min(values)) / median(values) if values else 0.0


def main():
    parser = argparse.ArgumentParser(description="Times kavrel against the floors.")
    parser.add_argument("build", type=pathlib.Path, help="build folder (with KAVREL_BUILD_BENCH=ON)")
    parser.add_argument("scratch", type=pathlib.Path, help="folder for the inputs and outputs")
    parser.add_argument("--kinds", default="disk,zeros,random,dense,tiny")
    parser.add_argument("--sizes", default="256M,1G,4G")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--cold", action="store_true", help="evict the input before each run")
    args = parser.parse_args()
    build = args.build.resolve()
    scratch = args.scratch.resolve()

    mode = "cold: the input evicted from the page cache before each run" if args.cold else \
        "hot: the input in the page cache"
    print(f"{mode}; medians of {args.repeat} interleaved rounds, MB/s in 10^6 input bytes per second,"
          " (spread) = (slowest - fastest) / median")
    for size_text in args.sizes.split(","):
        size = parse_size(size_text)
        for kind in args.kinds.split(","):
            times, peak, found, written = measure(build, scratch, kind, size, args.repeat, args.seed,
                                                  args.cold)
            rates = "  ".join(f"{label} {size / median(values) / 1e6:.0f} ({spread(values):.2f})"
                              for label, values in times.items())
            kavrel = median(times["kavrel"])
            floor = median(times["floor"])
            if args.cold:
                readers = ("cat", "dd", "4 readers")
                device = min(median(times[label]) for label in readers)
                # A shared device slows whole runs down at random: the fastest rounds tell what
                # each reader gets from it when it is not held back.
                fastest = min(min(times[label]) for label in readers)
                ratios = (f"device's best / kavrel {device / kavrel:.2f}, in their fastest rounds "
                          f"{fastest / min(times['kavrel']):.2f} (kavrel "
                          f"{size / min(times['kavrel']) / 1e6:.0f}, device {size / fastest / 1e6:.0f})")
            else:
                both = floor + median(times.get("write floor", []))
                ratios = f"kavrel / floor {kavrel / floor:.2f}, kavrel / read+write floor {kavrel / both:.2f}"
            print(f"{kind:<6} {size_text:>5}: {rates}; {ratios}; peak RSS {peak / 1024:.1f} MiB, "
                  f"{found} images, {written / 1e6:.0f} MB written", flush=True)


if __name__ == "__main__":
    main()
