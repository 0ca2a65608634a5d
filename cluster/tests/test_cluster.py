#!/usr/bin/env python3
"""kavrel-cluster end to end, on local clusters of several worker processes: each case runs
one kavrel-recover over the inputs and kavrel-cluster over the same inputs, and compares the
two output folders, every file of them, the report whole but its command line, the summary and
the exit status.

Usage: test_cluster.py --recover KAVREL_RECOVER --cluster KAVREL_CLUSTER
                       --failing-reads LIBRARY [TEST...]
Exits with 77, which CTest counts as skipped, when Dask distributed is not installed and a
test needs it, or when every test it ran skipped.
"""

import argparse
import importlib.machinery
import importlib.util
import os
import pathlib
import random
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
from xml.etree import ElementTree

SOURCE_DIR = pathlib.Path(__file__).resolve().parent.parent.parent
FIXTURES = SOURCE_DIR / "tests" / "fixtures"
INTERRUPTING = pathlib.Path(__file__).resolve().parent / "interrupting_recover.py"
SKIPPED = 77
HAS_DASK = importlib.util.find_spec("distributed") is not None

RECOVER = None  # the built kavrel-recover
CLUSTER = None  # the built kavrel-cluster
FAILING_READS = None  # a library that makes kavrel-recover's reads of one byte fail

STATE = ".kavrel-recover"
RANGE_LINE = re.compile(r"^(.*) (\d+):(\d+): (\d+) images in [0-9.]+ s on (\S+)( \(attempt (\d+)\))?;"
                        r" \d+ of \d+ ranges done$")


def tree(folder):
    """Every file and folder under `folder` by its path relative to it, folders with a '/'
    after it and no bytes; the run's own state left out."""
    files = {}
    for root, folders, names in os.walk(folder):
        folders[:] = [name for name in folders if name != STATE or root != str(folder)]
        for name in folders:
            files[os.path.relpath(os.path.join(root, name), folder) + "/"] = b""
        for name in names:
            path = os.path.join(root, name)
            files[os.path.relpath(path, folder)] = pathlib.Path(path).read_bytes()
    return files


def report_lines(folder):
    """The report's lines, and its command line apart."""
    lines = (pathlib.Path(folder) / "report.xml").read_text().splitlines()
    command = [line for line in lines if "<command_line>" in line]
    return [line for line in lines if "<command_line>" not in line], command


def report_rows(folder):
    """The report's images: offset, filename and duplicate_of of each."""
    space = {"d": "http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML",
             "kr": "urn:kavrel-recover:report:1"}
    rows = []
    for row in ElementTree.parse(pathlib.Path(folder) / "report.xml").iterfind(
            ".//d:fileobject", space):
        rows.append({"offset": int(row.find("d:byte_runs/d:byte_run", space).get("img_offset")),
                     "length": int(row.find("d:filesize", space).text),
                     "filename": row.find("d:filename", space).text,
                     "duplicate_of": row.findtext("kr:duplicate_of", "", space)})
    return rows


def command_text(argv):
    """A command line as the report holds it, for words with no quote in them."""
    words = os.fsencode(" ".join(shlex.quote(word) for word in argv)).decode(errors="replace")
    return words.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace(
        '"', "&quot;")


def photos():
    return [path.read_bytes() for path in sorted(FIXTURES.glob("*.jpg"))]


def mixed_input(seed):
    """The fixtures among random bytes, twice over, and one inside another's first segment:
    images nested in others, duplicates, every fixture's kind."""
    rng = random.Random(seed)
    data = b""
    for photo in photos() + photos():
        data += photo + rng.randbytes(rng.randrange(1, 700))
    holder = photos()[0]
    inner = photos()[1]
    # An APP1 segment right after the SOI, holding the other photo.
    segment = b"\xff\xe1" + (len(inner) + 2).to_bytes(2, "big") + inner
    return data + holder[:2] + segment + holder[2:] + bytes(300)


def run(argv, cwd, env=None):
    done = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                          env=env)
    return done.returncode, os.fsdecode(done.stdout), os.fsdecode(done.stderr)


def make_disk(folder, size, seed, damaged):
    path = folder / "disk.img"
    subprocess.run([sys.executable, SOURCE_DIR / "bench" / "make_inputs.py", "disk", size,
                    path, "--seed", str(seed), "--damaged", str(damaged)], check=True)
    return path.name


