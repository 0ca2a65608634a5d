#!/usr/bin/env python3
"""Measures kavrel-recover's rebuilding of photos stored in pieces, and what it costs.

    rebuild_bench.py BUILD SCRATCH [--cards fat32,exfat] [--disk 1G] [--damaged 0.2]
                     [--folder-size 512M] [--repeat 3] [--jobs 8] [--any-order]

Cards are made by bench/make_cards.py the way a camera leaves them (256 MiB: FAT16 with 32 KiB
clusters, FAT32 with 2 KiB clusters, exFAT with 128 KiB clusters; and 128 MiB of FAT16 with
4 KiB clusters formatted anew with another layout, its old clusters 2 KiB off the new ones),
and so is the disk image
with photos in two pieces, and the images with no file system of photos in pieces of 1 to 64
units out of order (`shuffled`) or woven three and four together (`woven`, `woven-sectors`),
each run without --any-order and with it (--any-order runs the other cards with it too); for each, the figures printed are: the photos intact on it by their number of pieces, those that
came back byte for byte (whole or rebuilt), the rebuilt ones that are none of the photos (false
joins), the joins decoded, and the time. On the disk-like input of bench/make_inputs.py, where
nothing is stored in pieces, kavrel-recover runs with and without --no-rebuild: the times, best
of --repeat runs, and their ratio; and again on a disk-like input where --damaged of the
photos are cut or spliced (cut photos are first pieces that have no rest), and on an image of
many files laid whole one after another on 4 KiB boundaries, as a file system leaves a folder:
the files of this source tree, the shared camera photos and those of /usr/share, sorted by
name, up to --folder-size. Nothing there is in pieces: the photos rebuilt are printed, and
should be none.
"""

import argparse
import os
import re
import subprocess
import sys
import time

from run_bench import parse_size  # beside this script

HERE = os.path.dirname(os.path.abspath(__file__))

# mtools writes FAT32 only with at least 65525 clusters, as FAT32 requires: a
# 256 MiB card with 32 KiB clusters is FAT16 here, and the FAT32 one has 2 KiB clusters.
CARDS = {
    "fat16": ["fat", "256M", "32K", "--fat", "16"],
    "fat32": ["fat", "256M", "2K", "--fat", "32"],
    "exfat": ["exfat", "256M", "128K"],
    # Made with mkfs.vfat, then quick-formatted with mformat onto clusters 2 KiB off the old
    # ones: the photos' pieces lie off the new file system's grid.
    "fat16-anew": ["fat", "128M", "4K", "--fat", "16", "--reformat"],
    # No file system: photos cut in pieces of 1 to 64 units laid out of order (shuffled), or
    # three and four woven together (A1 B1 C1 A2 B2 C2 ...), among text, zeros, random bytes,
    # other JPEGs and other files; run without --any-order and with it.
    "shuffled": ["shuffled", "0", "4K", "--groups", "24", "--largest", "1M"],
    "woven": ["woven", "0", "4K", "--groups", "8", "--largest", "1M"],
    "woven-sectors": ["woven", "0", "512", "--groups", "8", "--largest", "1M"],
}
# The kinds run both ways.
ANY_ORDER_KINDS = ("shuffled", "woven")


