#!/usr/bin/env python3
"""Measures kavrel-recover's rebuilding of photos that ext4 stored in pieces, the file system's
records gone.

    ext4_rebuild_bench.py BUILD SCRATCH [--size 64M] [--seed 1] [--copies 3] [--jobs 4]
                          [--before OTHER_BUILD]

An ext4 image is made with mkfs.ext4 (4 KiB blocks) and written by debugfs as a folder fills:
300 files of random bytes, every other one removed, then the photos of ../shared/corpus, each
--copies times, with more of the fillers removed between the rounds, so that the photos fill the
gaps in pieces (a photo of more than four pieces has its extent block before its data). Where debugfs put each block of each photo is read back (bmap), and the image is
then formatted anew (mkfs.ext4 -E nodiscard): the records are gone, the data stays. A photo is
intact when every one of its blocks still holds its bytes after that; it is back when an image
the report lists, starting at its first block, has its SHA-256. Printed, for BUILD (and
--before, the same way): the intact photos by their number of pieces, those that came back byte
for byte (whole or rebuilt), the rebuilt ones that are none of the photos (false joins), the
joins tried, and the time.
"""

import argparse
import hashlib
import os
import random
import re
import subprocess
import sys
import time

from run_bench import parse_size  # beside this script

BLOCK = 4096


def run(command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


def make_image(scratch, size, seed, copies, corpus):
    random.seed(seed)
    image = os.path.join(scratch, "ext4.img")
    files = os.path.join(scratch, "files")
    os.makedirs(files, exist_ok=True)
    if os.path.exists(image):
        os.remove(image)
    run(["truncate", "-s", str(size), image])
    run(["mkfs.ext4", "-q", "-F", "-E", "nodiscard", "-b", str(BLOCK), image])
    photos = sorted(f for f in os.listdir(corpus) if f.lower().endswith((".jpg", ".jpeg")))
    script = []
    for i in range(300):
        filler = os.path.join(files, f"f{i}")
        with open(filler, "wb") as f:
            f.write(random.randbytes(random.choice([1, 2, 3, 4, 6, 10]) * BLOCK))
        script.append(f"write {filler} f{i}")
    for i in range(0, 300, 2):
        script.append(f"rm f{i}")
    names = {}
    for r in range(copies):
        for p in photos:
            name = f"p{r}_{p}"
            script.append(f"write {os.path.join(corpus, p)} {name}")
            names[name] = os.path.join(corpus, p)
        for i in range(1 + r, 300, 4):
            script.append(f"rm f{i}")
    with open(os.path.join(scratch, "script"), "w") as f:
        f.write("\n".join(script) + "\n")
    run(["debugfs", "-w", "-f", os.path.join(scratch, "script"), image], capture_output=True)
    # Where each block of each photo lies.
    placed = {}
    for name, path in names.items():
        blocks = (os.path.getsize(path) + BLOCK - 1) // BLOCK
        with open(os.path.join(scratch, "bmap"), "w") as f:
            f.write("".join(f"bmap {name} {b}\n" for b in range(blocks)))
        out = run(["debugfs", "-f", os.path.join(scratch, "bmap"), image], capture_output=True,
                  text=True).stdout
        physical = [int(x) for x in re.findall(r"^(\d+)$", out, re.M)]
        if len(physical) == blocks and all(physical):
            placed[name] = physical
    run(["mkfs.ext4", "-q", "-F", "-E", "nodiscard", "-b", str(BLOCK), image])
    # The photos intact after the new format, and their pieces.
    intact = {}
    with open(image, "rb") as img:
        for name, physical in placed.items():
            data = open(names[name], "rb").read()
            ok = True
            for b, at in enumerate(physical):
                img.seek(at * BLOCK)
                want = data[b * BLOCK:(b + 1) * BLOCK]
                if img.read(len(want)) != want:
                    ok = False
                    break
            if ok:
                pieces = 1 + sum(1 for a, b in zip(physical, physical[1:]) if b != a + 1)
                intact[name] = (hashlib.sha256(data).hexdigest(), pieces, physical[0] * BLOCK)
    return image, intact


def measure(build, image, intact, scratch, jobs, label):
    out = os.path.join(scratch, "out-" + label)
    run(["rm", "-rf", out])
    start = time.monotonic()
    done = subprocess.run([os.path.join(build, "kavrel-recover"), "-j", str(jobs), "-o", out, image],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)
    seconds = time.monotonic() - start
    report = open(os.path.join(out, "report.xml")).read()
    found = set()
    false_joins = 0
    for obj in re.findall(r"<fileobject>(.*?)</fileobject>", report, re.S):
        digest = re.search(r"<hashdigest[^>]*>(.*?)</hashdigest>", obj).group(1)
        runs = obj.count("<byte_run ")
        first = re.search(r'img_offset="(\d+)"', obj)
        found.add((digest, int(first.group(1)) if first else -1))
        truths = {h for h, _, _ in intact.values()}
        if runs > 1 and "<kr:state>whole</kr:state>" in obj and digest not in truths:
            # A photo with bytes after its EOI comes back to its EOI: not a false join.
            false_joins += 1
    by_pieces = {}
    for name, (digest, pieces, at) in intact.items():
        back, of = by_pieces.get(pieces, (0, 0))
        by_pieces[pieces] = (back + ((digest, at) in found), of + 1)
    joins = re.search(r"(\d+) joins tried", done.stdout)
    figures = ", ".join(f"{p} piece{'s' if p > 1 else ''} {b}/{o}"
                        for p, (b, o) in sorted(by_pieces.items()))
    print(f"ext4 {label:7} photos back by pieces (back/intact): {figures}; "
          f"rebuilt that are none of the photos {false_joins}, "
          f"joins tried {joins.group(1) if joins else '?'}, {seconds:.1f} s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("scratch")
    parser.add_argument("--size", default="64M")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--copies", type=int, default=3)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--before")
    args = parser.parse_args()
    corpus = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "corpus")
    if not os.path.isdir(corpus):
        sys.exit("ext4_rebuild_bench.py: ../shared/corpus is not there: run it from a worktree "
                 "beside the shared folder")
    os.makedirs(args.scratch, exist_ok=True)
    image, intact = make_image(args.scratch, parse_size(args.size), args.seed, args.copies, corpus)
    if args.before:
        measure(args.before, image, intact, args.scratch, args.jobs, "before")
    measure(args.build, image, intact, args.scratch, args.jobs, "after")


if __name__ == "__main__":
    main()
