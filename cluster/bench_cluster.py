#!/usr/bin/python3
"""Times kavrel-cluster on 1, 2, 4 and 8 local workers against one kavrel-recover run.

Writes a disk-like input with bench/make_inputs.py into the scratch folder, reads it once so
that it is in the page cache, then runs in turn, REPEAT times each, keeping each one's best
time (the file system synced before each run, the output folder removed after it):

  kavrel-recover   one run over the whole input, a thread per core (its default), with
                   --no-rebuild, as the ranges of kavrel-cluster do not rebuild
  cold N           kavrel-cluster --workers N: it starts a local cluster of N worker
                   processes, runs the ranges, merges them and closes the cluster
  running N        kavrel-cluster --scheduler-file against a scheduler and N workers started
                   before (`dask scheduler`, `dask worker --nworkers N --nthreads 1`), as on
                   a cluster in use; each kavrel-recover with --jobs CORES/N

Every report is checked to hold the rows of the single run. Prints the machine's core count,
then one line per worker count: MB/s (10^6 input bytes per second) and the speed-up over the
single run, cold and running.

Usage: bench_cluster.py BUILD_DIR SCRATCH_DIR [--size 4G] [--workers 1,2,4,8]
                        [--range-size 512M] [--repeat 3] [--seed 1]
"""

import argparse
import json
import os
import pathlib
import platform
import shutil
import subprocess
import sys
import time

# The kavrel benchmark's helpers, from bench/ in the source tree.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "bench"))
from run_bench import parse_size, warm  # noqa: E402

SOURCE_DIR = pathlib.Path(__file__).resolve().parent.parent


def rows(report):
    """The report's lines but its command line."""
    return [line for line in report.read_text().splitlines() if "<command_line>" not in line]


def best_time(argv, cwd, out, repeat, expected):
    """The best of `repeat` runs of `argv` writing into `out`, whose report must hold the
    rows `expected` (when given). Returns the seconds and the report's rows."""
    best = float("inf")
    found = None
    for _ in range(repeat):
        os.sync()
        with open(os.devnull, "rb") as null:
            start = time.perf_counter()
            run = subprocess.run(argv, cwd=cwd, stdin=null, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
            seconds = time.perf_counter() - start
        if run.returncode != 0:
            sys.exit(f"{argv[0]} failed with status {run.returncode}:\n"
                     + run.stderr.decode(errors="replace"))
        found = rows(out / "report.xml")
        if expected is not None and found != expected:
            sys.exit(f"{' '.join(map(str, argv))}: its report differs from one run's")
        shutil.rmtree(out)
        best = min(best, seconds)
    return best, found


class RunningCluster:
    """A Dask scheduler and `workers` worker processes on this machine, on the loopback."""

    def __init__(self, scratch, workers):
        from distributed import Client
        self.file = scratch / "scheduler.json"
        self.file.unlink(missing_ok=True)
        dask = [sys.executable, "-m"]
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        self.scheduler = subprocess.Popen(
            dask + ["distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                    "--no-dashboard", "--scheduler-file", self.file], **quiet)
        while not self.file.exists() or not self.file.read_text().strip():
            time.sleep(0.05)
        json.loads(self.file.read_text())
        self.workers = subprocess.Popen(
            dask + ["distributed.cli.dask_worker", "--scheduler-file", self.file, "--host",
                    "127.0.0.1", "--nworkers", str(workers), "--nthreads", "1",
                    "--no-dashboard"], **quiet)
        with Client(scheduler_file=str(self.file)) as client:
            client.wait_for_workers(workers)

    def close(self):
        for process in (self.workers, self.scheduler):
            process.terminate()
            process.wait()


def main():
    parser = argparse.ArgumentParser(description="Times kavrel-cluster against kavrel-recover.")
    parser.add_argument("build", type=pathlib.Path, help="build folder")
    parser.add_argument("scratch", type=pathlib.Path, help="folder for the input and outputs")
    parser.add_argument("--size", default="4G")
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--range-size", default="512M")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    build = args.build.resolve()
    scratch = args.scratch.resolve()
    scratch.mkdir(parents=True, exist_ok=True)
    size = parse_size(args.size)
    cores = len(os.sched_getaffinity(0))

    disk = scratch / "disk.img"
    subprocess.run([sys.executable, SOURCE_DIR / "bench" / "make_inputs.py", "disk", str(size),
                    disk, "--seed", str(args.seed)], check=True)
    warm(disk)
    out = scratch / "out"
    shutil.rmtree(out, ignore_errors=True)
    recover = build / "kavrel-recover"
    cluster = [sys.executable, build / "kavrel-cluster", "--recover", recover, "--range-size",
               args.range_size, "-o", out]

    single, expected = best_time([recover, "--no-rebuild", "-o", out, disk.name], scratch, out,
                                 args.repeat, None)
    ranges = -(-size // parse_size(args.range_size))
    print(f"{platform.node()}: nproc {cores}, {platform.processor() or platform.machine()}, "
          f"Linux {platform.release()}, Python {platform.python_version()}")
    print(f"disk-like input of {args.size} in the page cache, {ranges} ranges of "
          f"{args.range_size}; best of {args.repeat}; MB/s in 10^6 input bytes per second; "
          f"speed-up = kavrel-recover's time over kavrel-cluster's")
    print(f"kavrel-recover, {cores} threads: {single:.2f} s, {size / single / 1e6:.0f} MB/s")
    print(f"{'workers':>7} {'cold s':>7} {'cold MB/s':>10} {'speed-up':>9} {'running s':>10} "
          f"{'running MB/s':>13} {'speed-up':>9}")
    for workers in map(int, args.workers.split(",")):
        cold, _ = best_time(cluster + ["--workers", str(workers), "--dashboard", ":0",
                                       disk.name], scratch, out, args.repeat, expected)
        running_cluster = RunningCluster(scratch, workers)
        try:
            running, _ = best_time(cluster + ["--scheduler-file", running_cluster.file,
                                              "--jobs", str(max(1, cores // workers)),
                                              disk.name], scratch, out, args.repeat, expected)
        finally:
            running_cluster.close()
        print(f"{workers:>7} {cold:>7.2f} {size / cold / 1e6:>10.0f} {single / cold:>9.2f} "
              f"{running:>10.2f} {size / running / 1e6:>13.0f} {single / running:>9.2f}",
              flush=True)
    disk.unlink()


if __name__ == "__main__":
    main()
