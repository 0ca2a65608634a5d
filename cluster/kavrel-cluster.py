#!/usr/bin/python3
"""kavrel-cluster: kavrel-recover on a Dask cluster.

Splits each input into ranges and runs `kavrel-recover --range` for each range as a task on
the cluster's workers, each into a folder of its own in the output folder. As the ranges end,
it merges their reports, in the order of the inputs and of their ranges, into the report one
kavrel-recover run over the inputs writes, and a second task per range moves the images the
merge keeps to their names in the output folder: the same rows, the same files. The output
folder, on a file system that every worker sees at the same path:

  report.xml                              the merged report
  INPUT/whole/, damaged/, unchecked/, nested/
                                          the images, moved there from the ranges' folders
  .kavrel-recover/parts/N/START.ATTEMPT/  an attempt at a range of input N: an output folder
                                          of kavrel-recover, removed once merged

Photos stored in pieces are not rebuilt: that needs every image found whole in an input, which
a range does not see. The merged report is that of a kavrel-recover --no-rebuild run.

No image passes through this process: it reads the ranges' reports and writes the merged
one. The functions the workers run live in this file, which Dask sends to them by value: a
worker needs Dask and kavrel-recover, not this program.
"""

import argparse
import contextlib
import errno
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
from xml.sax.saxutils import unescape

PROGRAM = "kavrel-cluster"
VERSION = "@PROJECT_VERSION@"

