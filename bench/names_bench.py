#!/usr/bin/env python3
"""Measures how many recovered photos get back their original name and date.

    names_bench.py BUILD SCRATCH [--cards fat32,exfat,ntfs,ext4] [--size 256M] [--seed 1]
                   [--rounds 1] [--other BUILD]

Cards are made by bench/make_named_cards.py as a camera and its user leave them (filled, a third
deleted, filled again, quick-formatted: FAT32 with 2 KiB clusters, exFAT with 128 KiB ones,
NTFS with 4 KiB ones, written through ntfs-3g: root and FUSE needed; ext4 with 4 KiB blocks,
written through the kernel's driver, not formatted: root needed).
kavrel-recover runs on each; from its report, for each card: the photos intact on it whose
directory entry survives and came back byte for byte, how many of them came back under their
original file name with their original time (as the report's mtime and the file's own), how many photos came back under a
name that is another photo's (must be none), and of all photos that came back whole, how many
carry their Exif date in their name or time. Also, of the photos in more than one piece whose
record survives and whose pieces are intact, how many came back byte for byte, and how many of
those out of order; and the run's time against a run with --no-rebuild (target: at most twice).
"""

import argparse
import calendar
import os
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
DFXML = "{http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML}"
OWN = "{urn:kavrel-recover:report:1}"
CARDS = {
    "fat32": ["fat", "2K"],
    "exfat": ["exfat", "128K"],
    "ntfs": ["ntfs", "4K"],
    "ext4": ["ext4", "4K"],
}


def parse_time(text):
    text = text.rstrip("Z").split(".")[0]
    return calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%S"))


def near(recorded, clock):
    """FAT keeps times to two seconds."""
    return recorded is not None and 0 <= clock - recorded < 2


def read_manifest(path):
    photos = []
    with open(path) as f:
        for line in f:
            digest, size, intact, recorded, clock, name = line.rstrip("\n").split(" ", 5)
            photos.append(dict(digest=digest, intact=intact == "1", recorded=recorded == "1",
                               clock=int(clock), path=name, pieces=1, disorder=False))
    runs = path + ".runs"
    if os.path.exists(runs):
        by_path = {p["path"]: p for p in photos}
        with open(runs) as f:
            for line in f:
                name, offsets = line.rstrip("\n").split("\t")
                starts = [int(x) for x in offsets.split()]
                by_path[name]["pieces"] = len(starts)
                by_path[name]["disorder"] = starts != sorted(starts)
    return photos


def read_report(path):
    outputs = []
    for item in ET.parse(path).getroot().iter(DFXML + "fileobject"):
        names = item.findall(DFXML + "filename")
        digest = item.find(DFXML + "hashdigest").text
        mtime = item.find(DFXML + "mtime")
        outputs.append(dict(
            filename=names[0].text, original=names[1].text if len(names) > 1 else None,
            digest=digest, mtime=parse_time(mtime.text) if mtime is not None else None,
            state=item.find(OWN + "state").text))
    return outputs


def timed_run(build, options, out, image):
    """Seconds one run of kavrel-recover on `image` into a new folder `out` takes."""
    subprocess.run(["rm", "-rf", out], check=True)
    start = time.monotonic()
    subprocess.run([os.path.join(build, "kavrel-recover")] + options + ["-o", out, image],
                   check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                   env=dict(os.environ, TZ="UTC"))
    return time.monotonic() - start


