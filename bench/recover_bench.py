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
on it alone, never the whole system's cache), so that each reads it from the device. With
--cold --throttle RATE as well, each run is also made a second time in a cgroup whose reads
from the input's device are limited to RATE bytes per second (cgroup v2's io.max where the
unified hierarchy has the io controller, else v1's blkio.throttle.read_bps_device; as root), so
that the device is the bottleneck, as a slow disk would be; the throttled figures are printed
beside the unthrottled ones. Where no cgroup can be made, the throttle is skipped, and said so.

Prints, per input, each one's median time over the rounds as MB/s (10^6 input bytes per second)
with the spread of its rounds ((slowest - fastest) / median); then for each -jN: kavrel's time
over kavrel-recover's (above 1: faster than kavrel), kavrel-recover's time over the plain read
and over the parallel read of as many threads, and its peak resident memory; and what
kavrel-recover found and wrote.

Usage: recover_bench.py BUILD_DIR SCRATCH_DIR [--kinds disk,dense] [--sizes 1G]
                        [--repeat 5] [--jobs 1,4,8,15] [--seed 1] [--cold [--throttle 500M]]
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

from run_bench import evict, folder_bytes, parse_size, warm  # beside this script

BENCH_DIR = pathlib.Path(__file__).resolve().parent
TIME = "/usr/bin/time"
SUMMARY = re.compile(r": (\d+) images: (\d+) whole, (\d+) damaged, (\d+) unchecked, (\d+) nested, "
                     r"(\d+) rebuilt; (\d+) duplicates")


class Throttle:
    """A cgroup of its own whose reads from the device holding `path` are limited to `rate`
    bytes per second. Raises OSError where it cannot be made."""

    def __init__(self, path, rate):
        device = os.stat(path).st_dev
        block = pathlib.Path(f"/sys/dev/block/{os.major(device)}:{os.minor(device)}")
        if (block / "partition").exists():
            # The throttle is the whole disk's: a partition's reads are the disk's.
            block = block.resolve().parent
        number = (block / "dev").read_text().strip()
        name = f"kavrel-bench-{os.getpid()}"
        unified = pathlib.Path("/sys/fs/cgroup")
        if "io" in (unified / "cgroup.controllers").read_text().split() if (
                unified / "cgroup.controllers").exists() else False:
            if "io" not in (unified / "cgroup.subtree_control").read_text().split():
                (unified / "cgroup.subtree_control").write_text("+io")
            self.folder = unified / name
            self.folder.mkdir()
            (self.folder / "io.max").write_text(f"{number} rbps={rate}")
        else:
            self.folder = unified / "blkio" / name
            self.folder.mkdir()
            (self.folder / "blkio.throttle.read_bps_device").write_text(f"{number} {rate}")
        self.device = number

    def join(self):
        """Puts the calling process in the cgroup: run in the child before it executes."""
        (self.folder / "cgroup.procs").write_text(str(os.getpid()))

    def close(self):
        self.folder.rmdir()


def timed(argv, cwd, usage_path, throttle=None):
    """Runs argv under GNU time, in `throttle`'s cgroup when given; returns (seconds, peak
    resident KiB, standard output)."""
    os.sync()
    with open(os.devnull, "rb") as null:
        start = time.perf_counter()
        run = subprocess.run([TIME, "-f", "%M", "-o", usage_path, *argv], cwd=cwd, stdin=null,
                             stdout=subprocess.PIPE,
                             preexec_fn=throttle.join if throttle is not None else None)
        seconds = time.perf_counter() - start
    if run.returncode != 0:
        sys.exit(f"{argv[0]} failed with status {run.returncode}")
    return seconds, int(usage_path.read_text().split()[-1]), run.stdout.decode(errors="replace")


def median(values):
    return statistics.median(values)


def spread(values):
    return (max(values) - min(values)) / median(values)