HELP = """\
Usage: kavrel-cluster [OPTION]... -o FOLDER INPUT...
Recover the JPEG images of each INPUT into FOLDER as kavrel-recover does, on a
Dask cluster: each input is split into ranges, each recovered by kavrel-recover
--range as a task on a worker, and the ranges' reports are merged into
FOLDER/report.xml, the report of one kavrel-recover run over the inputs.

  -o, --output=FOLDER      write into FOLDER, which is created or must be empty;
                           it and the inputs must have the same paths on every
                           worker (a shared file system)
  -s, --scheduler=ADDRESS  use the Dask scheduler at ADDRESS (tcp://host:8786)
      --scheduler-file=FILE  or the one FILE names
  -w, --workers=N          else start a local cluster of N workers (default 4)
      --dashboard=ADDRESS  the local cluster's dashboard (default :8787)
      --range-size=BYTES   split each input into ranges of BYTES (default 1G)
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
RANGE_SIZE = 1 << 30
RETRIES = 3

REPORT = "report.xml"
STATE = ".kavrel-recover"  # the one name no input's folder can have
PARTS = "parts"
ENDED = "ended"  # in an input's parts folder: its scan has ended, its later ranges are not run

# As kavrel-recover's, whose rebuilt photos and joins tried a range never has.
SUMMARY_LINE = ("{}: {} images: {} whole, {} damaged, {} unchecked, {} nested, 0 rebuilt; "
                "{} duplicates; 0 joins tried")
RANGE_DONE = ("{input} {span}: {images} images in {seconds:.1f} s on {worker}{attempt}; "
              "{done} of {total} ranges done")
STARTED_LOCAL = "{ranges} ranges on a local cluster of {workers} workers{dashboard}"
STARTED = "{ranges} ranges on the cluster of {scheduler}{dashboard}"
DASHBOARD = "; Dask's dashboard: {}"

NOT_EMPTY = "not empty: give a new or empty folder"
BUSY = "another kavrel-cluster is running in it"
CANNOT_USE = "cannot use the folder: {}"
NO_DASK = "Dask distributed is not installed (Debian's package python3-distributed)"
RANGE_FAILED = "{span}: the range failed: {why}"
PUBLISH_FAILED = "{span}: its images could not be moved into the folder: {why}"
CHANGED = ("the workers see it with another size ({}) than this process ({}): every worker "
           "must see the same inputs")
OTHER_PROGRAM = ("its ranges were recovered by different builds of kavrel-recover: every worker "
                 "must run the same one")
OUTSIDE = "{span}: its report holds an image at offset {offset}, outside the range"
NOT_A_REPORT = "not a report of kavrel-recover over one range"
NAME_TAKEN = "exists already with other bytes: left as it is"
CANNOT_WRITE_REPORT = "cannot write the report: {}"
INTERRUPTED = "interrupted: the output folder is incomplete"


def say(stream, text):
    """Writes a line that may name paths, which are bytes: as those bytes."""
    stream.flush()
    stream.buffer.write(os.fsencode(text + "\n"))
    stream.buffer.flush()


def error(file, reason):
    say(sys.stderr, f"{PROGRAM}: {file}: {reason}")


# Text as kavrel-recover writes it in names and in its report: paths are bytes, which need not
# be UTF-8.

def text_character(data, at):
    """The length of the UTF-8 character at `at` in `data` when it is one XML 1.0 may hold (no
    control character but tab, line feed and carriage return); 0 when it is not."""
    lead = data[at]
    if lead < 0x80:
        length, least = 1, 0
    elif lead & 0xE0 == 0xC0:
        length, least = 2, 0x80
    elif lead & 0xF0 == 0xE0:
        length, least = 3, 0x800
    elif lead & 0xF8 == 0xF0:
        length, least = 4, 0x10000
    else:
        return 0
    if at + length > len(data):
        return 0
    code = lead if length == 1 else lead & (0x3F >> (length - 1))
    for k in range(1, length):
        if data[at + k] & 0xC0 != 0x80:
            return 0
        code = code << 6 | (data[at + k] & 0x3F)
    control = code < 0x20 and code not in (0x09, 0x0A, 0x0D)
    surrogate = 0xD800 <= code <= 0xDFFF
    if code < least or code > 0x10FFFF or control or surrogate or code in (0xFFFE, 0xFFFF):
        return 0
    return length


def xml_text(text):
    """Text the report can hold: every byte that starts no character XML may hold becomes
    U+FFFD."""
    data = os.fsencode(text)
    characters = []
    at = 0
    while at < len(data):
        length = text_character(data, at)
        if length > 0:
            characters.append(data[at:at + length].decode())
            at += length
        else:
            characters.append("\ufffd")
            at += 1
    return "".join(characters)


def file_name_of(path):
    """The input's file name as a folder name: a byte that starts no character XML may hold, a
    control character or a '%' is written as '%XX'."""
    data = os.fsencode(path)
    data = data[data.rfind(b"/") + 1:]
    characters = []
    at = 0
    while at < len(data):
        length = text_character(data, at)
        if length > 0 and data[at] >= 0x20 and data[at] != ord("%"):
            characters.append(data[at:at + length].decode())
            at += length
        else:
            characters.append(f"%{data[at]:02X}")
            at += 1
    return "".join(characters)


def input_folders(inputs):
    """The folder of each input in the output folder, as kavrel-recover names it: its file
    name, with '-N' after it (N its place from 1) when an earlier input has it, when it is
    that of the report or of the state folder, or when it is unusable."""
    folders = []
    for place, path in enumerate(inputs, 1):
        name = file_name_of(path)
        if name in ("", ".", "..", REPORT, STATE) or name in folders:
            name += f"-{place}"
        folders.append(name)
    return folders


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


# What libxml2's writer escapes, in text and in attributes.
TEXT_ESCAPES = str.maketrans({"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;",
                              "\r": "&#13;"})
ATTRIBUTE_ESCAPES = str.maketrans({"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;",
                                   "\n": "&#10;", "\r": "&#13;", "\t": "&#9;"})


def escaped(text, table=TEXT_ESCAPES):
    return text.translate(table).encode()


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
        return {"attempt": 0, "folder": None, "images": 0, "messages": "", "worker": address,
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
    if start is not None:
        argv.append(f"--range={start}:{end}")
    argv += ["--", path]
    # kavrel-recover dies with the worker: the task of a lost worker runs again elsewhere, and
    # the first attempt must not go on writing beside it.
    setpriv = shutil.which("setpriv")
    if setpriv is not None:
        argv = [setpriv, "--pdeathsig", "KILL", "--", *argv]
    run = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    whole, failed, images = report_outcome(os.path.join(folder, REPORT))
    messages = os.fsdecode(run.stderr)
    # Status 1 with a whole report that tells of an input it could not read is a result: one
    # run over the input says the same.
    if not whole or run.returncode not in (0, 1) or (run.returncode == 1 and not failed):
        raise RuntimeError(f"kavrel-recover ended with status {run.returncode} in {folder}: "
                           + (messages.strip() or "no message"))
    return {"attempt": attempt, "folder": folder, "images": images, "messages": messages,
            "worker": address, "seconds": time.monotonic() - began}


def move_image(source, target):
    """Gives the file `source` the name `target`, never replacing anything there. Done already
    when a task run again finds it moved."""
    if not os.path.lexists(source) and os.path.lexists(target):
        return
    try:
        os.link(source, target)
    except FileExistsError:
        if not os.path.samefile(source, target):
            raise RuntimeError(f"{target}: {NAME_TAKEN}") from None
    except OSError as why:
        if why.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.EXDEV, errno.EMLINK):
            raise
        # A file system without hard links: in this folder only kavrel-cluster names files.
        if os.path.lexists(target):
            raise RuntimeError(f"{target}: {NAME_TAKEN}") from None
        os.rename(source, target)
        return
    os.unlink(source)


def publish(out, task_folder, part, folder, source, target, names):
    """Moves the images `names` ("whole/NAME.jpg"...) that the attempt `folder` at the range
    `part` wrote in its input's folder `source` into that input's folder `target` in the
    output folder `out`, makes them durable there, then removes every attempt at the range."""
    made = set()
    for name in names:
        kind = name.split("/")[0]
        if kind not in made:
            os.makedirs(os.path.join(out, target, kind), exist_ok=True)
            made.add(kind)
        move_image(os.path.join(folder, source, name), os.path.join(out, target, name))
    for kind in made:
        fd = os.open(os.path.join(out, target, kind), os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
    prefix = os.path.basename(part) + "."
    for name in os.listdir(task_folder):
        if name.startswith(prefix):
            shutil.rmtree(os.path.join(task_folder, name))


def quiet():
    """Keeps a worker of a local cluster from logging what closing the cluster under it does
    to it: a heartbeat that finds no scheduler."""
    logging.getLogger("distributed").setLevel(logging.CRITICAL)


# The merge works on the reports' text, as libxml2's writer lays it out, indented by two
# spaces: a range's rows go into the merged report as they stand but for the file that holds
# each image's bytes. So the merge, which one process does for the whole cluster, costs a few
# microseconds a row. Each range's report was read whole by the worker that made it; these
# patterns must cover it exactly, or the merge stops.

OPEN_INPUT = b"  <diskimageobject>\n"
INPUT = re.compile(rb'    <kr:input folder="([^"]*)"(?: size="(\d+)")?[^>]*>[^<]*</kr:input>\n')
FAILURE = re.compile(rb"    <error>[^<]*</error>\n")
CLOSE = b"  </diskimageobject>\n</dfxml>\n"
OPEN_ROW = b"    <fileobject>\n      <filename>"
CLOSE_FILENAME = b"</filename>\n"
DUPLICATE = re.compile(rb"      <kr:duplicate_of>[^<]*</kr:duplicate_of>\n")
CLOSE_ROW = b"    </fileobject>\n"
OFFSET = re.compile(rb'<byte_run file_offset="0" img_offset="(\d+)"')
DIGEST = re.compile(rb'<hashdigest type="sha256">([0-9a-f]{64})</hashdigest>')
IMAGE_STATE = re.compile(rb"<kr:state>(whole|damaged|unchecked)</kr:state>")
NESTED = b"<kr:nested_in>"
IMAGE = re.compile(rb"(whole|damaged|unchecked|nested)/[0-9A-F]{16}(?:_\d+x\d+)?\.jpg")
CREATOR = re.compile(rb"  <creator>\n.*?  </creator>\n", re.S)
COMMAND_LINE = re.compile(rb"      <command_line>[^<]*</command_line>\n")
SOURCE = re.compile(rb"  <source>\n.*?  </source>\n", re.S)


class Tally:
    def __init__(self):
        self.images = self.duplicates = 0
        self.placed = {"whole": 0, "damaged": 0, "unchecked": 0, "nested": 0}


class MergeError(Exception):
    def __init__(self, file, reason):
        super().__init__(f"{file}: {reason}")


class Merge:
    """Takes the ranges' reports in the order of the inputs and of their ranges, and writes
    the report of one run over all of them as it goes. One run writes the first image with
    given bytes that it meets and lists the later ones with it; each range wrote the first it
    met itself. So an image whose bytes an earlier range holds already becomes a duplicate of
    that range's file, its own file left to be removed with the range's folder; the others
    are to be moved into their input's folder."""

    def __init__(self, out, inputs, sizes, command_line):
        self.out = out
        self.inputs = inputs  # as given
        self.folders = input_folders(inputs)
        self.sizes = sizes
        self.command_line = command_line
        self.outputs = {}  # SHA-256 -> the file that holds those bytes, as the report names it
        self.tallies = [Tally() for _ in inputs]
        self.failed = [False] * len(inputs)  # its report tells why it was not read to its end
        self.report = open(os.path.join(out, REPORT), "xb")
        self.creator = None  # the first range's, but for the command line
        self.input = None  # the input whose diskimageobject is open

    def _start(self, head, creator):
        """Writes the first range's prolog, metadata and creator with this command line, and
        the source of all the inputs; takes its `creator`, less the command line, as every
        range's."""
        self.creator = creator
        source = [b"  <source>\n"]
        for path, size in zip(self.inputs, self.sizes):
            known = b"" if size is None else b' kr:size="%d"' % size
            source.append(b"    <image_filename%s>%s</image_filename>\n"
                          % (known, escaped(xml_text(path))))
        source.append(b"  </source>\n")
        command_line = (b"      <command_line>%s</command_line>\n"
                        % escaped(self.command_line))
        head, lines = COMMAND_LINE.subn(lambda _: command_line, head)
        head, sources = SOURCE.subn(lambda _: b"".join(source), head)
        if (lines, sources) != (1, 1):
            raise MergeError(self.out, NOT_A_REPORT)
        self.report.write(head)

    def _begin_input(self, index):
        if self.input is not None:
            self.report.write(b"  </diskimageobject>\n")
        self.input = index
        size = self.sizes[index]
        known = b"" if size is None else b' size="%d"' % size
        self.report.write(b'  <diskimageobject>\n    <kr:input folder="%s"%s>%s</kr:input>\n'
                          % (escaped(self.folders[index], ATTRIBUTE_ESCAPES), known,
                             escaped(xml_text(self.inputs[index]))))
        os.mkdir(os.path.join(self.out, self.folders[index]))

    def add(self, task, folder):
        """Merges the report of the attempt `folder` at the range `task`. Returns the part's
        input folder and the images ("whole/NAME.jpg"...) to move from it."""
        path = os.path.join(folder, REPORT)
        with open(path, "rb") as report:
            data = report.read()
        # Its prolog, metadata, creator and source; its input; its rows; its error, if any.
        # Text holds no '<' but in tags: an element is found by its tag alone.
        opened = data.find(OPEN_INPUT)
        described = INPUT.match(data, opened + len(OPEN_INPUT)) if opened > 0 else None
        if described is None or not data.endswith(CLOSE):
            raise MergeError(path, NOT_A_REPORT)
        head, (source, size) = data[:opened], described.groups()
        rows = data[described.end():len(data) - len(CLOSE)]
        failure = None
        if (failed_at := rows.rfind(b"    <error>")) >= 0:
            failure = FAILURE.fullmatch(rows, failed_at)
            if failure is None:
                raise MergeError(path, NOT_A_REPORT)
            rows, failure = rows[:failed_at], failure[0]
        if size != (None if self.sizes[task.index] is None else b"%d" % self.sizes[task.index]):
            raise MergeError(self.inputs[task.index],
                             CHANGED.format(size.decode() if size else "none",
                                            "none" if self.sizes[task.index] is None
                                            else self.sizes[task.index]))
        creator = CREATOR.search(head)
        if creator is None:
            raise MergeError(path, NOT_A_REPORT)
        if self.creator is None:
            self._start(head, COMMAND_LINE.sub(b"", creator[0]))
        elif COMMAND_LINE.sub(b"", creator[0]) != self.creator:
            raise MergeError(self.out, OTHER_PROGRAM)
        if task.start in (None, 0):
            self._begin_input(task.index)
        prefix = source + b"/"
        target = escaped(self.folders[task.index]) + b"/"
        tally = self.tallies[task.index]
        merged = []
        moves = []
        at = 0
        while at < len(rows):
            name_end = rows.find(CLOSE_FILENAME, at)
            end = rows.find(CLOSE_ROW, at)
            if not rows.startswith(OPEN_ROW, at) or not 0 <= name_end < end:
                raise MergeError(path, NOT_A_REPORT)
            filename = rows[at + len(OPEN_ROW):name_end]
            facts = rows[name_end + len(CLOSE_FILENAME):end]
            at = end + len(CLOSE_ROW)
            # Its size, byte run, hash, dimensions, state, what holds it; then, for a
            # duplicate, the file that holds its bytes.
            duplicate = DUPLICATE.search(facts)
            if duplicate is not None:
                if duplicate.end() != len(facts):
                    raise MergeError(path, NOT_A_REPORT)
                facts = facts[:duplicate.start()]
            offset, digest, state = (pattern.search(facts)
                                     for pattern in (OFFSET, DIGEST, IMAGE_STATE))
            if offset is None or digest is None or state is None:
                raise MergeError(path, NOT_A_REPORT)
            offset, digest = int(offset[1]), digest[1]
            if task.start is not None and not task.start <= offset < task.end:
                raise MergeError(self.inputs[task.index],
                                 OUTSIDE.format(span=task.span(), offset=offset))
            earlier = self.outputs.get(digest)
            if earlier is None:
                image = filename[len(prefix):]
                if duplicate or not filename.startswith(prefix) or not IMAGE.fullmatch(image):
                    raise MergeError(path, NOT_A_REPORT)
                earlier = self.outputs[digest] = target + image
                moves.append(image.decode())
                merged.append(b"    <fileobject>\n      <filename>%s</filename>\n%s"
                              b"    </fileobject>\n" % (earlier, facts))
            else:
                merged.append(b"    <fileobject>\n      <filename>%s</filename>\n%s"
                              b"      <kr:duplicate_of>%s</kr:duplicate_of>\n"
                              b"    </fileobject>\n" % (earlier, facts, earlier))
                tally.duplicates += 1
            tally.images += 1
            tally.placed["nested" if NESTED in facts else state[1].decode()] += 1
        if failure:
            merged.append(failure)
            self.failed[task.index] = True
        self.report.write(b"".join(merged))
        return unescape(source.decode(), {"&quot;": '"'}), moves

    def finish(self):
        """Ends the report and makes it durable, and the folders the images were moved into."""
        self.report.write(b"  </diskimageobject>\n</dfxml>\n")
        self.report.flush()
        os.fsync(self.report.fileno())
        self.report.close()
        for folder in [os.path.join(self.out, name) for name in self.folders] + [self.out]:
            fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)

    def print_summary(self):
        for path, tally in zip(self.inputs, self.tallies):
            say(sys.stdout, SUMMARY_LINE.format(path, tally.images, *tally.placed.values(),
                                                tally.duplicates))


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
    parser.add_argument("--range-size", type=positive, default=RANGE_SIZE)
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
    args = parser.parse_intermixed_args(argv)
    if args.help or args.version:
        return args
    if not args.output:
        parser.error("no output folder: give one with -o FOLDER")
    if not args.inputs:
        parser.error("no input: name at least one file to recover from")
    return args


