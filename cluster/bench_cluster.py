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
  plain N          the same ranges with no Dask: N kavrel-recover --range processes at a time
                   (--jobs CORES/N), started from here, then kavrel-recover --merge, as
                   kavrel-cluster runs them: what the cluster's own costs are measured against

Without --range-size, the ranges are those kavrel-cluster sizes to N workers (one wave); with
it, the same size for every N.

Every report is checked to hold the rows of the single run. Prints the machine's core count,
then one line per worker count: MB/s (10^6 input bytes per second) and the speed-up over the
single run, cold, running and plain, and the running cluster's time over plain processes'
(plain / running: at least 0.8 is the aim). Then what a job costs whatever its size, best of
REPEAT: Python started alone, Python importing Dask's client (`from distributed import
Client`), and a job of one range over the input's first MiB on the running cluster of the
last worker count against the same range as a plain process and its merge.

Usage: bench_cluster.py BUILD_DIR SCRATCH_DIR [--size 4G] [--workers 1,2,4,8]
                        [--range-size BYTES] [--repeat 3] [--seed 1]
"""

import argparse
import concurrent.futures
import importlib.machinery
import json
import os
import pathlib
import platform
import shutil
import subprocess
import sys
import time
import types

# The kavrel benchmark's helpers, from bench/ in the source tree.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "bench"))
from run_bench import parse_size, warm  # noqa: E402

SOURCE_DIR = pathlib.Path(__file__).resolve().parent.parent


def rows(report):
    """The report's lines but its command line."""
    return [line for line in report.read_text().splitlines() if "<command_line>" not in line]


def load_cluster(build):
    """kavrel-cluster as a module, for the sizes it gives ranges."""
    loader = importlib.machinery.SourceFileLoader("kavrel_cluster", str(build / "kavrel-cluster"))
    module = types.ModuleType(loader.name)
    module.__file__ = loader.path
    loader.exec_module(module)
    return module


def run_checked(argv, cwd):
    with open(os.devnull, "rb") as null:
        run = subprocess.run(argv, cwd=cwd, stdin=null, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    if run.returncode != 0:
        sys.exit(f"{argv[0]} failed with status {run.returncode}:\n"
                 + run.stderr.decode(errors="replace"))


def plain_processes(recover, jobs, workers, ranges, out, disk):
    """Returns the command that runs the ranges as plain processes, `workers` at a time, then
    merges them into `out`, as kavrel-cluster does."""
    def run_all(cwd):
        parts = out / ".kavrel-recover" / "parts" / "1"
        parts.mkdir(parents=True)
        folders = [parts / f"{start:016X}.1" for start, _ in ranges]
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            for done in pool.map(lambda job: run_checked(
                    [recover, f"--jobs={jobs}", "--no-rebuild", "-o", job[1],
                     f"--range={job[0][0]}:{job[0][1]}", "--", disk], cwd),
                    zip(ranges, folders)):
                del done
        run_checked([recover, "--merge", "-o", out, "--command-line=plain", "--no-rebuild",
                     *[f"--part=1:{folder}" for folder in folders], "--", disk.name], cwd)
        shutil.rmtree(out / ".kavrel-recover")
    return run_all


def best_time(argv, cwd, out, repeat, expected):
    """The best of `repeat` runs of `argv` (a command, or a function of the folder to run in)
    writing into `out`, whose report must hold the rows `expected` (when given). Returns the
    seconds and the report's rows."""
    best = float("inf")
    found = None
    for _ in range(repeat):
        os.sync()
        start = time.perf_counter()
        if callable(argv):
            argv(cwd)
        else:
            run_checked(argv, cwd)
        seconds = time.perf_counter() - start
        found = rows(out / "report.xml")
        if expected is not None and found != expected:
            sys.exit(f"{argv if callable(argv) else ' '.join(map(str, argv))}: its report "
                     "differs from one run's")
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
    parser.add_argument("--range-size")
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
    kavrel_cluster = load_cluster(build)

    def range_size(workers):
        if args.range_size is not None:
            return parse_size(args.range_size)
        return kavrel_cluster.range_size_for([size], workers)

    def cluster(workers):
        return [sys.executable, build / "kavrel-cluster", "--recover", recover, "--range-size",
                str(range_size(workers)), "-o", out]

    single, expected = best_time([recover, "--no-rebuild", "-o", out, disk.name], scratch, out,
                                 args.repeat, None)
    print(f"{platform.node()}: nproc {cores}, {platform.processor() or platform.machine()}, "
          f"Linux {platform.release()}, Python {platform.python_version()}")
    print(f"disk-like input of {args.size} in the page cache, ranges of "
          f"{args.range_size or 'the input over the workers'}; best of {args.repeat}; MB/s in "
          "10^6 input bytes per second; speed-up = kavrel-recover's time over the other's")
    print(f"kavrel-recover, {cores} threads: {single:.2f} s, {size / single / 1e6:.0f} MB/s")
    print(f"{'workers':>7} {'ranges':>6} {'cold s':>7} {'MB/s':>6} {'speed-up':>8} "
          f"{'running s':>9} {'MB/s':>6} {'speed-up':>8} {'plain s':>7} {'MB/s':>6} "
          f"{'speed-up':>8} {'plain/running':>13}")
    for workers in map(int, args.workers.split(",")):
        step = range_size(workers)
        ranges = [(start, min(size, start + step)) for start in range(0, size, step)]
        jobs = max(1, cores // workers)
        cold, _ = best_time(cluster(workers) + ["--workers", str(workers), "--dashboard", ":0",
                                                disk.name], scratch, out, args.repeat, expected)
        running_cluster = RunningCluster(scratch, workers)
        try:
            running, _ = best_time(cluster(workers) + ["--scheduler-file", running_cluster.file,
                                                       "--jobs", str(jobs), disk.name],
                                   scratch, out, args.repeat, expected)
        finally:
            running_cluster.close()
        plain, _ = best_time(plain_processes(recover, jobs, workers, ranges, out, disk), scratch,
                             out, args.repeat, expected)
        print(f"{workers:>7} {len(ranges):>6} {cold:>7.2f} {size / cold / 1e6:>6.0f} "
              f"{single / cold:>8.2f} {running:>9.2f} {size / running / 1e6:>6.0f} "
              f"{single / running:>8.2f} {plain:>7.2f} {size / plain / 1e6:>6.0f} "
              f"{single / plain:>8.2f} {plain / running:>13.2f}", flush=True)
    fixed_costs(args, scratch, disk, out, recover, build)
    disk.unlink()


def fixed_costs(args, scratch, disk, out, recover, build):
    """Prints what a job costs whatever its size: Python, its import of Dask's client, and one
    range over a MiB on a running cluster against the same as a plain process."""
    def best_of(argv):
        best = float("inf")
        for _ in range(args.repeat):
            start = time.perf_counter()
            run_checked(argv, scratch)
            best = min(best, time.perf_counter() - start)
        return best

    python = best_of([sys.executable, "-c", "pass"])
    client = best_of([sys.executable, "-c", "from distributed import Client"])
    small = scratch / "small.img"
    with open(disk, "rb") as whole, open(small, "wb") as part:
        part.write(whole.read(1 << 20))
    expected = None
    running_cluster = RunningCluster(scratch, 1)
    try:
        running, expected = best_time(
            [sys.executable, build / "kavrel-cluster", "--recover", recover, "--range-size",
             str(1 << 20), "-o", out, "--scheduler-file", running_cluster.file, "--jobs", "1",
             small.name], scratch, out, args.repeat, None)
    finally:
        running_cluster.close()
    plain, _ = best_time(plain_processes(recover, 1, 1, [(0, 1 << 20)], out, small), scratch,
                         out, args.repeat, expected)
    small.unlink()
    print(f"a job whatever its size: Python alone {python:.3f} s, importing Dask's client "
          f"{client:.3f} s; one range over 1 MiB on a running cluster {running:.3f} s, as a "
          f"plain process and its merge {plain:.3f} s", flush=True)


if __name__ == "__main__":
    main()
