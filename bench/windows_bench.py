#!/usr/bin/env python3
"""Times kavrel-recover.exe under Wine against the Linux kavrel-recover on one camera card.

Makes the card with make_cards.py (exFAT, SIZE bytes, 32 KiB clusters, photos stored in pieces
among whole ones) in the scratch folder, reads it once so that it is in the page cache, then
runs each build REPEAT times with --jobs JOBS into a new output folder, removed after each run,
and keeps each one's best time. Wine's own start (a few tenths of a second, its prefix made
beforehand) is timed apart, by the same program asked for --version, and printed. Checks that
both wrote the same report rows (every line of the report but the command line).

Prints the MB/s (10^6 card bytes per second) of each, the ratio of the Windows build's time
over the Linux build's, and the summary line each printed.

Usage: windows_bench.py LINUX_BUILD_DIR WINDOWS_BUILD_DIR SCRATCH_DIR [--size 256M]
                        [--repeat 3] [--jobs 4] [--seed 1]
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import time

from run_bench import parse_size, warm  # beside this script

BENCH_DIR = pathlib.Path(__file__).resolve().parent


def best_time(argv, cwd, env, repeat, output=None):
    """The best wall time of `repeat` runs, and the last run's standard output."""
    best, out = None, ""
    for _ in range(repeat):
        if output is not None and (cwd / output).exists():
            shutil.rmtree(cwd / output)
        os.sync()
        start = time.monotonic()
        done = subprocess.run(argv, cwd=cwd, env=env, capture_output=True, text=True, check=False)
        took = time.monotonic() - start
        if done.returncode != 0:
            sys.exit(f"{argv[0]} failed ({done.returncode}): {done.stderr.strip()}")
        out = done.stdout.replace("\r\n", "\n")
        best = took if best is None else min(best, took)
    return best, out


def report_lines(path):
    return [line for line in path.read_text(encoding="utf-8").splitlines()
            if "<command_line>" not in line]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("linux_build")
    parser.add_argument("windows_build")
    parser.add_argument("scratch")
    parser.add_argument("--size", default="256M")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    linux = pathlib.Path(args.linux_build).resolve() / "kavrel-recover"
    windows = pathlib.Path(args.windows_build).resolve() / "kavrel-recover.exe"
    scratch = pathlib.Path(args.scratch).resolve()
    scratch.mkdir(parents=True, exist_ok=True)
    size = parse_size(args.size)

    card = scratch / "card.img"
    subprocess.run([sys.executable, str(BENCH_DIR / "make_cards.py"), "exfat", card.name,
                    str(size), "32K", "truth.txt", "--seed", str(args.seed)],
                   cwd=scratch, check=True, capture_output=True)
    warm(card)
    env = dict(os.environ, WINEPREFIX=str(scratch / "wine-prefix"), WINEDEBUG="-all",
               LC_ALL="C.UTF-8")
    subprocess.run(["wineboot", "--init"], env=env, check=True, capture_output=True)
    subprocess.run(["wineserver", "--wait"], env=env, check=True, capture_output=True)

    jobs = ["--jobs", str(args.jobs)]
    linux_time, linux_out = best_time([str(linux), *jobs, "-o", "linux-out", card.name], scratch,
                                      env, args.repeat, "linux-out")
    wine_start, _ = best_time(["wine", str(windows), "--version"], scratch, env, args.repeat)
    windows_time, windows_out = best_time(["wine", str(windows), *jobs, "-o", "windows-out",
                                           card.name], scratch, env, args.repeat, "windows-out")
    same = (linux_out == windows_out and report_lines(scratch / "linux-out/report.xml")
            == report_lines(scratch / "windows-out/report.xml"))
    for name, took in (("linux", linux_time), ("windows (wine)", windows_time)):
        print(f"{name:15} {size / took / 1e6:8.1f} MB/s  {took:7.2f} s")
    print(f"wine's own start, by --version: {wine_start:.2f} s")
    print(f"windows / linux: {windows_time / linux_time:.2f}x; same rows and summary: {same}")
    print(linux_out.strip())
    shutil.rmtree(scratch / "linux-out")
    shutil.rmtree(scratch / "windows-out")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
