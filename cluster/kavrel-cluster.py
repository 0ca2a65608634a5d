#!/usr/bin/python3
"""kavrel-cluster: kavrel-recover on a Dask cluster.

Splits each input into ranges, runs `kavrel-recover --range` for each range as a task on the
cluster's workers, and merges the ranges' reports, in the order of the inputs and of their
ranges, into the report one kavrel-recover run over the inputs writes: the same rows, the same
files. The output folder, on a file system that every worker sees at the same path:

  report.xml                              the merged report
  INPUT/whole/, damaged/, unchecked/, nested/
                                          the images, moved there from the ranges' folders
  .kavrel-recover/parts/N/START.ATTEMPT/  one attempt at a range of input N: an output folder
                                          of kavrel-recover; all go once the report is complete

A range's task runs on a worker and only reads and writes files there; what it returns, and
what reaches this process, is a few numbers. The merge reads each range's report from the
shared folder. The functions the workers run live in this file, which Dask sends to them by
value: a worker needs Dask and kavrel-recover, not this program.
"""

import argparse
import errno
import importlib.util
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time
import uuid
import xml.parsers.expat
from xml.sax.saxutils import escape

PROGRAM = "kavrel-cluster"
VERSION = "@PROJECT_VERSION@"

HELP = """\
Usage: kavrel-cluster [OPTION]... -o FOLDER INPUT...
Recover the JPEG images of each INPUT into FOLDER as kavrel-recover does, on a
Dask cluster: each input is split into ranges, each range is recovered by
kavrel-recover --range as a task on a worker, and the ranges' reports are merged
into FOLDER/report.xml, the report of one kavrel-recover run over the inputs.

  -o, --output=FOLDER      write into FOLDER, which is created or must be empty;
                           it and the inputs must have the same paths on every
                           worker (a shared file system)
  -s, --scheduler=ADDRESS  use the Dask scheduler at ADDRESS (tcp://host:8786)
  -w, --workers=N          else start a local cluster of N workers (default 4)
      --dashboard=ADDRESS  the local cluster's dashboard (default :8787)
      --range-size=BYTES   split each input into ranges of BYTES (default 1G)
  -j, --jobs=N             threads of each kavrel-recover (default: the worker
                           machine's cores over the ranges it runs at once)
      --retries=N          run a failed range again up to N times (default 3)
      --recover=PROGRAM    the kavrel-recover the workers run (default: the one
                           on their PATH)
      --min-size=BYTES, --min-pixels=N, --no-nested   as for kavrel-recover
      --help, --version    show this help, or the version, and exit

A line on standard error tells of each range done; the summary, on standard
output, is kavrel-recover's. Exit status: 0 when every input was read and every
image written, 1 when anything failed, 2 for a usage error.
"""

LOCAL_WORKERS = 4
RANGE_SIZE = 1 << 30
RETRIES = 3

REPORT = "report.xml"
STATE = ".kavrel-recover"  # the one name no input's folder can have
PARTS = "parts"
CLASS_FOLDERS = ("whole", "damaged", "unchecked", "nested")

SUMMARY_LINE = "{}: {} images: {} whole, {} damaged, {} unchecked, {} nested; {} duplicates"
RANGE_DONE = ("{input} {span}: {images} images in {seconds:.1f} s on {worker}{attempt}; "
              "{done} of {total} ranges done")
STARTED_LOCAL = "{ranges} ranges on a local cluster of {workers} workers; Dask's dashboard: {link}"
STARTED_REMOTE = "{ranges} ranges on the cluster of {scheduler}; Dask's dashboard: {link}"

NOT_EMPTY = "not empty: give a new or empty folder"
BUSY = "another kavrel-cluster is running in it"
CANNOT_USE = "cannot use the folder: {}"
NO_DASK = "Dask distributed is not installed (Debian's package python3-distributed)"
RANGE_FAILED = "{span}: the range failed: {why}"
CHANGED = "the workers see it with another size ({}) than this process ({}): every worker " \
          "must see the same inputs"
OTHER_PROGRAM = "a range was recovered by another kavrel-recover ({}, not {}): every worker " \
                "must run the same one"
OUTSIDE = "{span}: its report holds an image at offset {offset}, outside the range"
CANNOT_MOVE = "cannot move the image here: {}"
CANNOT_WRITE_REPORT = "cannot write the report: {}"
INTERRUPTED = "interrupted: the output folder is incomplete"


def say(stream, text):
    """Writes a line naming paths, which are bytes: as those bytes."""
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