class ClusterCase(unittest.TestCase):
    def setUp(self):
        if not HAS_DASK:
            self.skipTest("Dask distributed (python3-distributed) is not installed")
        self.temp = tempfile.TemporaryDirectory(prefix="kavrel-cluster-test-")
        self.dir = pathlib.Path(self.temp.name)

    def tearDown(self):
        self.temp.cleanup()

    def expect_same_as_one_run(self, inputs, options=(), cluster_options=(), env=None,
                               name="run", recover=None):
        """Runs kavrel-recover into NAME-single and kavrel-cluster into NAME-cluster over
        `inputs` with `options`, and compares what they wrote and printed. Returns
        kavrel-cluster's standard error. A range does not rebuild photos stored in pieces:
        the single run is told not to either."""
        single = f"{name}-single"
        cluster = f"{name}-cluster"
        one = run([recover or RECOVER, "--no-rebuild", *options, "-o", single, "--", *inputs],
                  self.dir, env)
        argv = [sys.executable, CLUSTER, "--recover", RECOVER, "--dashboard", ":0",
                *cluster_options, *options, "-o", cluster, "--", *inputs]
        status, out, err = run(argv, self.dir, env)
        self.assertEqual(status, one[0], err)
        self.assertEqual(out, one[1])
        single_lines, _ = report_lines(self.dir / single)
        cluster_lines, command = report_lines(self.dir / cluster)
        self.assertEqual(cluster_lines, single_lines)
        self.assertEqual(command, [f"      <command_line>{command_text(argv[1:])}</command_line>"])
        self.expect_same_files(self.dir / cluster, self.dir / single)
        self.assertFalse((self.dir / cluster / STATE).exists())
        return err

    def expect_same_files(self, folder, expected):
        """Every file and folder of the output but the report, which differs in its command
        line, the same."""
        files, want = tree(folder), tree(expected)
        del files["report.xml"], want["report.xml"]
        self.assertEqual(sorted(files), sorted(want))
        for name, data in want.items():
            self.assertTrue(files[name] == data, f"{name} holds other bytes")

    def range_lines(self, err):
        """The lines of ranges done: (input, start, end) -> (images, attempt)."""
        ranges = {}
        for line in err.splitlines():
            match = RANGE_LINE.match(line)
            if match is None:
                continue
            key = (match[1], int(match[2]), int(match[3]))
            self.assertNotIn(key, ranges, "a range told of twice")
            ranges[key] = (int(match[4]), int(match[7] or 1))
        return ranges


