#!/usr/bin/env python3
"""Times how long kavrel-recover takes to answer Ctrl-C (SIGINT) while it rebuilds a photo whose
first piece is a progressive photo of hundreds of scans, each scan a few bytes that take a pass
over every block of an 8000 by 8000 photo: hundreds of them lie in one stretch of 64 KiB the
decoder reads.

The input (in SCRATCH): 8 MiB of random bytes, and at 1 MiB the photo of
build/bench/kavrel_many_scans (built with -DKAVREL_BUILD_BENCH=ON) without its last 3,000
bytes: a first piece whose next piece is nowhere, which rebuilding searches for until its
time for the photo is up. `kavrel-recover -j 1 -o OUT` runs on it, is sent SIGINT after each of
--delays seconds in turn, and the time from the signal to its end is printed; with --before, a
build of an earlier commit is run the same way, interleaved. Prints each, then the median and
the longest for each build.

Usage: interrupt_bench.py BUILD_DIR SCRATCH_DIR [--before BUILD_DIR]
                          [--delays 0.5,1,1.5,2,3,4,5,6]
"""

import argparse
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import time


def answered_in(binary, scratch, delay):
    out = os.path.join(scratch, "out")
    shutil.rmtree(out, ignore_errors=True)
    run = subprocess.Popen([binary, "-j", "1", "-o", out, os.path.join(scratch, "disk.img")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(delay)
    if run.poll() is not None:
        sys.exit("%s ended before %.1f s" % (binary, delay))
    signalled = time.monotonic()
    run.send_signal(signal.SIGINT)
    run.wait()
    seconds = time.monotonic() - signalled
    if run.returncode != -signal.SIGINT:
        sys.exit("%s did not end by SIGINT (status %d)" % (binary, run.returncode))
    return seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("scratch")
    parser.add_argument("--before")
    parser.add_argument("--delays", default="0.5,1,1.5,2,3,4,5,6")
    options = parser.parse_args()
    os.makedirs(options.scratch, exist_ok=True)
    photo = os.path.join(options.scratch, "many_scans.jpg")
    subprocess.run([os.path.join(options.build, "bench", "kavrel_many_scans"), "8000", "8000",
                    photo], check=True)
    with open(photo, "rb") as made:
        first_piece = made.read()[:-3000]
    noise = random.Random(3)
    disk = bytearray(noise.randbytes(8 << 20))
    disk[1 << 20:(1 << 20) + len(first_piece)] = first_piece
    with open(os.path.join(options.scratch, "disk.img"), "wb") as written:
        written.write(disk)

    builds = [("this build", os.path.join(options.build, "kavrel-recover"))]
    if options.before:
        builds.append(("before", os.path.join(options.before, "kavrel-recover")))
    seconds = {label: [] for label, _ in builds}
    for delay in (float(word) for word in options.delays.split(",")):
        for label, binary in builds:
            answer = answered_in(binary, options.scratch, delay)
            seconds[label].append(answer)
            print("%-10s SIGINT after %.1f s: answered in %.3f s" % (label, delay, answer),
                  flush=True)
    for label, values in seconds.items():
        print("%-10s median %.3f s, longest %.3f s" %
              (label, statistics.median(values), max(values)))


if __name__ == "__main__":
    main()