def xml_text(path):
    """A path as the report holds it: every byte that starts no character XML may hold becomes
    U+FFFD."""
    data = os.fsencode(path)
    text = []
    at = 0
    while at < len(data):
        length = text_character(data, at)
        if length > 0:
            text.append(data[at:at + length].decode())
            at += length
        else:
            text.append("\ufffd")
            at += 1
    return "".join(text)


def file_name_of(path):
    """The input's file name as a folder name: a byte that starts no character XML may hold, a
    control character or a '%' is written as '%XX'."""
    data = os.fsencode(path)
    data = data[data.rfind(b"/") + 1:]
    text = []
    at = 0
    while at < len(data):
        length = text_character(data, at)
        if length > 0 and data[at] >= 0x20 and data[at] != ord("%"):
            text.append(data[at:at + length].decode())
            at += length
        else:
            text.append(f"%{data[at]:02X}")
            at += 1
    return "".join(text)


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


# The report: read with expat as written, prefixes and all, and written back as libxml2's
# xmlTextWriter writes it, indented by two spaces, so that the merged report is the very text
# one run writes.

class Element:
    """An element of the report: its name as written, its attributes in order, its text when
    it holds no elements, and the elements it holds."""

    __slots__ = ("name", "attributes", "text", "children")

    def __init__(self, name, attributes=(), text=""):
        self.name = name
        self.attributes = list(attributes)
        self.text = text
        self.children = []

    def find(self, name):
        return next((child for child in self.children if child.name == name), None)

    def attribute(self, name):
        return next((value for key, value in self.attributes if key == name), None)


def read_report(path):
    """The report at `path` as Elements. Raises ValueError when it is not a whole document: a
    run that stopped leaves its report unfinished."""
    root = Element("")
    stack = [root]
    parser = xml.parsers.expat.ParserCreate()
    parser.ordered_attributes = True
    parser.buffer_text = True

    def start(name, attributes):
        element = Element(name, zip(attributes[::2], attributes[1::2]))
        stack[-1].children.append(element)
        stack.append(element)

    def end(_):
        element = stack.pop()
        if element.children:
            element.text = ""  # the indentation between the elements

    def characters(data):
        stack[-1].text += data

    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.CharacterDataHandler = characters
    try:
        with open(path, "rb") as report:
            parser.ParseFile(report)
    except (OSError, xml.parsers.expat.ExpatError) as why:
        raise ValueError(f"{path}: {why}") from None
    return root.children[0]


TEXT_ENTITIES = {'"': "&quot;", "\r": "&#13;"}
ATTRIBUTE_ENTITIES = {'"': "&quot;", "\n": "&#10;", "\r": "&#13;", "\t": "&#9;"}


class ReportWriter:
    """Writes a document element by element, as libxml2's xmlTextWriter with an indent of two
    spaces does: an element holding text on one line, one holding nothing closed at once."""

    def __init__(self, stream):
        self.stream = stream
        self.depth = 0
        self.stream.write(b'<?xml version="1.0" encoding="UTF-8"?>\n')

    def _tag(self, element):
        attributes = "".join(f' {key}="{escape(value, ATTRIBUTE_ENTITIES)}"'
                             for key, value in element.attributes)
        return f"{'  ' * self.depth}<{element.name}{attributes}"

    def _write(self, text):
        self.stream.write(text.encode())

    def start(self, element):
        """Opens `element`: what it holds comes next, each with write() or start()."""
        self._write(self._tag(element) + ">\n")
        self.depth += 1

    def end(self, element):
        self.depth -= 1
        self._write(f"{'  ' * self.depth}</{element.name}>\n")

    def write(self, element):
        """Writes `element` whole."""
        if element.children:
            self.start(element)
            for child in element.children:
                self.write(child)
            self.end(element)
        elif element.text:
            self._write(f"{self._tag(element)}>{escape(element.text, TEXT_ENTITIES)}"
                        f"</{element.name}>\n")
        else:
            self._write(self._tag(element) + "/>\n")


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
    """A range of an input, [start, end), and where its attempts go. A whole input (start and
    end None) for one that cannot be scanned, or is empty: kavrel-recover reports it."""

    def __init__(self, index, path, start, end, parts):
        self.index = index  # the input's place, from 0
        self.path = path  # absolute, for the workers
        self.start = start
        self.end = end
        self.part = os.path.join(parts, str(index + 1), f"{start or 0:016X}")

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


# What a worker runs.

