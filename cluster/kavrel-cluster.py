#!/usr/bin/python3
"""kavrel-cluster: kavrel-recover on a Dask cluster.

Splits each input into ranges and runs `kavrel-recover --range` for each range as a task on
the cluster's workers, each into a folder of its own in the output folder. Once every range
has ended, one more task runs `kavrel-recover --merge`, which makes those folders into the
folder one kavrel-recover run over the inputs writes: the same report but for its command
line, the same files, the same summary. The output folder, on a file system that every
worker sees at the same path:

  report.xml                              the merged report
  INPUT/whole/, damaged/, unchecked/, nested/
                                          the images, moved there from the ranges' folders
  .kavrel-recover/parts/N/START.ATTEMPT/  an attempt at a range of input N: an output folder
                                          of kavrel-recover, removed once merged

Photos stored in pieces are not rebuilt: that needs every image found whole in an input, which
a range does not see. The merged folder is that of a kavrel-recover --no-rebuild run.

No image and no report passes through this process: kavrel-recover reads and writes them, by
its own rules. The functions the workers run live in this file, which Dask sends to them by
value: a worker needs Dask and kavrel-recover, not this program.
"""

import argparse
import contextlib
import importlib.util
import logging
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time
import uuid
from xml.etree import ElementTree

PROGRAM = "kavrel-cluster"
VERSION = "@PROJECT_VERSION@"

HELP = """\
Usage: kavrel-cluster [OPTION]... -o FOLDER INPUT...
Recover the JPEG images of each INPUT into FOLDER as kavrel-recover does, on a
Dask cluster: each input is split into ranges, each recovered by kavrel-recover
--range as a task on a worker, and kavrel-recover --merge makes their folders
into FOLDER as one kavrel-recover run over the inputs writes it.

  -o, --output=FOLDER      write into FOLDER, which is created or must be empty;
                           it and the inputs must have the same paths on every
                           worker (a shared file system)
  -s, --scheduler=ADDRESS  use the Dask scheduler at ADDRESS (tcp://host:8786)
      --scheduler-file=FILE  or the one FILE names
  -w, --workers=N          else start a local cluster of N workers (default 4)
      --dashboard=ADDRESS  the local cluster's dashboard (default :8787)
      --range-size=BYTES   split into ranges of BYTES (default: one per worker)
  -j, --jobs=N             threads of each kavrel-recover (default: the worker
                           machine's cores over the ranges it runs at once)
      --retries=N          run a failed task again up to N times (default 3)
      --recover=PROGRAM    the kavrel-recover to run (default: on PATH)
      --min-size=BYTES, --min-pixels=N, --no-nested   as for kavrel-recover
      --help, --version    show this help, or the version, and exit

Photos stored in pieces are not rebuilt, as with --no-rebuild (accepted too).
Each range done is told on standard error. Exit status: 0 when every input was
read and every image written, 1 when anything failed, 2 for a usage error.
"""

LOCAL_WORKERS = 4
# Without --range-size, the inputs are split into as many ranges as the cluster runs at once, so
# that one wave does the job: each range costs time of its own whatever its size (its task, a
# kavrel-recover to start, its look back before its start, its folder to merge), and a second
# wave waits for the slowest range of the first. Never smaller than this, where the look back would be most of the range, nor larger
# than this, so that a range run again costs little.
SMALLEST_RANGE = 64 << 20
LARGEST_RANGE = 64 << 30
RETRIES = 3

REPORT = "report.xml"
STATE = ".kavrel-recover"  # the one name no input's folder can have
PARTS = "parts"
ENDED = "ended"  # in an input's parts folder: its scan has ended, its later ranges are not run

RANGE_DONE = ("{input} {span}: {images} images in {seconds:.1f} s on {worker}{attempt}; "
              "{done} of {total} ranges done")
STARTED_LOCAL = "{ranges} ranges on a local cluster of {workers} workers{dashboard}"
STARTED = "{ranges} ranges on the cluster of {scheduler}{dashboard}"
DASHBOARD = "; Dask's dashboard: {}"

NO_RECOVER = ("kavrel-recover cannot be run on {worker}: {why}: install it there, or give "
              "its path with --recover=PROGRAM")
NO_SCHEDULER_FILE = ("no such file: start the scheduler with --scheduler-file naming it, or "
                     "give its address with -s")
