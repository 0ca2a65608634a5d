#!/usr/bin/env python3
"""Measures kavrel-recover's rebuilding of photos that ext4 and NTFS stored in pieces, the file
system's records gone, on images written as a home folder fills.

    fs_rebuild_bench.py BUILD SCRATCH [--fs ext4,ntfs] [--size 512M] [--seed 1] [--jobs 8]
                        [--remake]
                        [--modes no-rebuild,default,any-order]

Each image is written as a home folder fills: photos (distinct lossless crops of the fixtures and
../shared/corpus, made by make_cards.py's Photos, a quarter with restart markers) between other
files (random bytes as compressed files are, text, documents with runs of zeros), some files
removed and others rewritten as it goes, until it is 85 % full.

- ext4: mkfs.ext4 with 4 KiB blocks, written by debugfs (whose allocator takes the first free
  blocks, so a photo fills the gaps the removed files left, in many pieces); where each block of
  each photo lies is read back with debugfs' bmap; then formatted anew with mkfs.ext4
  -E nodiscard,lazy_itable_init=0: the inode tables and folders are gone, the data stays.
- NTFS: mkntfs with 4 KiB clusters, written through the ntfs-3g driver (root and FUSE needed);
  each photo's runs are read back with ntfsinfo; then every cluster of the old master file table
  and its mirror is zeroed and the volume quick-formatted (mkntfs -Q): no record of a file is
  left.

A photo is intact when every one of its blocks still holds its bytes afterwards; it is back when
an image the report lists, starting at its first block, has its SHA-256. kavrel-recover is run on
each image with --no-rebuild, as it is by default, and with --any-order, one after the other.
Printed for each: the intact photos by their number of pieces and how many came back byte for
byte, the images rebuilt from pieces that are none of the photos ever written (false joins), the
joins tried and the time; with BENCH_MISSED set in the environment, the photos in pieces that
did not come back, with their number of pieces and first offset. An image, and what is true of
it, is kept in SCRATCH and used again unless --remake is given.
"""

import argparse
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_cards as mc  # noqa: E402
from make_named_cards import ntfsinfo_runs  # noqa: E402
from run_bench import parse_size  # noqa: E402

BLOCK = 4096
FULL = 0.85
# How kavrel-recover is run on each image.
MODES = {"no-rebuild": ["--no-rebuild"], "default": [], "any-order": ["--any-order"]}