def report_outcome(path):
    """Whether the report at `path` is whole, whether it tells of an input that could not be
    read to its end, and how many images it lists."""
    try:
        report = read_report(path)
    except ValueError:
        return False, False, 0
    objects = [child for child in report.children if child.name == "diskimageobject"]
    failed = any(obj.find("error") is not None for obj in objects)
    images = sum(child.name == "fileobject" for obj in objects for child in obj.children)
    return True, failed, images


def recover_range(program, jobs, options, path, start, end, part):
    """Runs kavrel-recover over [start, end) of the input at `path` into a new folder, the
    next attempt at the range `part`. Returns the attempt's number and what it found; raises
    RuntimeError when kavrel-recover did not finish, so that Dask runs the task again."""
    began = time.monotonic()
    attempt = 1
    while True:
        try:
            os.mkdir(f"{part}.{attempt}")
            break
        except FileExistsError:
            attempt += 1
    folder = f"{part}.{attempt}"
    try:
        from distributed import get_worker
        worker = get_worker()
        address = worker.address
        threads = getattr(worker, "state", worker).nthreads
    except (ImportError, ValueError):
        address, threads = "this machine", 1
    if jobs is None:
        jobs = max(1, len(os.sched_getaffinity(0)) // threads)
    argv = [program, f"--jobs={jobs}", *options, "-o", folder]
    if start is not None:
        argv.append(f"--range={start}:{end}")
    argv += ["--", path]
    # kavrel-recover dies with the worker: a task of a lost worker runs again elsewhere, and
    # its first attempt must not go on writing beside it.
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


# The merge.

class Tally:
    def __init__(self):
        self.images = self.duplicates = 0
        self.placed = dict.fromkeys(CLASS_FOLDERS, 0)


class Merge:
    """Takes the ranges' reports in the order of the inputs and of their ranges, and writes
    the report of one run over all of them as it goes. A run writes the first image with
    given bytes that it meets and lists the later ones with it: here each range wrote the
    first it met itself, so an image whose bytes an earlier range holds already becomes a
    duplicate of that range's file, and its own file is left in the range's folder. The
    others are moved into the input's folder."""

    def __init__(self, out, inputs, folders, sizes, command_line):
        self.out = out
        self.inputs = inputs  # as given
        self.folders = folders
        self.sizes = sizes
        self.command_line = command_line
        self.outputs = {}  # SHA-256 -> the file that holds those bytes
        self.tallies = [Tally() for _ in inputs]
        self.failed = [False] * len(inputs)  # its report tells why it was not read to its end
        self.made = set()  # the folders made, made durable at the end
        self.stream = None
        self.writer = None
        self.root = None
        self.creator = None
        self.input = None  # the diskimageobject open

    def _start(self, part):
        self.root = Element(part.name, part.attributes)
        self.creator = part.find("creator")
        self.stream = open(os.path.join(self.out, REPORT), "xb")
        self.writer = ReportWriter(self.stream)
        self.writer.start(self.root)
        for child in part.children:
            if child.name == "creator":
                creator = Element("creator", child.attributes)
                for element in child.children:
                    if element.name == "execution_environment":
                        environment = Element(element.name, element.attributes)
                        environment.children.append(Element("command_line", (),
                                                            self.command_line))
                        element = environment
                    creator.children.append(element)
                self.writer.write(creator)
            elif child.name == "source":
                source = Element("source", child.attributes)
                for path, size in zip(self.inputs, self.sizes):
                    known = [] if size is None else [("kr:size", str(size))]
                    source.children.append(Element("image_filename", known, xml_text(path)))
                self.writer.write(source)
            elif child.name != "diskimageobject":
                self.writer.write(child)

    def _begin_input(self, index, described):
        """Opens the input's diskimageobject, with `described`, the kr:input of its first
        range, less the range."""
        size = described.attribute("size")
        if size != (None if self.sizes[index] is None else str(self.sizes[index])):
            raise MergeError(self.inputs[index], CHANGED.format(size, self.sizes[index]))
        self.input = Element("diskimageobject")
        self.writer.start(self.input)
        attributes = [("folder", self.folders[index])]
        if size is not None:
            attributes.append(("size", size))
        self.writer.write(Element("kr:input", attributes, xml_text(self.inputs[index])))
        folder = os.path.join(self.out, self.folders[index])
        os.mkdir(folder)
        self.made.add(folder)

    def add(self, task, result):
        """Merges the report of the range `task`, which `result` tells of."""
        part = read_report(os.path.join(result["folder"], REPORT))
        if self.writer is None:
            self._start(part)
        else:
            self._check_creator(part.find("creator"))
        objects = [child for child in part.children if child.name == "diskimageobject"]
        if len(objects) != 1:
            raise MergeError(result["folder"], "the report of a range holds one input")
        obj = objects[0]
        described = obj.find("kr:input")
        if task.start in (None, 0):
            if self.input is not None:
                self.writer.end(self.input)
            self._begin_input(task.index, described)
        elif described.attribute("size") != str(self.sizes[task.index]):
            raise MergeError(self.inputs[task.index],
                             CHANGED.format(described.attribute("size"), self.sizes[task.index]))
        self._relay(task, result["messages"])
        prefix = described.attribute("folder") + "/"
        for child in obj.children:
            if child.name == "fileobject":
                self._add_row(task, result["folder"], prefix, child)
            elif child.name == "error":
                self.writer.write(child)
                self.failed[task.index] = True

    def _relay(self, task, messages):
        """Prints what kavrel-recover said of the range, naming the input as it was given."""
        named = f"kavrel-recover: {task.path}: "
        for line in messages.splitlines(keepends=True):
            if line.startswith(named):
                line = f"kavrel-recover: {self.inputs[task.index]}: {line[len(named):]}"
            say(sys.stderr, line.rstrip("\n"))

    def _check_creator(self, creator):
        def made_by(element):
            return [(child.name, child.attributes, child.text) for child in element.children
                    if child.name != "execution_environment"]
        if made_by(creator) != made_by(self.creator):
            def version(element):
                return " ".join(child.text or child.attribute("version") or ""
                                for child in element.children
                                if child.name in ("version", "library"))
            raise MergeError(self.out, OTHER_PROGRAM.format(version(creator),
                                                            version(self.creator)))

    def _add_row(self, task, folder, prefix, row):
        filename = row.find("filename")
        offset = int(row.find("byte_runs").find("byte_run").attribute("img_offset"))
        if task.start is not None and not task.start <= offset < task.end:
            raise MergeError(self.inputs[task.index],
                             OUTSIDE.format(span=task.span(), offset=offset))
        digest = row.find("hashdigest").text
        duplicate = row.find("kr:duplicate_of")
        earlier = self.outputs.get(digest)
        if earlier is None:
            if duplicate is not None or not filename.text.startswith(prefix):
                raise MergeError(folder, "its report lists a duplicate of no earlier image")
            name = self.folders[task.index] + "/" + filename.text[len(prefix):]
            self._move(os.path.join(folder, filename.text), name)
            self.outputs[digest] = name
            filename.text = name
        else:
            filename.text = earlier
            if duplicate is None:
                duplicate = Element("kr:duplicate_of")
                row.children.append(duplicate)
            duplicate.text = earlier
        self.writer.write(row)

        tally = self.tallies[task.index]
        tally.images += 1
        tally.duplicates += earlier is not None
        nested = row.find("kr:nested_in") is not None
        tally.placed["nested" if nested else row.find("kr:state").text] += 1

    def _move(self, source, name):
        """Gives the range's file `source` its name in the output folder, never replacing
        anything there."""
        target = os.path.join(self.out, name)
        folder = os.path.dirname(target)
        if folder not in self.made:
            os.makedirs(folder, exist_ok=True)
            self.made.add(folder)
        try:
            os.link(source, target)
            os.unlink(source)
        except OSError as why:
            if why.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.EXDEV, errno.EMLINK):
                raise MergeError(name, CANNOT_MOVE.format(why.strerror)) from None
            # A file system without hard links: nothing but this process writes here.
            if os.path.lexists(target):
                raise MergeError(name, CANNOT_MOVE.format(os.strerror(errno.EEXIST))) from None
            os.rename(source, target)

    def finish(self):
        """Ends the report and makes it, and the folders of the images, durable."""
        self.writer.end(self.input)
        self.writer.end(self.root)
        self.stream.flush()
        os.fsync(self.stream.fileno())
        self.stream.close()
        for folder in sorted(self.made) + [self.out]:
            fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)

    def print_summary(self):
        for path, tally in zip(self.inputs, self.tallies):
            say(sys.stdout, SUMMARY_LINE.format(path, tally.images, *tally.placed.values(),
                                                tally.duplicates))