def measure(build, scratch, card, size, seed, rounds, other):
    kind, cluster = CARDS[card]
    image = os.path.join(scratch, card + ".img")
    manifest = os.path.join(scratch, card + ".txt")
    out = os.path.join(scratch, card + "-out")
    subprocess.run(["python3", os.path.join(HERE, "make_named_cards.py"), kind, image, size,
                    cluster, manifest, "--seed", str(seed)], check=True)
    # Runs with and without rebuilding, interleaved, `rounds` of each: the best of each counts,
    # the machine being shared.
    plain = out + "-plain"
    seconds = plain_seconds = other_seconds = float("inf")
    for _ in range(rounds):
        if other:
            other_seconds = min(other_seconds, timed_run(other, [], out + "-other", image))
        seconds = min(seconds, timed_run(build, [], out, image))
        plain_seconds = min(plain_seconds, timed_run(build, ["--no-rebuild"], plain, image))
    photos = read_manifest(manifest)
    outputs = read_report(os.path.join(out, "report.xml"))
    by_digest = {}
    for output in outputs:
        by_digest.setdefault(output["digest"], output)
    by_leaf = {}
    for photo in photos:
        by_leaf.setdefault(photo["path"].rsplit("/", 1)[-1].lower(), []).append(photo)
    # The photos intact on the card whose directory entry survives and that came back byte for
    # byte: those the records can name.
    survive = [p for p in photos if p["intact"] and p["recorded"]]
    back = [p for p in survive if p["digest"] in by_digest]
    named = 0
    for photo in back:
        output = by_digest[photo["digest"]]
        if output["original"] is None:
            continue
        leaf = photo["path"].rsplit("/", 1)[-1]
        file_time = os.stat(os.path.join(out, output["filename"])).st_mtime
        if (output["original"].rsplit("/", 1)[-1] == leaf and near(output["mtime"], photo["clock"])
                and near(int(file_time), photo["clock"])):
            named += 1
    # A name that is another photo's: an output named after a photo of the card whose bytes it
    # does not hold.
    wrong = 0
    for output in outputs:
        if output["original"] is None:
            continue
        leaf = output["original"].rsplit("/", 1)[-1].lower()
        owners = by_leaf.get(leaf, [])
        if owners and all(p["digest"] != output["digest"] for p in owners):
            wrong += 1
    whole = [o for o in outputs if o["state"] == "whole" and o["digest"] in
             {p["digest"] for p in photos}]
    clocks = {p["digest"]: p["clock"] for p in photos}
    dated = sum(1 for o in whole if near(o["mtime"], clocks[o["digest"]]))
    share = 100.0 * named / len(back) if back else 100.0
    pieces = [p for p in survive if p["pieces"] > 1]
    pieces_back = [p for p in pieces if p["digest"] in by_digest]
    disorder = sum(1 for p in pieces if p["disorder"])
    disorder_back = sum(1 for p in pieces_back if p["disorder"])
    ratio = seconds / plain_seconds if plain_seconds > 0 else 0.0
    print("%-6s %5d photos, %5d intact with their record, %5d of them back: %5d named and dated "
          "(%.1f %%), %d named as another; %d of %d whole photos with their date; %.2f s"
          % (card, len(photos), len(survive), len(back), named, share, wrong, dated, len(whole),
             seconds))
    print("%-6s in pieces with their record: %d back byte for byte of %d (%d of %d out of order); "
          "%.2f s against %.2f s with --no-rebuild (%.2fx)"
          % (card, len(pieces_back), len(pieces), disorder_back, disorder, seconds, plain_seconds,
             ratio))
    if other:
        print("%-6s the other build: %.2f s (%.2fx --no-rebuild)"
              % (card, other_seconds, other_seconds / plain_seconds if plain_seconds > 0 else 0.0))
    return share, wrong


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("scratch")
    parser.add_argument("--cards", default="fat32,exfat,ntfs,ext4")
    parser.add_argument("--size", default="256M")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--rounds", type=int, default=1,
                        help="runs with and without rebuilding, interleaved; the best counts")
    parser.add_argument("--other", metavar="BUILD",
                        help="another build, timed in the same rounds on the same cards")
    args = parser.parse_args()
    os.makedirs(args.scratch, exist_ok=True)
    failed = False
    for card in args.cards.split(","):
        share, wrong = measure(args.build, args.scratch, card, args.size, args.seed,
                              max(1, args.rounds), args.other)
        failed = failed or share < 95.0 or wrong != 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