def recover_options(args):
    """The options of kavrel-recover that shape the results, as every range gets them."""
    options = []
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
    from distributed import Client, LocalCluster
    if args.scheduler or args.scheduler_file:
        return Client(args.scheduler, scheduler_file=args.scheduler_file), None
    cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                           dashboard_address=args.dashboard)
    return Client(cluster), cluster


class Run:
    """The tasks of a run on the cluster: one per range, which runs kavrel-recover, then one
    per range merged, which moves its images into place and removes its folders. The ranges
    are merged in order as they end; the output folder's own state goes once all are."""

    def __init__(self, client, args, tasks, merge):
        from distributed import as_completed
        self.client = client
        self.args = args
        self.tasks = tasks
        self.merge = merge
        self.results = {}  # of the ranges done, not merged yet
        self.done = 0
        self.merged = 0
        self.published = 0
        self.pending = as_completed()
        self.of_key = {}  # future key -> (what it does, its range's number)
        run_id = uuid.uuid4().hex[:8]
        options = recover_options(args)
        jobs = args.jobs
        if jobs is None and not (args.scheduler or args.scheduler_file):
            jobs = max(1, len(os.sched_getaffinity(0)) // args.workers)
        for number, task in enumerate(tasks):
            # The earliest ranges first: the merge takes them in order.
            future = client.submit(recover_range, args.recover, jobs, options, task.path,
                                   task.start, task.end, task.part,
                                   os.path.join(task.folder, ENDED),
                                   key=f"kavrel-recover-{run_id}-{task.index}-{task.start or 0}",
                                   priority=-number, retries=args.retries, pure=False)
            self.track(future, "range", number)
        self.run_id = run_id

    def track(self, future, kind, number):
        self.of_key[future.key] = (kind, number)
        self.pending.add(future)

    def go(self):
        """Returns the exit status."""
        for future in self.pending:
            kind, number = self.of_key.pop(future.key)
            task = self.tasks[number]
            if future.status != "finished":
                why = future.exception() if future.status == "error" else future.status
                failed = RANGE_FAILED if kind == "range" else PUBLISH_FAILED
                error(self.merge.inputs[task.index], failed.format(span=task.span(), why=why))
                return 1
            result = future.result()
            future.release()
            if kind == "publish":
                self.published += 1
                if self.published == len(self.tasks):
                    break
                continue
            self.done += 1
            self.results[number] = result
            if result["folder"] is not None:
                attempt = f" (attempt {result['attempt']})" if result["attempt"] > 1 else ""
                say(sys.stderr, RANGE_DONE.format(input=self.merge.inputs[task.index],
                                                  span=task.span(), images=result["images"],
                                                  seconds=result["seconds"],
                                                  worker=result["worker"], attempt=attempt,
                                                  done=self.done, total=len(self.tasks)))
            while self.merged in self.results:
                if not self.merge_next():
                    return 1
        return self.finish()

    def merge_next(self):
        """Merges the next range in order, and moves its images into place."""
        number = self.merged
        task = self.tasks[number]
        result = self.results.pop(number)
        self.merged += 1
        source, names = None, []
        if result["folder"] is not None and not self.merge.failed[task.index]:
            try:
                source, names = self.merge.add(task, result["folder"])
            except MergeError as why:
                say(sys.stderr, f"{PROGRAM}: {why}")
                return False
            except OSError as why:
                error(why.filename, why.strerror)
                return False
            self.relay(task, result["messages"])
            if self.merge.failed[task.index]:
                # Its scan ends here, as one run's does: its later ranges are not run.
                open(os.path.join(task.folder, ENDED), "x").close()
        future = self.client.submit(publish, self.merge.out, task.folder, task.part,
                                    result["folder"], source,
                                    self.merge.folders[task.index], names,
                                    key=f"kavrel-place-{self.run_id}-{task.index}-"
                                        f"{task.start or 0}",
                                    priority=len(self.tasks), retries=self.args.retries,
                                    pure=False)
        self.track(future, "publish", number)
        return True

    def relay(self, task, messages):
        """Prints what kavrel-recover said of the range, naming the input as it was given."""
        named = f"kavrel-recover: {task.path}: "
        for line in messages.splitlines():
            if line.startswith(named):
                line = f"kavrel-recover: {self.merge.inputs[task.index]}: {line[len(named):]}"
            say(sys.stderr, line)

    def finish(self):
        try:
            self.merge.finish()
        except OSError as why:
            error(os.path.join(self.args.output, REPORT), CANNOT_WRITE_REPORT.format(why.strerror))
            return 1
        shutil.rmtree(os.path.join(self.merge.out, STATE))
        self.merge.print_summary()
        return 1 if any(self.merge.failed) else 0


def run(args, command_line):
    if importlib.util.find_spec("distributed") is None:
        say(sys.stderr, f"{PROGRAM}: {NO_DASK}")
        return 1
    here = os.getcwd()
    parts = prepare_output(args.output, args.inputs)
    if parts is None:
        return 1
    sizes = [input_size(path) for path in args.inputs]
    tasks = split([os.path.join(here, path) for path in args.inputs], sizes, args.range_size,
                  os.path.join(here, parts))
    merge = Merge(os.path.join(here, args.output), args.inputs, sizes, command_line)
    client = cluster = None
    try:
        client, cluster = start_cluster(args)
        services = client.scheduler_info().get("services", {})
        dashboard = DASHBOARD.format(client.dashboard_link) if "dashboard" in services else ""
        if cluster is None:
            say(sys.stderr, STARTED.format(ranges=len(tasks), scheduler=client.scheduler.address,
                                           dashboard=dashboard))
        else:
            say(sys.stderr, STARTED_LOCAL.format(ranges=len(tasks), workers=args.workers,
                                                 dashboard=dashboard))
        return Run(client, args, tasks, merge).go()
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
    return run(args, xml_text(" ".join(quoted(word) for word in argv)))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
