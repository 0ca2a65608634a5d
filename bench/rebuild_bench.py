#!/usr/bin/env python3
"""Measures kavrel-recover's rebuilding of photos stored in pieces, and what it costs.

    rebuild_bench.py BUILD SCRATCH [--cards fat32,exfat] [--disk 1G] [--damaged 0.2]
                     [--folder-size 512M] [--repeat 3] [--jobs 8] [--seed N]
                     [--no-peers] [--peer-timeout SECONDS] [--any-order]

Cards are made by bench/make_cards.py the way a camera leaves them (256 MiB: FAT16 with 32 KiB
clusters, FAT32 with 2 KiB clusters, exFAT with 128 KiB clusters; and 128 MiB of FAT16 with
4 KiB clusters formatted anew with another layout, its old clusters 2 KiB off the new ones),
and so is the disk image
with photos in two pieces, and the images with no file system of photos in pieces of 1 to 64
units out of order (`shuffled`) or woven three and four together (`woven`, `woven-sectors`,
and `woven-rst`, every photo of it with restart markers every 1, 2 or 4 rows of MCUs, or
`woven-rst-mcus`, every 8, 16 or 32 MCUs),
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

On each card and image, PhotoRec and foremost run too, one after the other, as a user would
run them for photos (PhotoRec with /cmd: JPEG only, the whole card, paranoid with its brute
force; foremost -t jpg), each skipped with a message where it is not installed
(scripts/install-bench-deps.sh installs both): the photos intact on the card that each brings
back byte for byte, by their number of pieces, the files it writes that are none of the photos
(partial or false), its time, and each photo it brings back that kavrel-recover does not, with
its runs and what makes them hard. `challenge` is an image of about 35 MB like a forensic
carving challenge's (make_cards.py challenge).
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time

import make_cards  # beside this script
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
    # About 35 MB of files on 512-byte sectors, seven photos in two pieces among them, like a
    # forensic carving challenge's image.
    "challenge": ["challenge"],
    # No file system: photos cut in pieces of 1 to 64 units laid out of order (shuffled), or
    # three and four woven together (A1 B1 C1 A2 B2 C2 ...), among text, zeros, random bytes,
    # other JPEGs and other files; run without --any-order and with it.
    "shuffled": ["shuffled", "0", "4K", "--groups", "24", "--largest", "1M"],
    "woven": ["woven", "0", "4K", "--groups", "8", "--largest", "1M"],
    "woven-sectors": ["woven", "0", "512", "--groups", "8", "--largest", "1M"],
    # Woven as `woven` is, every photo with restart markers (every 1, 2 or 4 rows of MCUs).
    "woven-rst": ["woven", "0", "4K", "--groups", "8", "--largest", "1M", "--restart-share", "1"],
    # And with restart markers every 8, 16 or 32 MCUs: most units hold one.
    "woven-rst-mcus": ["woven", "0", "4K", "--groups", "8", "--largest", "1M",
                       "--restart-share", "1", "--restart-in-mcus"],
}
# The kinds run both ways.
ANY_ORDER_KINDS = ("shuffled", "woven")

# What a user recovering photos asks PhotoRec for: JPEG only, from the whole card (a quick
# format leaves the whole file system free anyway), paranoid checking with its brute force,
# the option that rebuilds photos stored in pieces; corrupted files not kept.
PHOTOREC_OPTIONS = "options,paranoid_bf,fileopt,everything,disable,jpg,enable,wholespace,search"


def run(command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


def timed(command, **kwargs):
    subprocess.run(["sync"], check=True)
    start = time.monotonic()
    done = subprocess.run(command, check=True, capture_output=True, text=True, **kwargs)
    return time.monotonic() - start, done.stdout


def read_truth(path):
    photos = {}
    with open(path) as f:
        for line in f:
            digest, size, pieces, intact, runs, name = line.split()
            photos[digest] = (int(pieces), intact == "1", name, runs)
    return photos


def digests_under(folder, keep=lambda name: True):
    """The SHA-256 of every file under folder whose name keep accepts."""
    digests = []
    for root, _, files in os.walk(folder):
        for name in sorted(files):
            if keep(name):
                with open(os.path.join(root, name), "rb") as f:
                    digests.append(hashlib.sha256(f.read()).hexdigest())
    return digests


def peer_runs(card, out, timeout):
    """(name, command, cwd, folder of its photos, which of its files are photos) of each peer
    installed. PhotoRec writes f*.jpg for the photos it carves and t*.jpg for thumbnails found
    in them, left out as kavrel-recover's nested images are; foremost writes jpg/*.jpg."""
    runs = []
    card, out = os.path.abspath(card), os.path.abspath(out)
    if shutil.which("photorec"):
        folder = os.path.join(out, "photorec")
        runs.append(("PhotoRec", ["timeout", str(timeout), "photorec", "/log", "/d",
                                  os.path.join(folder, "recup"), "/cmd", card, PHOTOREC_OPTIONS],
                     folder, folder, lambda name: name.startswith("f") and name.endswith(".jpg")))
    else:
        print("PhotoRec is not installed (photorec, Debian package testdisk: "
              "scripts/install-bench-deps.sh): its figures are left out", flush=True)
    if shutil.which("foremost"):
        folder = os.path.join(out, "foremost")
        runs.append(("foremost", ["timeout", str(timeout), "foremost", "-t", "jpg", "-i", card,
                                  "-o", folder], out, os.path.join(folder, "jpg"),
                     lambda name: name.endswith(".jpg")))
    else:
        print("foremost is not installed (scripts/install-bench-deps.sh): its figures are left "
              "out", flush=True)
    return runs


