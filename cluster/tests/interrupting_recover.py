#!/usr/bin/env python3
"""Stands in for kavrel-recover in the tests of kavrel-cluster, and interrupts two ranges.

Runs the kavrel-recover named by KAVREL_RECOVER with the arguments given (a merge as it is),
except at the first
attempt at a range whose folder ends in LOSE_WORKER_AT or FAIL_AT (the range's start as 16
hexadecimal digits): there it runs kavrel-recover with a checkpoint after every image, waits
until it has written an image, stops it, writes a line to the file INTERRUPTIONS, then

  LOSE_WORKER_AT  kills the worker that runs the task, this program's parent: this program and
                  kavrel-recover die with it;
  FAIL_AT         kills kavrel-recover, and ends with its status: the task fails.
"""

import ctypes
import os
import signal
import subprocess
import sys
import time

PR_SET_PDEATHSIG = 1
STATE = ".kavrel-recover"


def images_written(folder):
    count = 0
    for root, folders, names in os.walk(folder):
        folders[:] = [name for name in folders if name != STATE]
        count += sum(name.endswith(".jpg") for name in names)
    return count


def report_whole(folder):
    try:
        with open(os.path.join(folder, "report.xml"), "rb") as report:
            return report.read().rstrip().endswith(b"</dfxml>")
    except OSError:
        return False


def die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def main():
    program = os.environ["KAVREL_RECOVER"]
    args = sys.argv[1:]
    if "--merge" in args:
        os.execv(program, [program, *args])
    folder = args[args.index("-o") + 1]
    part, attempt = folder.rsplit(".", 1)
    actions = {os.environ["LOSE_WORKER_AT"]: "lose", os.environ["FAIL_AT"]: "fail"}
    action = actions.get(os.path.basename(part)) if attempt == "1" else None
    if action is None:
        os.execv(program, [program, *args])

    worker = os.getppid()
    recover = subprocess.Popen([program, "--checkpoint=0", *args], preexec_fn=die_with_parent)
    deadline = time.monotonic() + 60
    while images_written(folder) == 0 and recover.poll() is None and time.monotonic() < deadline:
        time.sleep(0.001)
    recover.send_signal(signal.SIGSTOP)
    state = "whole" if report_whole(folder) else "unfinished"
    with open(os.environ["INTERRUPTIONS"], "a") as log:
        log.write(f"{action} {os.path.basename(part)} images {images_written(folder)} "
                  f"report {state}\n")
    if action == "lose":
        os.kill(worker, signal.SIGKILL)
        time.sleep(60)  # the end of the worker ends this process
    recover.kill()
    sys.exit(128 + signal.SIGKILL)


if __name__ == "__main__":
    main()