NO_SCHEDULER = "cannot reach the scheduler: {why}"
# What a shell, and setpriv, give for a program that is not there.
NOT_FOUND_STATUS = 127
SCHEDULER_TIMEOUT = "10s"
NOT_EMPTY = "not empty: give a new or empty folder"
BUSY = "another kavrel-cluster is running in it"
CANNOT_USE = "cannot use the folder: {}"
NO_DASK = "Dask distributed is not installed (Debian's package python3-distributed)"
RANGE_FAILED = "{span}: the range failed: {why}"
MERGE_FAILED = "the merge of the ranges failed: {why}"
INTERRUPTED = "interrupted: the output folder is incomplete"


def say(stream, text):
    """Writes a line that may name paths, which are bytes: as those bytes."""
    stream.flush()
    stream.buffer.write(os.fsencode(text + "\n"))
    stream.buffer.flush()


def error(file, reason):
    say(sys.stderr, f"{PROGRAM}: {file}: {reason}")


def quoted(word):
    """One word of the command line as a POSIX shell reads it back."""
    if word and re.fullmatch(r"[A-Za-z0-9_\-+=./,:@%]+", word):
        return word
    return "'" + word.replace("'", "'\\''") + "'"


def parse_size(text):
    """A size or an offset as kavrel-recover reads one: decimal, or hexadecimal after 0x, with
    K, M, G or T after it for 2^10, 2^20, 2^30 or 2^40. None when `text` is none."""
    match = re.fullmatch(r"(?:0[xX]([0-9a-fA-F]+)|([0-9]+))([KMGT]?)", text)
    if match is None:
        return None
    value = int(match[1], 16) if match[1] else int(match[2])
    value <<= 10 * "_KMGT".index(match[3] or "_")
    return value if value < 1 << 64 else None


# The inputs and their ranges.

def input_size(path):
    """The size of the input as kavrel-recover sees it, or None when it cannot scan it (it is
    missing, or not a regular file or a block device): its report then says why."""
    try:
        info = os.stat(path)
        if stat.S_ISREG(info.st_mode):
            return info.st_size
        if stat.S_ISBLK(info.st_mode):
            fd = os.open(path, os.O_RDONLY)
            try:
                return os.lseek(fd, 0, os.SEEK_END)
            finally:
                os.close(fd)
    except OSError:
        pass
    return None


class Task:
    """A range of an input, [start, end), and where its attempts go: PART.1, PART.2... A whole
    input (start and end None) for one that is empty or cannot be scanned, which
    kavrel-recover then reports."""

    def __init__(self, index, path, start, end, parts):
        self.index = index  # the input's place, from 0
        self.path = path  # absolute, for the workers
        self.start = start
        self.end = end
        self.folder = os.path.join(parts, str(index + 1))
        self.part = os.path.join(self.folder, f"{start or 0:016X}")

    def span(self):
        return "whole input" if self.start is None else f"{self.start}:{self.end}"