def photorec_passes(folder, truth):
    """What PhotoRec's log says of its first pass, before the brute force: the intact photos
    among the files it had written, and the time it had taken."""
    try:
        with open(os.path.join(folder, "photorec.log")) as f:
            log = f.read()
    except OSError:
        return ""
    first = re.search(r"Pass 1 \((.*?)Elapsed time (\d+)h(\d+)m(\d+)s\s*Pass 1 \+\d+ files", log,
                      re.S)
    if not first:
        return ""
    written, h, m, sec = first.groups()
    back = 0
    for path in re.findall(r"^(\S+\.jpg)\t", written, re.M):
        if os.path.basename(path).startswith("f") and os.path.exists(path):
            with open(path, "rb") as f:
                photo = truth.get(hashlib.sha256(f.read()).hexdigest())
            back += photo is not None and photo[1]
    return " (before its brute force: %d intact photos back, after %d s)" % (
        back, int(h) * 3600 + int(m) * 60 + int(sec))


def intact_back(truth, found):
    """By number of pieces: (intact, back) of the photos intact on the card."""
    by_pieces = {}
    for digest, (pieces, intact, _, _) in truth.items():
        if intact:
            count, back = by_pieces.get(pieces, (0, 0))
            by_pieces[pieces] = (count + 1, back + (digest in found))
    return by_pieces


def describe(photo, data_start):
    """A photo's runs, and what makes them hard: a first piece that ends in the headers, a
    short last piece."""
    pieces, _, name, runs = photo
    lengths = [int(r.split(":")[1]) for r in runs.split(",")]
    notes = []
    if lengths[0] <= data_start:
        notes.append("first piece ends in the headers (%d bytes of %d)" % (lengths[0], data_start))
    if pieces > 1 and lengths[-1] < 2048:
        notes.append("last piece %d bytes" % lengths[-1])
    return "%s %d piece%s %s%s" % (name, pieces, "" if pieces == 1 else "s", runs,
                                   "; " + ", ".join(notes) if notes else "")


def report_rows(path):
    with open(path) as f:
        report = f.read()
    for row in re.findall(r"<fileobject>(.*?)</fileobject>", report, re.S):
        digest = re.search(r'<hashdigest type="sha256">(\w+)', row).group(1)
        runs = len(re.findall(r"<byte_run ", row))
        yield digest, runs