def run(command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


def timed(command):
    subprocess.run(["sync"], check=True)
    start = time.monotonic()
    done = subprocess.run(command, check=True, capture_output=True, text=True)
    return time.monotonic() - start, done.stdout


def read_truth(path):
    photos = {}
    with open(path) as f:
        for line in f:
            digest, size, pieces, intact, runs, name = line.split()
            photos[digest] = (int(pieces), intact == "1", name)
    return photos


def report_rows(path):
    with open(path) as f:
        report = f.read()
    for row in re.findall(r"<fileobject>(.*?)</fileobject>", report, re.S):
        digest = re.search(r'<hashdigest type="sha256">(\w+)', row).group(1)
        runs = len(re.findall(r"<byte_run ", row))
        yield digest, runs


def card_figures(binary, scratch, name, args, jobs, seed, options=()):
    card = os.path.join(scratch, name + ".img")
    truth_path = os.path.join(scratch, name + ".truth")
    out = os.path.join(scratch, name + ".out")
    if not os.path.exists(truth_path):
        kind = args[0]
        extra = args[1:] if kind != "pieces" else []
        run([sys.executable, os.path.join(HERE, "make_cards.py"), kind, card] +
            ([extra[0], extra[1], truth_path] + extra[2:] if kind != "pieces" else [truth_path]) +
            ["--seed", str(seed)])
    run(["rm", "-rf", out])
    seconds, summary = timed([binary, "-j", str(jobs)] + list(options) + ["-o", out, card])
    truth = read_truth(truth_path)
    found = {}
    rebuilt = false_joins = 0
    for digest, runs in report_rows(os.path.join(out, "report.xml")):
        found[digest] = True
        if runs > 1:
            rebuilt += 1
            if digest not in truth:
                false_joins += 1
    by_pieces = {}
    for digest, (pieces, intact, _) in truth.items():
        if not intact:
            continue
        intact_count, back = by_pieces.get(pieces, (0, 0))
        by_pieces[pieces] = (intact_count + 1, back + (digest in found))
    joins = re.search(r"(\d+) joins tried", summary).group(1)
    pieces = ", ".join("%d piece%s %d/%d" % (p, "" if p == 1 else "s", back, n)
                       for p, (n, back) in sorted(by_pieces.items()))
    in_four = sum(back for p, (n, back) in by_pieces.items() if p <= 4)
    label = name + ("".join(" " + o for o in options))
    print("%-8s photos back by pieces (back/intact): %s; back in up to four pieces: %d; "
          "rebuilt %d, false joins %d, joins tried %s, %.1f s" %
          (label, pieces, in_four, rebuilt, false_joins, joins, seconds), flush=True)
    total = sum(n for n, _ in by_pieces.values())
    back = sum(b for _, b in by_pieces.values())
    print("%-8s every photo whose pieces are all there: %d/%d back byte for byte" %
          (label, back, total), flush=True)


def folder_image(path, limit):
    """Lays out files whole, each from a 4 KiB boundary, as a file system stores a folder."""
    roots = [os.path.dirname(HERE), os.path.join(os.path.dirname(os.path.dirname(HERE)), "shared"),
             "/usr/share"]
    names = []
    for root in roots:
        for folder, dirs, files in os.walk(root):
            dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "build")
            for name in sorted(files):
                full = os.path.join(folder, name)
                if os.path.isfile(full) and not os.path.islink(full):
                    names.append(full)
    written = count = 0
    with open(path, "wb") as out:
        for name in names:
            try:
                with open(name, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if not data or written + len(data) > limit:
                continue
            out.write(data)
            written += len(data)
            pad = -written % 4096
            out.write(b"\0" * pad)
            written += pad
            count += 1
    return count


def disk_figures(binary, scratch, size, jobs, repeat, damaged=None, folder=False):
    if folder:
        disk = os.path.join(scratch, "folder-%s.img" % size)
        if not os.path.exists(disk):
            count = folder_image(disk, parse_size(size))
            print("folder %s: %d files laid whole" % (size, count), flush=True)
        size = "folder " + size
    elif damaged:
        disk = os.path.join(scratch, "disk-%s-damaged-%s.img" % (size, damaged))
        if not os.path.exists(disk):
            run([sys.executable, os.path.join(HERE, "make_inputs.py"), "disk", size, disk,
                 "--seed", "1", "--damaged", damaged])
        size = "%s damaged %s" % (size, damaged)
    else:
        disk = os.path.join(scratch, "disk-%s.img" % size)
        if not os.path.exists(disk):
            run([sys.executable, os.path.join(HERE, "make_inputs.py"), "disk", size, disk,
                 "--seed", "1"])
    run(["cat", disk], stdout=subprocess.DEVNULL)
    best = {}
    summaries = {}
    for _ in range(repeat):
        for label, extra in (("rebuilding", []), ("--no-rebuild", ["--no-rebuild"])):
            out = os.path.join(scratch, "disk.out")
            run(["rm", "-rf", out])
            seconds, summary = timed([binary, "-j", str(jobs)] + extra + ["-o", out, disk])
            best[label] = min(best.get(label, seconds), seconds)
            summaries[label] = summary.strip()
    for label in best:
        print("disk %s %-13s %.3f s  %s" % (size, label, best[label], summaries[label]))
    print("disk %s ratio rebuilding / --no-rebuild: %.2f" %
          (size, best["rebuilding"] / best["--no-rebuild"]), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("scratch")
    parser.add_argument("--cards", default="fat16,fat32,exfat,fat16-anew,pieces")
    parser.add_argument("--disk", default="1G")
    parser.add_argument("--damaged", default="0.2")
    parser.add_argument("--folder-size", default="512M")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--any-order", action="store_true",
                        help="run kavrel-recover with --any-order on every card")
    args = parser.parse_args()
    binary = os.path.join(args.build, "kavrel-recover")
    os.makedirs(args.scratch, exist_ok=True)
    for name in filter(None, args.cards.split(",")):
        card = CARDS.get(name, ["pieces"])
        if card[0] in ANY_ORDER_KINDS:
            card_figures(binary, args.scratch, name, card, args.jobs, args.seed)
            card_figures(binary, args.scratch, name, card, args.jobs, args.seed, ["--any-order"])
        else:
            card_figures(binary, args.scratch, name, card, args.jobs, args.seed,
                         ["--any-order"] if args.any_order else [])
    if args.disk:
        disk_figures(binary, args.scratch, args.disk, args.jobs, args.repeat)
        if args.damaged:
            disk_figures(binary, args.scratch, args.disk, args.jobs, args.repeat, args.damaged)
    if args.folder_size:
        disk_figures(binary, args.scratch, args.folder_size, args.jobs, args.repeat, folder=True)


if __name__ == "__main__":
    main()