def measure(build, scratch, kind, size, repeat, jobs, seed, cold, throttle):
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

    def run(label, argv, after=None):
        """Runs argv, then `after` on its standard output; once more throttled, when asked."""
        for suffix, cgroup in [("", None)] + ([(" throttled", throttle)] if throttle else []):
            if cold:
                evict(run_dir / name)
            seconds, rss, text = timed(argv, run_dir, usage_path, cgroup)
            times.setdefault(label + suffix, []).append(seconds)
            peak[label + suffix] = max(peak.get(label + suffix, 0), rss)
            if after is not None:
                after(text)

    def remove_outputs(_):
        for entry in os.scandir(run_dir):
            if entry.name != name:
                os.unlink(entry.path)

    out = scratch / "recovered"

    def take_summary(text):
        nonlocal found
        summary = SUMMARY.search(text)
        if summary is None:
            sys.exit("kavrel-recover printed no summary:\n" + text)
        found = tuple(int(n) for n in summary.groups()) + folder_bytes(out)
        shutil.rmtree(out)

    for _ in range(repeat):
        run("kavrel", [build / "kavrel", name], remove_outputs)
        run("read", [build / "bench" / "kavrel_floor", name])
        for n in jobs:
            run(f"read x{n}", [build / "bench" / "kavrel_parallel_floor", str(n), name, "--find"])
        for n in jobs:
            run(f"recover -j{n}", [build / "kavrel-recover", "--no-rebuild", "--jobs", str(n),
                                   "-o", out, name], take_summary)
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
    parser.add_argument("--throttle", type=parse_size,
                        help="with --cold, also each run with reads limited to this rate")
    args = parser.parse_args()
    if args.throttle and not args.cold:
        parser.error("--throttle is for cold runs: give --cold too")
    build = args.build.resolve()
    scratch = args.scratch.resolve()
    jobs = [int(n) for n in args.jobs.split(",")]

    print(f"{'cold' if args.cold else 'hot'}; medians of {args.repeat} interleaved rounds, MB/s in 10^6 input bytes per "
          "second, (spread) = (slowest - fastest) / median")
    throttle = None
    if args.throttle:
        scratch.mkdir(parents=True, exist_ok=True)
        try:
            throttle = Throttle(scratch, args.throttle)
            print(f"throttled runs: reads from device {throttle.device} at most "
                  f"{args.throttle / 1e6:.0f} MB/s, in {throttle.folder}")
        except OSError as why:
            print(f"throttle skipped: no cgroup could be made ({why})")
    try:
        report(args, build, scratch, jobs, throttle)
    finally:
        if throttle is not None:
            throttle.close()


def report(args, build, scratch, jobs, throttle):
    for size_text in args.sizes.split(","):
        size = parse_size(size_text)
        for kind in args.kinds.split(","):
            times, peak, found = measure(build, scratch, kind, size, args.repeat, jobs, args.seed,
                                         args.cold, throttle)
            images, whole, damaged, _, nested, _, dups, files, written = found
            print(f"{kind} {size_text}: {images} images, {whole} whole, {damaged} damaged, "
                  f"{nested} nested, {dups} duplicates; {files} files, {written / 1e6:.0f} MB "
                  "written", flush=True)
            print("  " + "  ".join(f"{label} {size / median(values) / 1e6:.0f} "
                                   f"({spread(values):.2f})" for label, values in times.items()))
            print(f"  kavrel RSS {peak['kavrel'] / 1024:.1f} MiB")
            for suffix in [""] + ([" throttled"] if throttle else []):
                if suffix:
                    print("  throttled:")
                kavrel = median(times["kavrel" + suffix])
                read = median(times["read" + suffix])
                for n in jobs:
                    recover = median(times[f"recover -j{n}{suffix}"])
                    parallel = median(times[f"read x{n}{suffix}"])
                    print(f"  -j{n:<3} kavrel / recover {kavrel / recover:5.2f}   recover / read "
                          f"{recover / read:5.2f}   recover / read x{n} "
                          f"{recover / parallel:5.2f}   "
                          f"RSS {peak[f'recover -j{n}{suffix}'] / 1024:6.1f} MiB", flush=True)


if __name__ == "__main__":
    main()