def card_figures(binary, scratch, name, args, jobs, seed, peers, timeout, options=()):
    card = os.path.join(scratch, name + ".img")
    truth_path = os.path.join(scratch, name + ".truth")
    out = os.path.join(scratch, name + ".out")
    kind = args[0]
    laid_out = kind in ("pieces", "challenge")
    if not os.path.exists(truth_path):
        extra = args[1:]
        run([sys.executable, os.path.join(HERE, "make_cards.py"), kind, card] +
            ([extra[0], extra[1], truth_path] + extra[2:] if not laid_out else [truth_path]) +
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
    by_pieces = intact_back(truth, found)
    joins = re.search(r"(\d+) joins tried", summary).group(1)
    pieces = ", ".join("%d piece%s %d/%d" % (p, "" if p == 1 else "s", back, n)
                       for p, (n, back) in sorted(by_pieces.items()))
    in_four = sum(back for p, (n, back) in by_pieces.items() if p <= 4)
    in_four_intact = sum(n for p, (n, back) in by_pieces.items() if p <= 4)
    label = name + ("".join(" " + o for o in options))
    print("%-10s kavrel-recover: photos back by pieces (back/intact): %s; back in up to four "
          "pieces: %d of %d; rebuilt %d, false joins %d, joins tried %s, %.1f s" %
          (label, pieces, in_four, in_four_intact, rebuilt, false_joins, joins, seconds),
          flush=True)
    total = sum(n for n, _ in by_pieces.values())
    back = sum(b for _, b in by_pieces.values())
    print("%-10s every photo whose pieces are all there: %d/%d back byte for byte" %
          (label, back, total), flush=True)
    restarts = with_restarts(card, truth)
    print("%-10s of those in more than one piece, with restart markers: %d/%d back; without: "
          "%d/%d" % (label, sum(1 for d in restarts if d in found), len(restarts),
                     sum(1 for d, t in truth.items() if t[1] and t[0] > 1 and d not in restarts
                         and d in found),
                     sum(1 for d, t in truth.items() if t[1] and t[0] > 1 and d not in restarts)),
          flush=True)
    for peer, command, cwd, folder, is_photo in peer_runs(card, out, timeout) if peers else []:
        os.makedirs(cwd, exist_ok=True)
        subprocess.run(["sync"], check=True)
        start = time.monotonic()
        done = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        peer_seconds = time.monotonic() - start
        if done.returncode not in (0, 124):
            raise SystemExit("rebuild_bench.py: %s failed on %s: %s" %
                             (peer, card, done.stderr.decode(errors="replace").strip()))
        stopped = " (stopped after --peer-timeout)" if done.returncode == 124 else ""
        digests = digests_under(folder, is_photo)
        theirs = set(digests)
        peer_pieces = intact_back(truth, theirs)
        back = ", ".join("%d piece%s %d/%d" % (p, "" if p == 1 else "s", b, n)
                         for p, (n, b) in sorted(peer_pieces.items()))
        peer_four = sum(b for p, (n, b) in peer_pieces.items() if p <= 4)
        unmatched = sum(1 for d in digests if d not in truth)
        print("%-10s %s: photos back by pieces: %s; back in up to four pieces: %d of %d; "
              "%d files written, %d of them none of the photos (partial or false); %.1f s%s%s" %
              (name, peer, back, peer_four, in_four_intact, len(digests), unmatched,
               peer_seconds, stopped, photorec_passes(cwd, truth) if peer == "PhotoRec" else ""),
              flush=True)
        ours_only = sum(1 for d in set(found) - theirs if d in truth and truth[d][1])
        print("%-10s   intact photos kavrel-recover brings back and %s does not: %d" %
              (name, peer, ours_only), flush=True)
        # The photos the peer brings back and kavrel-recover does not: what the rebuilder
        # misses.
        with open(card, "rb") as f:
            image = f.read()
        for digest in sorted(theirs - set(found), key=lambda d: truth.get(d, (0, 0, ""))[2]):
            if digest in truth and truth[digest][1]:
                runs = [tuple(map(int, r.split(":"))) for r in truth[digest][3].split(",")]
                photo = b"".join(image[at:at + length] for at, length in runs)
                print("%-10s   %s only: %s" % (name, peer, describe(
                    truth[digest], make_cards.scan_data_start(photo))), flush=True)


def with_restarts(card, truth):
    """The photos intact on the card, in more than one piece, whose headers give a restart
    interval (a DRI segment before the scan)."""
    found = set()
    with open(card, "rb") as f:
        for digest, (pieces, intact, _, runs) in truth.items():
            if not intact or pieces < 2:
                continue
            at, length = map(int, runs.split(",")[0].split(":"))
            f.seek(at)
            first = f.read(length)
            at = 2
            while at + 4 <= len(first) and first[at] == 0xFF and first[at + 1] != 0xDA:
                if first[at + 1] == 0xDD:
                    found.add(digest)
                    break
                at += 2 + int.from_bytes(first[at + 2:at + 4], "big")
    return found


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
    parser.add_argument("--no-peers", action="store_true",
                        help="run neither PhotoRec nor foremost on the cards")
    parser.add_argument("--peer-timeout", type=int, default=3600,
                        help="seconds a peer may take on one card before it is stopped")
    parser.add_argument("--any-order", action="store_true",
                        help="run kavrel-recover with --any-order on every card")
    args = parser.parse_args()
    binary = os.path.join(args.build, "kavrel-recover")
    os.makedirs(args.scratch, exist_ok=True)
    for name in filter(None, args.cards.split(",")):
        card = CARDS.get(name, ["pieces"])
        peers = not args.no_peers
        if card[0] in ANY_ORDER_KINDS:
            card_figures(binary, args.scratch, name, card, args.jobs, args.seed, peers,
                         args.peer_timeout)
            card_figures(binary, args.scratch, name, card, args.jobs, args.seed, False,
                         args.peer_timeout, ["--any-order"])
        else:
            card_figures(binary, args.scratch, name, card, args.jobs, args.seed, peers,
                         args.peer_timeout, ["--any-order"] if args.any_order else [])
    if args.disk:
        disk_figures(binary, args.scratch, args.disk, args.jobs, args.repeat)
        if args.damaged:
            disk_figures(binary, args.scratch, args.disk, args.jobs, args.repeat, args.damaged)
    if args.folder_size:
        disk_figures(binary, args.scratch, args.folder_size, args.jobs, args.repeat, folder=True)


if __name__ == "__main__":
    main()