class MergeError(Exception):
    def __init__(self, file, reason):
        super().__init__(f"{file}: {reason}")
        self.file = file
        self.reason = reason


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
    parser.add_argument("-w", "--workers", type=positive, default=LOCAL_WORKERS)
    parser.add_argument("--dashboard", default=":8787")
    parser.add_argument("--range-size", type=positive, default=RANGE_SIZE)
    parser.add_argument("-j", "--jobs", type=positive)
    parser.add_argument("--retries", type=size, default=RETRIES)
    parser.add_argument("--recover", default="kavrel-recover")
    parser.add_argument("--min-size", type=size)
    parser.add_argument("--min-pixels", type=size)
    parser.add_argument("--no-nested", action="store_true")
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


def prepare_output(out):
    """Creates the output folder, or takes an empty one, and the folder of the ranges in it.
    Returns that, or None when the folder cannot be used, the error printed."""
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
    if args.scheduler:
        return Client(args.scheduler), None
    cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                           dashboard_address=args.dashboard)
    return Client(cluster), cluster


def run(args, command_line):
    if importlib.util.find_spec("distributed") is None:
        print(f"{PROGRAM}: {NO_DASK}", file=sys.stderr)
        return 1
    here = os.getcwd()
    out = os.path.join(here, args.output)
    parts = prepare_output(args.output)
    if parts is None:
        return 1
    parts = os.path.join(here, parts)
    sizes = [input_size(path) for path in args.inputs]
    paths = [os.path.join(here, path) for path in args.inputs]
    tasks = split(paths, sizes, args.range_size, parts)
    for index in range(len(args.inputs)):
        os.mkdir(os.path.join(parts, str(index + 1)))
    merge = Merge(out, args.inputs, input_folders(args.inputs), sizes, command_line)
    jobs = args.jobs
    if jobs is None and not args.scheduler:
        jobs = max(1, len(os.sched_getaffinity(0)) // args.workers)

    client, cluster = start_cluster(args)
    try:
        if cluster is None:
            print(STARTED_REMOTE.format(ranges=len(tasks), scheduler=args.scheduler,
                                        link=client.dashboard_link), file=sys.stderr)
        else:
            print(STARTED_LOCAL.format(ranges=len(tasks), workers=args.workers,
                                       link=client.dashboard_link), file=sys.stderr)
        run_id = uuid.uuid4().hex[:8]
        # The earliest ranges first: the merge takes them in order.
        futures = [client.submit(recover_range, args.recover, jobs, recover_options(args),
                                 task.path, task.start, task.end, task.part,
                                 key=f"kavrel-recover-{run_id}-{task.index}-{task.start or 0}",
                                 priority=-number, retries=args.retries, pure=False)
                   for number, task in enumerate(tasks)]
        return collect(client, futures, tasks, merge, args.inputs)
    except KeyboardInterrupt:
        error(args.output, INTERRUPTED)
        return 128 + signal.SIGINT
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


def collect(client, futures, tasks, merge, inputs):
    """Merges the ranges in order as they end; the output folder's own state goes once all
    are merged."""
    from distributed import as_completed
    number = {future.key: at for at, future in enumerate(futures)}
    results = {}
    finished = merged = 0
    skipped = set()  # the ranges past one that could not be read: one run stops there too
    for future in as_completed(futures):
        at = number[future.key]
        if at in skipped or at < merged:
            continue
        task = tasks[at]
        if future.status != "finished":
            why = future.exception() if future.status == "error" else future.status
            error(inputs[task.index], RANGE_FAILED.format(span=task.span(), why=why))
            return 1
        result = future.result()
        future.release()
        results[at] = result
        finished += 1
        attempt = f" (attempt {result['attempt']})" if result["attempt"] > 1 else ""
        say(sys.stderr, RANGE_DONE.format(input=inputs[task.index], span=task.span(),
                                          images=result["images"], seconds=result["seconds"],
                                          worker=result["worker"], attempt=attempt,
                                          done=finished, total=len(tasks)))
        while merged < len(tasks) and (merged in results or merged in skipped):
            if merged in results:
                try:
                    merge.add(tasks[merged], results.pop(merged))
                except (MergeError, ValueError) as why:
                    say(sys.stderr, f"{PROGRAM}: {why}")
                    return 1
                except OSError as why:
                    error(why.filename, why.strerror)
                    return 1
                index = tasks[merged].index
                if merge.failed[index]:
                    for later in range(merged + 1, len(tasks)):
                        if tasks[later].index == index and later not in skipped:
                            skipped.add(later)
                            results.pop(later, None)
                            futures[later].cancel()
            merged += 1
        if merged == len(tasks):
            break
    try:
        merge.finish()
    except OSError as why:
        error(os.path.join(merge.out, REPORT), CANNOT_WRITE_REPORT.format(why.strerror))
        return 1
    shutil.rmtree(os.path.join(merge.out, STATE))
    merge.print_summary()
    return 1 if any(merge.failed) else 0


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
