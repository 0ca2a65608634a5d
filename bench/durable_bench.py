#!/usr/bin/env python3
"""Times what making kavrel-recover's outputs durable costs: one build's kavrel-recover against
another's (BEFORE, e.g. a build of an earlier commit) on inputs whose photos are all distinct,
so that each is an output of its own and every byte written must reach the device.

Inputs, in the scratch folder:
  dense  make_inputs.py dense SIZE --distinct: photos back to back, each one distinct
  card   make_cards.py fat: a FAT16 card of CARD_SIZE with 32 KiB clusters, filled with distinct
         photos, a third deleted, refilled and quick-formatted

Each input is read once so that it is in the page cache. Then, in each of REPEAT rounds, one
after the other: `kavrel-recover --no-rebuild --jobs N` of BEFORE, then of BUILD, each into a new
output folder removed afterwards; the file system is synced before each run, so that none waits
for another's writes. Prints each one's median time with the spread of its rounds ((slowest -
fastest) / median), BEFORE's time over BUILD's (above 1: BUILD is the faster), and the files and
bytes written. The device's own write speed is printed beside them: one file of the size of the
outputs, written and fdatasync()ed (dd conv=fdatasync), the least any tool making those bytes
durable waits for.

Usage: durable_bench.py BUILD_DIR SCRATCH_DIR --before BUILD_DIR [--inputs dense,card]
                        [--size 1G] [--card-size 256M] [--repeat 5] [--jobs 8] [--seed 1]
"""

import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import time

from run_bench import folder_bytes, parse_size, warm  # beside this script

BENCH_DIR = pathlib.Path(__file__).resolve().parent


def timed(argv, cwd):
    os.sync()
    with open(os.devnull, "rb") as null:
        start = time.perf_counter()
        run = subprocess.run(argv, cwd=cwd, stdin=null, stdout=subprocess.DEVNULL)
        seconds = time.perf_counter() - start
    if run.returncode != 0:
        sys.exit(f"{argv[0]} failed with status {run.returncode}")
    return seconds


def spread(values):
    return (max(values) - min(values)) / statistics.median(values)


def make_input(kind, path, args):
    if kind == "dense":
        subprocess.run([sys.executable, BENCH_DIR / "make_inputs.py", "dense", args.size, path,
                        "--seed", str(args.seed), "--distinct"], check=True)
    else:
        subprocess.run([sys.executable, BENCH_DIR / "make_cards.py", "fat", path, args.card_size,
                        "32K", path.with_suffix(".manifest"), "--fat", "16", "--seed",
                        str(args.seed)], check=True, stdout=subprocess.DEVNULL)


def device_floor(scratch, size):
    """Seconds to write `size` bytes to one new file and fdatasync it."""
    path = scratch / "floor.bin"
    blocks = max(1, size >> 20)
    os.sync()
    start = time.perf_counter()
    subprocess.run(["dd", "if=/dev/zero", f"of={path}", "bs=1M", f"count={blocks}",
                    "conv=fdatasync"], check=True, stderr=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    path.unlink()
    return seconds


def main():
    parser = argparse.ArgumentParser(description="Times making the outputs durable.")
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("scratch", type=pathlib.Path)
    parser.add_argument("--before", type=pathlib.Path, required=True,
                        help="the build to compare with")
    parser.add_argument("--inputs", default="dense,card")
    parser.add_argument("--size", default="1G")
    parser.add_argument("--card-size", default="256M")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    builds = {"before": args.before.resolve() / "kavrel-recover",
              "after": args.build.resolve() / "kavrel-recover"}
    scratch = args.scratch.resolve()
    scratch.mkdir(parents=True, exist_ok=True)
    print(f"kavrel-recover --no-rebuild --jobs {args.jobs}; medians of {args.repeat} interleaved "
          "rounds, (spread) = (slowest - fastest) / median")
    for kind in args.inputs.split(","):
        path = scratch / f"{kind}.bin"
        make_input(kind, path, args)
        warm(path)
        out = scratch / "recovered"
        times = {label: [] for label in builds}
        floors = []
        written = None
        for _ in range(args.repeat):
            for label, binary in builds.items():
                shutil.rmtree(out, ignore_errors=True)
                times[label].append(timed([binary, "--no-rebuild", "--jobs", str(args.jobs), "-o",
                                           out, path.name], scratch))
                written = folder_bytes(out)
            shutil.rmtree(out)
            floors.append(device_floor(scratch, written[1]))
        before = statistics.median(times["before"])
        after = statistics.median(times["after"])
        print(f"{kind} ({path.stat().st_size / 2**20:.0f} MiB): {written[0]} files, "
              f"{written[1] / 1e6:.0f} MB written", flush=True)
        print(f"  before {before:.2f} s ({spread(times['before']):.2f})   after {after:.2f} s "
              f"({spread(times['after']):.2f})   before / after {before / after:.2f}   "
              f"device: {written[1] / 1e6:.0f} MB written and synced in "
              f"{statistics.median(floors):.2f} s ({spread(floors):.2f})", flush=True)
        path.unlink()
        path.with_suffix(".manifest").unlink(missing_ok=True)


if __name__ == "__main__":
    main()
