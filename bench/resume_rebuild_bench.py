#!/usr/bin/env python3
"""Times a run of kavrel-recover resumed after it was killed while rebuilding photos stored in
pieces, against the run never interrupted and against one killed at the start of rebuilding.

A card of bench/make_cards.py (FAT16, 256 MiB, 32 KiB clusters, as rebuild_bench.py makes it;
--card picks another of its cards) is made once in SCRATCH. Each round, in turn:
  full    `kavrel-recover -j N --checkpoint=0 -o OUT CARD`, never interrupted: its time, and the
          number of first pieces searched (the journal's "piece" lines of the first pass);
  early   the same, killed (SIGKILL) once the journal holds its first search, then resumed: the
          resumed run's time, which searches again from nearly every first piece, as a resumed
          run did when only the end of the scan was checkpointed;
  middle  the same, killed once the journal holds half of the searches, then resumed: the
          resumed run's time, which searches only from the first pieces not yet done;
  late    killed once all but one are journaled: what a resumed run costs besides searching
          (the input's records and first pieces found again, the second pass, the photos
          written), so that early - late is about the time of the searches, middle - late that
          of those left.
Each resumed run's standard output and report must be those of the full run, byte for byte, and
its folder the same files; the bench stops otherwise. Prints the median of each, the spread of
its rounds, and middle / full, middle / early, and (middle - late) / (early - late).

Usage: resume_rebuild_bench.py BUILD_DIR SCRATCH_DIR [--card fat16] [--repeat 3] [--jobs 8]
                               [--seed 1]
"""

import argparse
import filecmp
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CARDS = {
    "fat16": ["fat", "256M", "32K", "--fat", "16"],
    "fat32": ["fat", "256M", "2K", "--fat", "32"],
    "exfat": ["exfat", "256M", "128K"],
}


def searches(out):
    """The first pass's searches from first pieces journaled in OUT."""
    try:
        with open(os.path.join(out, ".kavrel-recover", "journal"), "rb") as journal:
            return sum(1 for line in journal if line.split(b" ")[:3:2] == [b"piece", b"1"])
    except FileNotFoundError:
        return 0


def run_full(command):
    began = time.monotonic()
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    return time.monotonic() - began, done.stdout


def killed_at(command, out, count):
    """Runs COMMAND until OUT's journal holds COUNT searches, then kills it."""
    run = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while searches(out) < count and run.poll() is None:
        time.sleep(0.001)
    run.send_signal(signal.SIGKILL)
    run.wait()
    if run.returncode != -signal.SIGKILL:
        sys.exit("the run ended before it could be killed at %d searches" % count)
    return searches(out)


def same_folders(a, b):
    """Whether folders A and B hold the same files with the same bytes, the run's state aside."""
    compared = filecmp.dircmp(a, b, ignore=[".kavrel-recover"])
    if compared.left_only or compared.right_only or compared.funny_files:
        return False
    _, mismatch, errors = filecmp.cmpfiles(a, b, compared.common_files, shallow=False)
    if mismatch or errors:
        return False
    return all(same_folders(os.path.join(a, d), os.path.join(b, d)) for d in compared.common_dirs)


def spread(values):
    return (max(values) - min(values)) / statistics.median(values)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("scratch")
    parser.add_argument("--card", default="fat16", choices=sorted(CARDS))
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--seed", type=int, default=1)
    options = parser.parse_args()
    binary = os.path.join(options.build, "kavrel-recover")
    os.makedirs(options.scratch, exist_ok=True)
    card = os.path.join(options.scratch, options.card + ".img")
    truth = os.path.join(options.scratch, options.card + ".truth")
    if not os.path.exists(truth):
        kind, size, cluster, *extra = CARDS[options.card]
        subprocess.run([sys.executable, os.path.join(HERE, "make_cards.py"), kind, card, size,
                        cluster, truth] + extra + ["--seed", str(options.seed)], check=True)
    with open(card, "rb") as cached:  # in the page cache before the first round
        while cached.read(1 << 24):
            pass

    times = {"full": [], "early": [], "middle": [], "late": []}
    # Every run writes to the same folder, which the report names: the full run's is then
    # moved aside to compare with.
    out = os.path.join(options.scratch, "run.out")
    reference = os.path.join(options.scratch, "full.out")
    command = [binary, "-j", str(options.jobs), "--checkpoint=0", "-o", out, card]
    for round_number in range(options.repeat):
        for folder in (out, reference):
            shutil.rmtree(folder, ignore_errors=True)
        seconds, summary = run_full(command)
        times["full"].append(seconds)
        total = searches(out)
        os.rename(out, reference)
        if total < 4:
            sys.exit("too few first pieces to kill the run among them: %d" % total)
        for label, count in (("early", 1), ("middle", total // 2), ("late", total - 1)):
            shutil.rmtree(out, ignore_errors=True)
            done = killed_at(command, out, count)
            seconds, resumed = run_full(command)
            if resumed != summary or not same_folders(out, reference):
                sys.exit("%s: the resumed run does not end as the full run does" % label)
            times[label].append(seconds)
            print("round %d: %s: killed at %d of %d first pieces searched, resumed in %.2f s "
                  "(full run %.2f s)" % (round_number + 1, label, done, total, seconds,
                                          times["full"][-1]), flush=True)
    print(summary.decode().strip())
    for label, values in times.items():
        print("%-6s median %.2f s, spread %.0f%%" %
              (label, statistics.median(values), 100 * spread(values)))
    full = statistics.median(times["full"])
    early, middle, late = (statistics.median(times[label]) for label in ("early", "middle", "late"))
    print("resumed from the middle / full run: %.2f; / resumed from the first search: %.2f" %
          (middle / full, middle / early))
    print("searching, resumed from the first search: %.2f s; from the middle: %.2f s (%.2f)" %
          (early - late, middle - late, (middle - late) / (early - late)))


if __name__ == "__main__":
    main()