def range_size_for(sizes, slots):
    """The size of the ranges that split inputs of `sizes` bytes in all into about `slots`
    ranges, in whole MiB."""
    share = -(-sum(size or 0 for size in sizes) // max(1, slots))
    share = -(-share // (1 << 20)) << 20
    return min(LARGEST_RANGE, max(SMALLEST_RANGE, share))


def split(inputs, sizes, range_size, parts):
    tasks = []
    for index, (path, size) in enumerate(zip(inputs, sizes)):
        if not size:
            tasks.append(Task(index, path, None, None, parts))
            continue
        for start in range(0, size, range_size):
            tasks.append(Task(index, path, start, min(size, start + range_size), parts))
    return tasks


# What the workers run.

DFXML = "{http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML}"


def report_outcome(path):
    """Whether the report at `path` is a whole document (a run that stopped leaves it
    unfinished), whether it tells of an input that could not be read to its end, and how many
    images it lists."""
    try:
        report = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError):
        return False, False, 0
    failed = report.find(f"{DFXML}diskimageobject/{DFXML}error") is not None
    return True, failed, len(report.findall(f"{DFXML}diskimageobject/{DFXML}fileobject"))


def recover_range(program, jobs, options, path, start, end, part, ended):
    """Runs kavrel-recover over [start, end) of the input at `path` into a new folder, the
    next attempt at the range `part`, unless the file `ended` says that the input's scan has
    ended before. Returns what it found; raises RuntimeError when kavrel-recover did not
    finish, so that Dask runs the task again."""
    began = time.monotonic()
    try:
        from distributed import get_worker
        worker = get_worker()
        address = worker.address
        threads = getattr(worker, "state", worker).nthreads
    except (ImportError, ValueError):
        address, threads = "this machine", 1
    if os.path.lexists(ended):
        return {"attempt": 0, "folder": None, "images": 0, "failed": False, "worker": address,
                "seconds": 0.0}
    attempt = 1
    while True:
        try:
            os.mkdir(f"{part}.{attempt}")
            break
        except FileExistsError:
            attempt += 1
    folder = f"{part}.{attempt}"
    if jobs is None:
        jobs = max(1, len(os.sched_getaffinity(0)) // threads)
    argv = [program, f"--jobs={jobs}", *options, "-o", folder]
    # A whole input is given as the range of all of it: as a part, its run records that it
    # cannot be read, where a run of its own would do nothing.
    argv.append(f"--range={start}:{end}" if start is not None else "--range=0:")
    argv += ["--", path]
    # kavrel-recover dies with the worker: the task of a lost worker runs again elsewhere, and
    # the first attempt must not go on writing beside it.
    setpriv = shutil.which("setpriv")
    if setpriv is not None:
        argv = [setpriv, "--pdeathsig", "KILL", "--", *argv]
    try:
        run = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    except OSError as why:
        run = subprocess.CompletedProcess(argv, NOT_FOUND_STATUS, b"", os.fsencode(str(why)))
    messages = os.fsdecode(run.stderr)
    if run.returncode == NOT_FOUND_STATUS:
        # Not a failure that running it again could mend: said once, not retried.
        return {"missing": messages.strip() or program, "worker": address}
    whole, failed, images = report_outcome(os.path.join(folder, REPORT))
    # Status 1 with a whole report that tells of an input it could not read is a result: one
    # run over the input says the same.
    if not whole or run.returncode not in (0, 1) or (run.returncode == 1 and not failed):
        raise RuntimeError(f"kavrel-recover ended with status {run.returncode} in {folder}: "
                           + (messages.strip() or "no message"))
    return {"attempt": attempt, "folder": folder, "images": images, "failed": failed,
            "worker": address, "seconds": time.monotonic() - began}


def merge_ranges(program, here, argv):
    """Runs `kavrel-recover --merge` with the arguments `argv` in the folder `here`, where the
    inputs are named as they were given. Returns its exit status, standard output and standard
    error."""
    run = subprocess.run([program, *argv], cwd=here, stdin=subprocess.DEVNULL,
                         capture_output=True)
    return run.returncode, run.stdout, run.stderr


def quiet():
    """Keeps a worker of a local cluster from logging what closing the cluster under it does
    to it: a heartbeat that finds no scheduler."""
    logging.getLogger("distributed").setLevel(logging.CRITICAL)


# The command line.

class Parser(argparse.ArgumentParser):
    def error(self, message):
        print(f"{PROGRAM}: {message}\nTry '{PROGRAM} --help' for more information.",
              file=sys.stderr)
        sys.exit(2)


def positive(text):
    value = parse_size(text)
    if value is None or value < 1:
        raise argparse.ArgumentTypeError(f"invalid number: '{text}'")
    return value


def size(text):
    value = parse_size(text)
    if value is None:
        raise argparse.ArgumentTypeError(f"invalid size: '{text}'")
    return value


def parse_arguments(argv):
    parser = Parser(prog=PROGRAM, add_help=False, allow_abbrev=False)
    parser.add_argument("-o", "--output")
    parser.add_argument("-s", "--scheduler")
    parser.add_argument("--scheduler-file")
    parser.add_argument("-w", "--workers", type=positive, default=LOCAL_WORKERS)
    parser.add_argument("--dashboard", default=":8787")
    parser.add_argument("--range-size", type=positive)
    parser.add_argument("-j", "--jobs", type=positive)
    parser.add_argument("--retries", type=size, default=RETRIES)
    parser.add_argument("--recover", default="kavrel-recover")
    parser.add_argument("--min-size", type=size)
    parser.add_argument("--min-pixels", type=size)
    parser.add_argument("--no-nested", action="store_true")
    parser.add_argument("--no-rebuild", action="store_true")
    parser.add_argument("--help", action="store_true")
    parser.add_argument("--version", action="store_true")
    parser.add_argument("inputs", nargs="*")
    # Everything after "--" is an input, even one that starts with "-": argparse's intermixed
    # parsing would take it for an option, so those are set aside first.
    valued = {action for option in parser._actions for action in option.option_strings
              if option.nargs is None and option.const is None}
    rest = []
    for at, word in enumerate(argv):
        if word == "--" and (at == 0 or argv[at - 1] not in valued):
            argv, rest = argv[:at], argv[at + 1:]
            break
    args = parser.parse_intermixed_args(argv)
    args.inputs += rest
    if args.help or args.version:
        return args
    if not args.output:
        parser.error("no output folder: give one with -o FOLDER")
    if not args.inputs:
        parser.error("no input: name at least one file to recover from")
    return args


def recover_options(args):
    """The options of kavrel-recover that shape the results, as every range and the merge get
    them: a range rebuilds nothing, and says so, as the merge checks."""
    options = ["--no-rebuild"]
    if args.min_size is not None:
        options.append(f"--min-size={args.min_size}")
    if args.min_pixels is not None:
        options.append(f"--min-pixels={args.min_pixels}")
    if args.no_nested:
        options.append("--no-nested")
    return options


def prepare_output(out, inputs):
    """Creates the output folder, or takes an empty one, and the folders of the ranges in it.
    Returns the folder of those, or None when the folder cannot be used, the error printed."""
    try:
        os.mkdir(out)
    except FileExistsError:
        pass
    except OSError as why:
        error(out, CANNOT_USE.format(why.strerror))
        return None
    try:
        if os.listdir(out):
            error(out, NOT_EMPTY)
            return None
        # Made at once: a second run into the same folder fails here.
        os.mkdir(os.path.join(out, STATE))
        parts = os.path.join(out, STATE, PARTS)
        os.mkdir(parts)
        for index in range(len(inputs)):
            os.mkdir(os.path.join(parts, str(index + 1)))
    except FileExistsError:
        error(out, BUSY)
        return None
    except OSError as why:
        error(out, CANNOT_USE.format(why.strerror))
        return None
    return parts


def start_cluster(args):
    """The Dask client, and the local cluster it runs on when no scheduler is named."""
    import dask
    from distributed import Client, LocalCluster
    # The code that submitted a task is not looked for to show on the dashboard: finding it
    # parses this program's source again for every task submitted, 5 to 20 ms each.
    ignored = dask.config.get("distributed.diagnostics.computations.ignore-modules", [])
    dask.config.set({"distributed.diagnostics.computations.ignore-modules":
                     [*(ignored if isinstance(ignored, list) else []), "__main__"]})
    if args.scheduler or args.scheduler_file:
        return Client(args.scheduler, scheduler_file=args.scheduler_file,
                      timeout=SCHEDULER_TIMEOUT), None
    cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                           dashboard_address=args.dashboard)
    return Client(cluster), cluster


class Run:
    """The tasks of a run on the cluster: one per range, which runs kavrel-recover; then, once
    every range has ended, one that merges them into the output folder. The ranges are taken
    in order as they end: an input whose range could not be read to its end ends there, and its
    later ranges are not run."""

    def __init__(self, client, args, tasks, inputs, command_line):
        from distributed import as_completed
        self.client = client
        self.args = args
        self.tasks = tasks
        self.inputs = inputs  # as given
        self.command_line = command_line
        self.results = {}  # of the ranges done, by number
        self.taken = 0  # the ranges before this one are done, in order
        self.ended = [False] * len(inputs)  # a range of it could not be read to its end
        self.pending = as_completed()
        run_id = uuid.uuid4().hex[:8]
        self.options = recover_options(args)
        jobs = args.jobs
        if jobs is None and not (args.scheduler or args.scheduler_file):
            jobs = max(1, len(os.sched_getaffinity(0)) // args.workers)
        self.of_key = {}
        for number, task in enumerate(tasks):
            # The earliest ranges first: they are taken in order.
            future = client.submit(recover_range, args.recover, jobs, self.options, task.path,
                                   task.start, task.end, task.part,
                                   os.path.join(task.folder, ENDED),
                                   key=f"kavrel-recover-{run_id}-{task.index}-{task.start or 0}",
                                   priority=-number, retries=args.retries, pure=False)
            self.of_key[future.key] = number
            self.pending.add(future)
        self.run_id = run_id

    def go(self, here):
        """Returns the exit status."""
        for future in self.pending:
            number = self.of_key.pop(future.key)
            task = self.tasks[number]
            if future.status != "finished":
                why = future.exception() if future.status == "error" else future.status
                error(self.inputs[task.index], RANGE_FAILED.format(span=task.span(), why=why))
                return 1
            result = future.result()
            future.release()
            if "missing" in result:
                error(self.args.recover, NO_RECOVER.format(worker=result["worker"],
                                                           why=result["missing"]))
                return 1
            self.results[number] = result
            if result["folder"] is not None:
                attempt = f" (attempt {result['attempt']})" if result["attempt"] > 1 else ""
                say(sys.stderr, RANGE_DONE.format(input=self.inputs[task.index],
                                                  span=task.span(), images=result["images"],
                                                  seconds=result["seconds"],
                                                  worker=result["worker"], attempt=attempt,
                                                  done=len(self.results), total=len(self.tasks)))
            while self.taken in self.results:
                self.take_next()
        return self.merge(here)

    def take_next(self):
        """Takes the next range in order: when it tells of an input it could not read to its
        end, the input's scan ends there, as one run's does, and its later ranges are not
        run."""
        task = self.tasks[self.taken]
        result = self.results[self.taken]
        self.taken += 1
        if result["failed"] and not self.ended[task.index]:
            self.ended[task.index] = True
            open(os.path.join(task.folder, ENDED), "x").close()

    def merge(self, here):
        """Runs kavrel-recover --merge over the ranges' folders, in the order of the inputs and
        of their ranges, on a worker, and removes them once it has written the report."""
        parts = [f"--part={task.index + 1}:{self.results[number]['folder']}"
                 for number, task in enumerate(self.tasks)
                 if self.results[number]["folder"] is not None]
        argv = ["--merge", "-o", self.args.output, f"--command-line={self.command_line}",
                *self.options, *parts, "--", *self.inputs]
        future = self.client.submit(merge_ranges, self.args.recover, here, argv,
                                    key=f"kavrel-merge-{self.run_id}", pure=False)
        try:
            status, out, err = future.result()
        except Exception as why:  # the worker's, as Dask raises it here
            say(sys.stderr, f"{PROGRAM}: {MERGE_FAILED.format(why=why)}")
            return 1
        sys.stdout.flush()
        sys.stdout.buffer.write(out)
        sys.stdout.buffer.flush()
        sys.stderr.flush()
        sys.stderr.buffer.write(err)
        sys.stderr.buffer.flush()
        if os.path.lexists(os.path.join(self.args.output, REPORT)):
            shutil.rmtree(os.path.join(self.args.output, STATE))
        return status


def run(args, command_line):
    if importlib.util.find_spec("distributed") is None:
        say(sys.stderr, f"{PROGRAM}: {NO_DASK}")
        return 1
    if args.scheduler_file and not os.path.isfile(args.scheduler_file):
        error(args.scheduler_file, NO_SCHEDULER_FILE)
        return 1
    # A folder that cannot be used is told before any cluster is started for it.
    with contextlib.suppress(OSError):
        if os.listdir(args.output):
            error(args.output, NOT_EMPTY)
            return 1
    local = not (args.scheduler or args.scheduler_file)
    if local and shutil.which(args.recover) is None:
        error(args.recover, NO_RECOVER.format(worker="this machine", why="not found"))
        return 1
    here = os.getcwd()
    client = cluster = None
    try:
        # The cluster first: a scheduler that cannot be reached leaves no folder behind.
        try:
            client, cluster = start_cluster(args)
        except (OSError, TimeoutError, ValueError) as why:
            error(args.scheduler or args.scheduler_file, NO_SCHEDULER.format(why=why))
            return 1
        parts = prepare_output(args.output, args.inputs)
        if parts is None:
            return 1
        sizes = [input_size(path) for path in args.inputs]
        range_size = args.range_size
        if range_size is None:
            # As many ranges as the cluster's workers run at once.
            slots = args.workers if cluster is not None else sum(
                worker.get("nthreads", 1)
                for worker in client.scheduler_info().get("workers", {}).values())
            range_size = range_size_for(sizes, slots)
        tasks = split([os.path.join(here, path) for path in args.inputs], sizes,
                      range_size, os.path.join(here, parts))
        services = client.scheduler_info().get("services", {})
        dashboard = DASHBOARD.format(client.dashboard_link) if "dashboard" in services else ""
        if cluster is None:
            say(sys.stderr, STARTED.format(ranges=len(tasks), scheduler=client.scheduler.address,
                                           dashboard=dashboard))
        else:
            say(sys.stderr, STARTED_LOCAL.format(ranges=len(tasks), workers=args.workers,
                                                 dashboard=dashboard))
        return Run(client, args, tasks, args.inputs, command_line).go(here)
    except KeyboardInterrupt:
        error(args.output, INTERRUPTED)
        return 128 + signal.SIGINT
    finally:
        if client is not None and cluster is not None:
            with contextlib.suppress(Exception):  # the cluster may be gone already
                client.run(quiet)
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()


def main(argv):
    args = parse_arguments(argv[1:])
    if args.help:
        sys.stdout.write(HELP)
        return 0
    if args.version:
        print(f"{PROGRAM} (Kavrel) {VERSION}")
        return 0
    return run(args, " ".join(quoted(word) for word in argv))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