def run(command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


def filler(rng, blocks):
    """Another file of a home folder: compressed-like bytes, text, or a document with zeros."""
    size = blocks * BLOCK - rng.randrange(BLOCK)
    kind = rng.random()
    if kind < 0.5:
        return rng.randbytes(size)
    if kind < 0.8:
        words = [b"the", b"file", b"system", b"photo", b"home", b"folder", b"notes", b"2024",
                 b"meeting", b"draft", b"report", b"kernel", b"build", b"log:"]
        out = bytearray()
        while len(out) < size:
            out += b" ".join(rng.choice(words) for _ in range(rng.randint(4, 14))) + b"\n"
        return bytes(out[:size])
    out = bytearray()
    while len(out) < size:
        out += rng.randbytes(rng.randint(16, 300)) + bytes(rng.randint(64, 2048))
    return bytes(out[:size])


class Filling:
    """The home folder's history: which files to write, remove and rewrite, in order, the same
    for every file system. Calls write(name, bytes) and remove(name); knows the photos."""

    def __init__(self, rng, photos, capacity):
        self.rng = rng
        self.photos = photos
        self.capacity = capacity
        self.live = {}        # name -> size
        self.photo_of = {}    # name -> its bytes, for the photos live
        self.written = set()  # the digests of every photo ever written
        self.count = 0

    def fill(self, write, remove):
        used = 0
        while True:
            action = self.rng.random()
            if action < 0.12 and self.live:
                name = self.rng.choice(sorted(self.live))
                remove(name)
                used -= self.live.pop(name)
                self.photo_of.pop(name, None)
                continue
            self.count += 1
            if action < 0.55:
                data = self.photos.make()
                name = "IMG_%05d.JPG" % self.count
                self.written.add(hashlib.sha256(data).hexdigest())
            else:
                data = filler(self.rng, self.rng.choice([1, 1, 2, 3, 5, 8, 16, 40, 120]))
                name = "file%05d.%s" % (self.count, self.rng.choice(["dat", "txt", "doc"]))
            if used + len(data) + 64 * BLOCK > self.capacity * FULL:
                return
            if not write(name, data):
                return
            used += len(data)
            self.live[name] = len(data)
            if name.endswith(".JPG"):
                self.photo_of[name] = data
            # A file rewritten: removed and written again, longer or shorter.
            if action > 0.97 and not name.endswith(".JPG"):
                remove(name)
                used -= self.live.pop(name)
                data = filler(self.rng, self.rng.choice([1, 2, 4, 9]))
                if write(name, data):
                    used += len(data)
                    self.live[name] = len(data)


def ext4_image(scratch, size, rng, photos):
    image = os.path.join(scratch, "ext4.img")
    files = os.path.join(scratch, "ext4-files")
    shutil.rmtree(files, ignore_errors=True)
    os.makedirs(files)
    with open(image, "wb") as f:
        f.truncate(size)
    run(["mkfs.ext4", "-q", "-F", "-E", "nodiscard", "-b", str(BLOCK), image])
    script = []

    def write(name, data):
        path = os.path.join(files, name)
        with open(path, "wb") as f:
            f.write(data)
        script.append(f"write {path} {name}")
        return True

    def remove(name):
        script.append(f"rm {name}")

    filling = Filling(rng, photos, size)
    filling.fill(write, remove)
    with open(os.path.join(scratch, "script"), "w") as f:
        f.write("\n".join(script) + "\n")
    run(["debugfs", "-w", "-f", os.path.join(scratch, "script"), image], capture_output=True)
    # Where each block of each photo lies: one bmap a block, all in one session.
    names = sorted(filling.photo_of)
    lines = []
    for name in names:
        blocks = (len(filling.photo_of[name]) + BLOCK - 1) // BLOCK
        lines += [f"bmap {name} {b}" for b in range(blocks)]
    with open(os.path.join(scratch, "bmap"), "w") as f:
        f.write("\n".join(lines) + "\n")
    out = run(["debugfs", "-f", os.path.join(scratch, "bmap"), image], capture_output=True,
              text=True).stdout
    answers = [line for line in out.splitlines() if not line.startswith("debugfs")]
    numbers = [int(x) if x.strip().isdigit() else 0 for x in answers]
    placed = {}
    k = 0
    for name in names:
        blocks = (len(filling.photo_of[name]) + BLOCK - 1) // BLOCK
        physical = numbers[k:k + blocks]
        k += blocks
        if len(physical) == blocks and all(physical):
            placed[name] = [(b * BLOCK, BLOCK) for b in physical]
    shutil.rmtree(files)
    run(["mkfs.ext4", "-q", "-F", "-E", "nodiscard,lazy_itable_init=0", "-b", str(BLOCK), image])
    return image, filling, placed


def ntfs_runs(image, name):
    text = run(["ntfsinfo", "-F", "/" + name, "-v", image], capture_output=True,
               text=True).stdout
    return ntfsinfo_runs(text, BLOCK)


def ntfs_table_runs(image, inode):
    """The clusters of a system file's $DATA (the master file table, its mirror)."""
    text = run(["ntfsinfo", "-i", str(inode), "-v", image], capture_output=True,
               text=True).stdout
    return ntfsinfo_runs(text, BLOCK)


def ntfs_image(scratch, size, rng, photos):
    image = os.path.join(scratch, "ntfs.img")
    with open(image, "wb") as f:
        f.truncate(size)
    run(["mkntfs", "-q", "-F", "-f", "-c", str(BLOCK), image], stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    point = os.path.join(scratch, "mnt")
    os.makedirs(point, exist_ok=True)
    mount = subprocess.Popen(["ntfs-3g", "-o", "no_detach", image, point],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        if subprocess.run(["mountpoint", "-q", point]).returncode == 0:
            break
        if mount.poll() is not None:
            sys.exit("fs_rebuild_bench.py: ntfs-3g cannot mount the image (root and FUSE are "
                     "needed)")
        time.sleep(0.05)

    def write(name, data):
        if shutil.disk_usage(point).free < len(data) + 64 * BLOCK:
            return False
        with open(os.path.join(point, name), "wb") as f:
            f.write(data)
        return True

    def remove(name):
        os.remove(os.path.join(point, name))

    filling = Filling(rng, photos, size)
    try:
        filling.fill(write, remove)
    finally:
        run(["umount", point])
        mount.wait()
    placed = {}
    for name in sorted(filling.photo_of):
        left, cut = len(filling.photo_of[name]), []
        for at, length in ntfs_runs(image, name):
            if left <= 0:
                break
            cut.append((at, min(length, left)))
            left -= length
        placed[name] = cut
    # No record left: the old table and its mirror zeroed, then a new, empty volume.
    tables = ntfs_table_runs(image, 0) + ntfs_table_runs(image, 1)
    with open(image, "r+b") as f:
        for at, length in tables:
            f.seek(at)
            f.write(bytes(length))
    run(["mkntfs", "-Q", "-q", "-F", "-f", "-c", str(BLOCK), image], stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    return image, filling, placed


def pieces_of(runs):
    merged = []
    for at, length in runs:
        if merged and merged[-1][0] + merged[-1][1] == at:
            merged[-1] = (merged[-1][0], merged[-1][1] + length)
        else:
            merged.append((at, length))
    return merged


def make(kind, scratch, size, seed):
    rng = random.Random(seed)
    photos = mc.Photos(rng, scratch, 8 * 1024, 3 << 20)
    maker = {"ext4": ext4_image, "ntfs": ntfs_image}[kind]
    image, filling, placed = maker(scratch, size, rng, photos)
    intact = {}
    with open(image, "rb") as img:
        for name, runs in placed.items():
            data = filling.photo_of[name]
            got = b""
            for at, length in runs:
                img.seek(at)
                got += img.read(length)
            if got[:len(data)] == data:
                pieces = pieces_of(runs)
                intact[name] = (hashlib.sha256(data).hexdigest(), len(pieces), pieces[0][0],
                                pieces, mc.scan_data_start(data))
    return {"image": image, "intact": intact, "written": sorted(filling.written)}


def measure(build, kind, truth, scratch, jobs, label, options):
    out = os.path.join(scratch, f"out-{kind}-{label}")
    shutil.rmtree(out, ignore_errors=True)
    start = time.monotonic()
    done = subprocess.run([os.path.join(build, "kavrel-recover"), "-j", str(jobs), *options,
                           "-o", out, truth["image"]], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)
    seconds = time.monotonic() - start
    report = open(os.path.join(out, "report.xml")).read()
    found = set()
    false_joins = 0
    written = set(truth["written"])
    for obj in re.findall(r"<fileobject>(.*?)</fileobject>", report, re.S):
        digest = re.search(r"<hashdigest[^>]*>(.*?)</hashdigest>", obj).group(1)
        first = re.search(r'img_offset="(\d+)"', obj)
        found.add((digest, int(first.group(1)) if first else -1))
        if obj.count("<byte_run ") > 1 and "<kr:state>whole</kr:state>" in obj and \
                digest not in written:
            false_joins += 1
    by_pieces = {}
    missed = []
    for name, (digest, pieces, at, _, _) in sorted(truth["intact"].items()):
        group = pieces if pieces < 5 else 5
        back, of = by_pieces.get(group, (0, 0))
        here = (digest, at) in found
        by_pieces[group] = (back + here, of + 1)
        if not here and pieces > 1:
            missed.append(f"{name}:{pieces}@{at}")
    joins = re.search(r"(\d+) joins tried", done.stdout)
    figures = ", ".join(f"{p}{'+' if p == 5 else ''} {b}/{o}"
                        for p, (b, o) in sorted(by_pieces.items()))
    in_pieces = [v for k, v in by_pieces.items() if k > 1]
    back = sum(b for b, _ in in_pieces)
    of = sum(o for _, o in in_pieces)
    print(f"{kind} {label:10} back/intact by pieces: {figures}; in pieces {back}/{of}; "
          f"false {false_joins}; joins {joins.group(1) if joins else '?'}; {seconds:.2f} s",
          flush=True)
    if os.environ.get("BENCH_MISSED") and missed:
        print("  missed: " + " ".join(missed), flush=True)
    return seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("scratch")
    parser.add_argument("--fs", default="ext4,ntfs")
    parser.add_argument("--size", default="512M")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--remake", action="store_true")
    parser.add_argument("--modes", default=",".join(MODES))
    args = parser.parse_args()
    os.makedirs(args.scratch, exist_ok=True)
    size = parse_size(args.size)
    for kind in args.fs.split(","):
        saved = os.path.join(args.scratch, f"{kind}-{size}-{args.seed}.json")
        if args.remake or not os.path.exists(saved):
            truth = make(kind, args.scratch, size, args.seed)
            with open(saved, "w") as f:
                json.dump(truth, f)
        with open(saved) as f:
            truth = json.load(f)
        counts = {}
        for _, pieces, _, _, _ in truth["intact"].values():
            counts[pieces] = counts.get(pieces, 0) + 1
        print(f"{kind} {args.size}: {len(truth['intact'])} photos intact, by pieces "
              + ", ".join(f"{p}: {n}" for p, n in sorted(counts.items())), flush=True)
        seconds = {}
        for mode in args.modes.split(","):
            seconds[mode] = measure(args.build, kind, truth, args.scratch, args.jobs, mode,
                                    MODES[mode])
        if "no-rebuild" in seconds:
            print(f"{kind} time / --no-rebuild: " +
                  ", ".join(f"{mode} {s / seconds['no-rebuild']:.2f}"
                            for mode, s in seconds.items() if mode != "no-rebuild"), flush=True)


if __name__ == "__main__":
    main()
