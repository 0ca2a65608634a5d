#!/usr/bin/env python3
"""What the gallery page and its thumbnails cost a run of kavrel-recover on a camera card.

    gallery_bench.py BUILD SCRATCH [--card fat16] [--repeat 5] [--jobs 4] [--seed 1]

The card is made by bench/make_cards.py the way a camera leaves it (fat16: 256 MiB, FAT16 with
32 KiB clusters; fat32: 2 KiB clusters; exfat: 128 KiB clusters) and read once so that it is
in the page cache. kavrel-recover then runs over it into a new folder, in turn with and without
--no-gallery, REPEAT times each, the file system synced before each run; and the same again with
--no-rebuild, where checking the images is nearly all the work. Prints, for each, the best wall
time and the least user CPU time of the runs with and without the gallery and their ratios, and
the bytes of the thumbnails against those of the photos in whole/ and rebuilt/.
"""

import argparse
import os
import resource
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

CARDS = {
    "fat16": ["fat", "256M", "32K", "--fat", "16"],
    "fat32": ["fat", "256M", "2K", "--fat", "32"],
    "exfat": ["exfat", "256M", "128K"],
}


def timed(argv):
    """Runs argv; returns (wall seconds, user CPU seconds of it)."""
    os.sync()
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_utime
    start = time.perf_counter()
    with open(os.devnull, "rb") as null:
        subprocess.run(argv, stdin=null, stdout=subprocess.DEVNULL, check=True)
    wall = time.perf_counter() - start
    return wall, resource.getrusage(resource.RUSAGE_CHILDREN).ru_utime - before


def folder_bytes(folder, parts):
    size = 0
    for root, _, files in os.walk(folder):
        if any(part in root.split(os.sep) for part in parts):
            size += sum(os.path.getsize(os.path.join(root, name)) for name in files)
    return size


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("scratch")
    parser.add_argument("--card", default="fat16", choices=sorted(CARDS))
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    binary = os.path.join(args.build, "kavrel-recover")
    os.makedirs(args.scratch, exist_ok=True)
    card = os.path.join(args.scratch, "card.img")
    kind, *rest = CARDS[args.card]
    subprocess.run([sys.executable, os.path.join(HERE, "make_cards.py"), kind, card, *rest[:2],
                    os.path.join(args.scratch, "manifest.txt"), *rest[2:], "--seed",
                    str(args.seed)], check=True, stdout=subprocess.DEVNULL)
    with open(card, "rb") as data:
        while data.read(1 << 24):
            pass
    out = os.path.join(args.scratch, "out")
    print(f"{args.card} card of {os.path.getsize(card) >> 20} MiB, --jobs {args.jobs}, "
          f"best of {args.repeat}")
    for extra in ([], ["--no-rebuild"]):
        best = {True: [1e30, 1e30], False: [1e30, 1e30]}
        for _ in range(args.repeat):
            for gallery in (False, True):
                shutil.rmtree(out, ignore_errors=True)
                argv = [binary, "-j", str(args.jobs), *extra, "-o", out, card]
                if not gallery:
                    argv.insert(1, "--no-gallery")
                wall, user = timed(argv)
                best[gallery] = [min(best[gallery][0], wall), min(best[gallery][1], user)]
        photos = folder_bytes(out, ["whole", "rebuilt"])
        thumbnails = folder_bytes(out, [".thumbs"])
        page = os.path.getsize(os.path.join(out, "index.html"))
        name = " ".join(extra) or "default options"
        print(f"{name:16} without the gallery {best[False][0]:6.2f} s ({best[False][1]:6.2f} s "
              f"user), with it {best[True][0]:6.2f} s ({best[True][1]:6.2f} s user): "
              f"{100 * (best[True][0] / best[False][0] - 1):+.1f} % wall, "
              f"{100 * (best[True][1] / best[False][1] - 1):+.1f} % user; thumbnails "
              f"{thumbnails} bytes, {100 * thumbnails / max(photos, 1):.2f} % of the photos' "
              f"{photos}; page {page} bytes")
    shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