class TestCluster(ClusterCase):
    def test_fixtures_on_three_workers(self):
        """Inputs of every kind one run takes: images among other bytes, nested ones, the same
        bytes in many inputs, two inputs of one name, names that are no text or start with a
        dash, an empty input, a missing one and a folder; with and without the filters."""
        (self.dir / "mixed.bin").write_bytes(mixed_input(1))
        (self.dir / "-dash.bin").write_bytes(mixed_input(3))
        (self.dir / "other").mkdir()
        (self.dir / "other" / "mixed.bin").write_bytes(mixed_input(2))
        odd = os.fsdecode(b"odd \xff name\t%.jpg")
        (self.dir / odd).write_bytes(photos()[2] * 3)
        (self.dir / "empty").write_bytes(b"")
        (self.dir / "folder").mkdir()
        inputs = ["mixed.bin", "other/mixed.bin", odd, "-dash.bin", "empty", "missing", "folder",
                  "mixed.bin"] + [f"{FIXTURES}/{name}" for name in sorted(os.listdir(FIXTURES))
                                  if name.endswith(".jpg")]
        for number, options in enumerate([[], ["--min-size=1700", "--no-nested",
                                               "--min-pixels=1000", "--no-rebuild"]]):
            err = self.expect_same_as_one_run(inputs, options,
                                                 ["--workers", "3", "--range-size", "3000"],
                                                 name=str(number))
            self.assertIn("kavrel-recover: missing: cannot open: No such file or directory\n",
                          err)
            self.assertIn("kavrel-recover: folder: not a regular file or block device\n", err)

    def test_disk_like_input_on_four_workers(self):
        """A disk image with damaged photos among whole ones and many copies of each."""
        disk = make_disk(self.dir, "48M", 3, 0.3)
        err = self.expect_same_as_one_run([disk], ["--jobs=2"],
                                                ["--workers", "4", "--range-size", "5M"])
        self.assertEqual(len(self.range_lines(err)), 10)
        # Duplicates of images that another range found, as the merge has to resolve them.
        found = {}
        across = 0
        for row in report_rows(self.dir / "run-single"):
            if row["duplicate_of"]:
                across += found[row["duplicate_of"]] // (5 << 20) != row["offset"] // (5 << 20)
            else:
                found[row["filename"]] = row["offset"]
        self.assertGreater(across, 5)

    def test_ranges_smaller_than_an_image(self):
        """Ranges of 97 bytes: each image straddles many, and is found and written once, by
        the range that holds its first byte."""
        (self.dir / "mixed.bin").write_bytes(mixed_input(3))
        err = self.expect_same_as_one_run(["mixed.bin"], (),
                                          ["--workers", "4", "--range-size", "97"])
        rows = report_rows(self.dir / "run-single")
        offsets = [row["offset"] for row in rows]
        self.assertGreater(max(row["length"] for row in rows), 30 * 97)
        ranges = self.range_lines(err)
        self.assertEqual(len(ranges), -(-len(mixed_input(3)) // 97))
        for (_, start, end), (images, _) in ranges.items():
            self.assertEqual(images, sum(start <= offset < end for offset in offsets),
                             f"{start}:{end}")

    def test_a_lost_worker_and_a_failed_range_run_again(self):
        """The worker running one range is killed while kavrel-recover writes its images; the
        kavrel-recover of another range is killed half-way. Both ranges run again, and the
        output is that of one run: nothing lost, nothing twice."""
        disk = make_disk(self.dir, "12M", 5, 0.0)
        one = run([RECOVER, "-o", "probe", disk], self.dir)
        self.assertEqual(one[0], 0, one[2])
        offsets = [row["offset"] for row in report_rows(self.dir / "probe")]
        # The two ranges of 1 MiB holding the most images.
        counts = sorted(((sum(start <= offset < start + (1 << 20) for offset in offsets), start)
                         for start in range(0, 12 << 20, 1 << 20)), reverse=True)
        self.assertGreaterEqual(counts[1][0], 3)
        lose, fail = counts[0][1], counts[1][1]
        log = self.dir / "interruptions.txt"
        env = dict(os.environ, KAVREL_RECOVER=RECOVER, INTERRUPTIONS=str(log),
                   LOSE_WORKER_AT=f"{lose:016X}", FAIL_AT=f"{fail:016X}")
        err = self.expect_same_as_one_run(
            [disk], (), ["--workers", "3", "--range-size", "1M", "--recover", str(INTERRUPTING)],
            env=env)
        ranges = self.range_lines(err)
        self.assertEqual(len(ranges), 12)
        for (_, start, _), (images, attempt) in ranges.items():
            self.assertEqual(attempt, 2 if start in (lose, fail) else 1, start)
        # Each was stopped with some of its images written, before its report was whole.
        told = sorted(log.read_text().splitlines())
        self.assertEqual(len(told), 2, told)
        for line, (action, start) in zip(told, [("fail", fail), ("lose", lose)]):
            self.assertRegex(line, rf"^{action} {start:016X} images [1-9]\d* report unfinished$")

    def test_an_input_that_cannot_be_read_to_its_end(self):
        """A bad sector in the middle of the input: its rows end there with the error, as one
        run's do, and the ranges past it add nothing, though those that start more than 64 MiB
        past it, the furthest a range looks back, read their images."""
        if b"__asan_init" in pathlib.Path(RECOVER).read_bytes():
            self.skipTest("the sanitizer's runtime must be the first library loaded")
        # One run drops the images still being checked when a read fails. With a checkpoint
        # after every image, and the failure just past the first 64 MiB that its scan goes
        # through at once, none is: it keeps every image before the failure, as the ranges do.
        rng = random.Random(4)
        bad = (64 << 20) + 100
        data = bytearray(rng.randbytes(160 << 20))
        for at in sorted(rng.sample(range(0, (160 << 20) - 5000, 512), 60)):
            if not bad - 200_000 < at < bad + 5000:
                photo = rng.choice(photos())
                data[at:at + len(photo)] = photo
        (self.dir / "disk.img").write_bytes(data)
        # kavrel-recover, with the library loaded that makes the reads of the bad byte fail.
        recover = self.dir / "failing-recover"
        recover.write_text(f"#!/bin/sh\nLD_PRELOAD={FAILING_READS} exec {RECOVER} "
                           f"--checkpoint=0 \"$@\"\n")
        recover.chmod(0o755)
        env = dict(os.environ, KAVREL_FAIL_READS_OF=str(self.dir / "disk.img"),
                   KAVREL_FAIL_READS_AT=str(bad))
        err = self.expect_same_as_one_run(
            ["disk.img"], ["--jobs=2"],
            ["--workers", "3", "--range-size", "16M", "--recover", str(recover)], env=env,
            recover=str(recover))
        rows = report_rows(self.dir / "run-single")
        self.assertGreater(len(rows), 10)
        self.assertLess(max(row["offset"] for row in rows), bad)
        report = (self.dir / "run-single" / "report.xml").read_text()
        self.assertIn(f"<error>read failed at offset {64 << 20}</error>", report)
        self.assertEqual(err.count("read failed"), 1, err)
        self.assertIn(f"kavrel-recover: disk.img: read failed at offset {64 << 20}\n", err)
        # The last ranges read their images, or were not run once the merge met the error.
        for (_, start, _), (images, _) in self.range_lines(err).items():
            if start >= 144 << 20:
                self.assertGreater(images, 0, start)

    def test_an_input_the_workers_see_otherwise_stops_the_merge(self):
        """An input that is not the same file on the workers (here, one that grows as they
        read it): the merge refuses the ranges, nothing is written, and the run fails."""
        (self.dir / "mixed.bin").write_bytes(mixed_input(5))
        size = len(mixed_input(5))
        recover = self.dir / "growing-recover"
        recover.write_text(f"#!/bin/sh\nprintf x >> '{self.dir}/mixed.bin'\n"
                           f"exec {RECOVER} \"$@\"\n")
        recover.chmod(0o755)
        status, out, err = run([sys.executable, CLUSTER, "--recover", recover, "--dashboard",
                                ":0", "--workers", "2", "--range-size", "8K", "-o", "out",
                                "mixed.bin"], self.dir)
        self.assertEqual((status, out), (1, ""), err)
        self.assertRegex(err, r"\nkavrel-recover: mixed.bin: a part saw it with another size "
                              r"\((\d+)\) than the merge \((\d+)\)\n")
        seen, merged = map(int, re.search(r"another size \((\d+)\) than the merge \((\d+)\)",
                                          err).groups())
        self.assertGreater(seen, size)
        self.assertGreater(merged, seen)
        self.assertEqual(tree(self.dir / "out"), {})


class TestCommandLine(unittest.TestCase):
    def test_help_fits_a_screen(self):
        status, out, err = run([sys.executable, CLUSTER, "--help"], ".")
        self.assertEqual((status, err), (0, ""))
        self.assertLessEqual(len(out.splitlines()), 24)
        self.assertLessEqual(max(len(line) for line in out.splitlines()), 80)
        self.assertTrue(out.startswith("Usage: kavrel-cluster [OPTION]... -o FOLDER INPUT...\n"))

    def test_ranges_are_sized_to_the_workers(self):
        """Without --range-size, one wave of ranges: as many as the workers, in whole MiB,
        never below 64 MiB nor above 64 GiB."""
        loader = importlib.machinery.SourceFileLoader("kavrel_cluster", str(CLUSTER))
        module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name,
                                                                                 loader))
        loader.exec_module(module)
        mib, gib = 1 << 20, 1 << 30
        for sizes, slots, expected in [([12 * gib], 8, 1536 * mib),
                                       ([4 * gib, 2 * gib], 3, 2 * gib),
                                       ([gib + 1], 2, 513 * mib),
                                       ([10 * mib], 4, 64 * mib),
                                       ([0, None], 3, 64 * mib),
                                       ([1 << 50], 8, 64 * gib),
                                       ([gib], 0, gib)]:
            with self.subTest(sizes=sizes, slots=slots):
                self.assertEqual(module.range_size_for(sizes, slots), expected)

    def test_version(self):
        status, out, err = run([sys.executable, CLUSTER, "--version"], ".")
        self.assertEqual((status, err), (0, ""))
        self.assertRegex(out, r"^kavrel-cluster \(Kavrel\) \d+\.\d+\n$")

    def test_usage_errors(self):
        try_help = "Try 'kavrel-cluster --help' for more information.\n"
        with tempfile.TemporaryDirectory() as folder:
            for args, message in [
                    (["in"], "no output folder: give one with -o FOLDER"),
                    (["-o", "out"], "no input: name at least one file to recover from"),
                    (["-o", "out", "--range-size=0", "in"],
                     "argument --range-size: invalid number: '0'"),
                    (["-o", "out", "--min-size=1Q", "in"],
                     "argument --min-size: invalid size: '1Q'"),
                    (["-o", "out", "--frobnicate", "in"], "unrecognized arguments: --frobnicate")]:
                status, out, err = run([sys.executable, CLUSTER, *args], folder)
                self.assertEqual((status, out, err), (2, "", f"kavrel-cluster: {message}\n"
                                                            + try_help), args)
            self.assertEqual(os.listdir(folder), [])

    def test_an_output_folder_in_use_is_left_as_it_is(self):
        with tempfile.TemporaryDirectory() as folder:
            os.mkdir(os.path.join(folder, "out"))
            pathlib.Path(folder, "out", "note").write_text("mine")
            status, out, err = run([sys.executable, CLUSTER, "--recover", RECOVER, "-o", "out",
                                    "in"], folder)
            self.assertEqual((status, out), (1, ""))
            self.assertEqual(err, "kavrel-cluster: out: not empty: give a new or empty folder\n"
                             if HAS_DASK else "kavrel-cluster: Dask distributed is not "
                             "installed (Debian's package python3-distributed)\n")
            self.assertEqual(tree(os.path.join(folder, "out")), {"note": b"mine"})

    def test_manual_page_renders_and_shows_every_option(self):
        """groff renders the page without a warning, and it names every option of --help."""
        page = os.path.join(os.path.dirname(CLUSTER), "kavrel-cluster.1")
        if shutil.which("groff") is None:
            self.skipTest("groff is not installed")
        done = subprocess.run(["groff", "-man", "-ww", "-Tutf8", page], capture_output=True)
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stderr, b"")
        text = re.sub(r".\x08", "", done.stdout.decode()).replace("\u2010", "-")
        status, help_text, _ = run([sys.executable, CLUSTER, "--help"], ".")
        self.assertEqual(status, 0)
        for option in re.findall(r"--[a-z-]+", help_text):
            self.assertIn(option, text)

    def test_what_it_cannot_run_on_is_told_at_once(self):
        """A kavrel-recover that is not there, or a scheduler file that is not: one line each,
        no cluster started, no retries, and no folder made."""
        if not HAS_DASK:
            self.skipTest("Dask distributed is not installed")
        cases = [
            (["--recover", "no-such-kavrel-recover"],
             "kavrel-cluster: no-such-kavrel-recover: kavrel-recover cannot be run on this "
             "machine: not found: install it there, or give its path with --recover=PROGRAM\n"),
            (["--recover", RECOVER, "--scheduler-file", "no-such-file.json"],
             "kavrel-cluster: no-such-file.json: no such file: start the scheduler with "
             "--scheduler-file naming it, or give its address with -s\n"),
        ]
        for options, message in cases:
            with self.subTest(options=options), tempfile.TemporaryDirectory() as folder:
                status, out, err = run([sys.executable, CLUSTER, *options, "-o", "out", "in"],
                                       folder)
                self.assertEqual((status, out, err), (1, "", message))
                self.assertEqual(os.listdir(folder), [])


def main():
    global RECOVER, CLUSTER, FAILING_READS
    parser = argparse.ArgumentParser()
    parser.add_argument("--recover", required=True)
    parser.add_argument("--cluster", required=True)
    parser.add_argument("--failing-reads", required=True)
    args, names = parser.parse_known_args()
    RECOVER = os.path.abspath(args.recover)
    CLUSTER = os.path.abspath(args.cluster)
    FAILING_READS = os.path.abspath(args.failing_reads)
    if not HAS_DASK and any(name.startswith("TestCluster") for name in names):
        print("Dask distributed is not installed (Debian's package python3-distributed): "
              "the kavrel-cluster tests that run a cluster are skipped")
        sys.exit(SKIPPED)
    result = unittest.main(argv=[sys.argv[0], "-v", *names], exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    # CTest counts a run whose every test skipped, each with its reason printed, as skipped.
    sys.exit(SKIPPED if result.testsRun == len(result.skipped) else 0)


if __name__ == "__main__":
    main()
