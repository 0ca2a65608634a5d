#!/usr/bin/env python3
"""Makes memory-card images as a camera and its user leave them, for kavrel-recover's naming of
photos by what the file system remembers, and writes the truth about every photo.

    make_named_cards.py fat|exfat|ntfs|ext4 CARD SIZE CLUSTER MANIFEST [--seed N] [--largest SIZE]

The camera writes DCIM/100CANON/IMG_NNNN.JPG, each photo with an Exif block (DateTimeOriginal,
Make, Model) and its file time the same; the user adds a folder "Trip to Rome" of photos with
long names. A third of the photos are deleted, more are written until the card is nearly full,
and it is quick-formatted: a new, empty file system, the photos' bytes and the sub-folders left
where they were. FAT cards are written with mtools (TZ=UTC, file times kept), exFAT cards made
with mkfs.exfat and written here as a driver does (make_cards.py's writer, with sub-folders,
long names and times); fsck.exfat checks them before the format. NTFS cards are made with
mkntfs and written through the ntfs-3g driver (root and FUSE needed), each file's pieces read
back with ntfsinfo, and quick-formatted with mkntfs -Q: the records past the new, small table
survive, and a photo's record counts as there when its table slot still holds its name.
ext4 cards are written through the kernel's driver on a loop device (root needed), pieces read
with filefrag, and not formatted: the live photos' records count as there, the deleted ones'
(which only the journal may keep) not.

Each manifest line: the photo's SHA-256, its size, whether its bytes are intact on the card,
whether its directory entry is still there (live or deleted), its time (seconds since 1970,
UTC) and its path. MANIFEST.runs gives each photo's path, a tab, and where its pieces start.
"""

import argparse
import hashlib
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_cards as mc  # noqa: E402

CAMERA = "DCIM/100CANON"
USER = "Trip to Rome"
START = 1718114602  # 2024-06-11 14:03:22 UTC


def exif_segment(seconds, make, model):
    """An APP1 segment with Make, Model and DateTimeOriginal, little-endian TIFF."""
    date = subprocess.run(["date", "-u", "-d", "@%d" % seconds, "+%Y:%m:%d %H:%M:%S"],
                          capture_output=True, text=True, check=True).stdout.strip()
    make_b, model_b, date_b = make.encode() + b"\0", model.encode() + b"\0", date.encode() + b"\0"
    ifd0 = 8
    after0 = ifd0 + 2 + 3 * 12 + 4
    exif_ifd = after0 + len(make_b) + len(model_b)
    date_at = exif_ifd + 2 + 12 + 4
    tiff = b"II*\0" + struct.pack("<I", ifd0)
    tiff += struct.pack("<H", 3)
    tiff += struct.pack("<HHII", 0x010F, 2, len(make_b), after0)
    tiff += struct.pack("<HHII", 0x0110, 2, len(model_b), after0 + len(make_b))
    tiff += struct.pack("<HHII", 0x8769, 4, 1, exif_ifd)
    tiff += struct.pack("<I", 0) + make_b + model_b
    tiff += struct.pack("<H", 1) + struct.pack("<HHII", 0x9003, 2, len(date_b), date_at)
    tiff += struct.pack("<I", 0) + date_b
    body = b"Exif\0\0" + tiff
    return b"\xFF\xE1" + struct.pack(">H", len(body) + 2) + body


def with_exif(photo, segment):
    """The photo with its own Exif blocks left out and `segment` after its SOI."""
    at, kept = 2, []
    while at + 4 <= len(photo) and photo[at] == 0xFF and photo[at + 1] != 0xDA:
        length = struct.unpack(">H", photo[at + 2:at + 4])[0]
        segment_bytes = photo[at:at + 2 + length]
        if not (photo[at + 1] == 0xE1 and segment_bytes[4:10] == b"Exif\0\0"):
            kept.append(segment_bytes)
        at += 2 + length
    return photo[:2] + segment + b"".join(kept) + photo[at:]


class Shooter:
    """The photos as the camera and the user make them, each with its time."""

    def __init__(self, rng, photos):
        self.rng, self.photos = rng, photos
        self.camera, self.user, self.clock = 0, 0, START

    def next(self):
        self.clock += self.rng.randint(3, 400)
        if self.rng.random() < 0.2:
            self.user += 1
            path = "%s/%s %02d.jpg" % (USER, self.rng.choice(["Colosseum at dusk", "Trevi",
                                                              "Pantheon, inside"]), self.user)
            segment = exif_segment(self.clock, "Apple", "iPhone 12")
        else:
            self.camera += 1
            path = "%s/IMG_%04d.JPG" % (CAMERA, self.camera)
            segment = exif_segment(self.clock, "Canon", "Canon EOS 80D")
        return path, with_exif(self.photos.make(), segment), self.clock


# FAT, through mtools, read back here.

def mtools(*args, image, check=True):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", TZ="UTC")
    done = subprocess.run([args[0], "-i", image] + list(args[1:]), check=check, env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return done.returncode == 0


def fat_entries(volume, first):
    """(short name, attributes, first cluster, size, deleted) of a folder's entries."""
    if first == 0:
        data = volume.data[volume.root:volume.heap]
    else:
        data = b"".join(volume.data[volume.offset(c):volume.offset(c) + volume.cluster]
                        for c in volume.chain(first))
    found = []
    for at in range(0, len(data), 32):
        e = data[at:at + 32]
        if e[0] == 0:
            break
        if e[11] == 0x0F or e[11] & 0x08:
            continue
        cluster = struct.unpack("<H", e[20:22])[0] << 16 | struct.unpack("<H", e[26:28])[0]
        found.append((bytes(e[:11]), e[11], cluster, struct.unpack("<I", e[28:32])[0],
                      e[0] == 0xE5))
    return found


def fat_files(image):
    """(first cluster, size, runs, deleted) of every file in the card's folders."""
    volume = mc.Fat(image)
    files, folders, seen = [], [volume.root_cluster or 0], set()
    while folders:
        folder = folders.pop()
        if folder in seen:
            continue
        seen.add(folder)
        for name, attributes, cluster, size, deleted in fat_entries(volume, folder):
            if name.startswith(b"."):
                continue
            if attributes & 0x10:
                if not deleted:
                    folders.append(cluster)
            elif deleted:
                files.append((cluster, size, None, True))
            elif cluster >= 2 and size > 0:
                files.append((cluster, size, mc.runs_of(volume, volume.chain(cluster), size),
                              False))
    return files


def fat_card(args, rng, shooter, scratch):
    image = args.card
    with open(image, "wb") as f:
        f.truncate(args.size)
    mc.fat_format(image, args.size, args.cluster, 32)
    for folder in ("DCIM", CAMERA, USER):
        mtools("mmd", "::" + folder, image=image)
    truth, runs = {}, {}

    def write_until_full(margin):
        free = mc.free_clusters_fat(image) * args.cluster
        while True:
            path, photo, clock = shooter.next()
            if free < len(photo) + margin:
                return
            local = os.path.join(scratch, "photo.jpg")
            with open(local, "wb") as f:
                f.write(photo)
            os.utime(local, (clock, clock))
            if not mtools("mcopy", "-m", local, "::" + path, image=image, check=False):
                # The card is full: what mcopy could not end it removed.
                return
            truth[path] = (photo, clock)
            free -= -(-len(photo) // args.cluster) * args.cluster

    def note_runs():
        by_digest = {hashlib.sha256(p).hexdigest(): path for path, (p, _) in truth.items()}
        with open(image, "rb") as f:
            card = f.read()
        for cluster, size, chain, deleted in fat_files(image):
            if chain is not None:
                digest = hashlib.sha256(b"".join(card[a:a + n] for a, n in chain)).hexdigest()
                if digest in by_digest:
                    runs[by_digest[digest]] = chain

    write_until_full(args.cluster * 8)
    note_runs()
    for path in rng.sample(sorted(truth), len(truth) // 3):
        mtools("mdel", "::" + path, image=image)
    write_until_full(args.cluster * 4)
    note_runs()
    volume = mc.Fat(image)
    entries = {(c, s) for c, s, _, _ in fat_files(image)}
    recorded = {}
    for path in truth:
        first = runs[path][0][0]
        cluster = (first - volume.heap) // volume.cluster + 2
        recorded[path] = (cluster, len(truth[path][0])) in entries
    mc.fat_format(image, args.size, args.cluster, 32)
    return truth, runs, recorded


# exFAT: make_cards.py's writer, with folders, long names and times.

def exfat_stamp(seconds):
    y, mo, d, h, mi, s = [int(x) for x in subprocess.run(
        ["date", "-u", "-d", "@%d" % seconds, "+%Y %m %d %H %M %S"], capture_output=True,
        text=True, check=True).stdout.split()]
    return (y - 1980) << 25 | mo << 21 | d << 16 | h << 11 | mi << 5 | s // 2


class NamedExFat(mc.ExFat):
    def __init__(self, image):
        super().__init__(image)
        self.folders = {"": self.root}
        self.target = self.root
        self.stamp = 0
        self.attributes = 0x20
        # The folders made earlier, by their entries.
        self.scan_folders("", self.root)

    def scan_folders(self, path, cluster):
        for at, name, attributes, first, size, live in self.sets(cluster):
            if live and attributes & 0x10:
                full = (path + "/" + name).strip("/")
                self.folders[full] = first
                self.scan_folders(full, first)

    def entries(self):
        for c in self.chain(getattr(self, "target", self.root)):
            base = self.offset(c)
            for at in range(base, base + self.cluster, 32):
                yield at

    def sets(self, cluster):
        saved, self.target = self.target, cluster
        slots = list(self.entries())
        self.target = saved
        found = []
        i = 0
        while i < len(slots):
            at = slots[i]
            if self.data[at] & 0x7F == 0x05 and i + 2 < len(slots):
                count = self.data[at + 1]
                stream = slots[i + 1]
                length = self.data[stream + 3]
                units = b"".join(bytes(self.data[slots[i + k] + 2:slots[i + k] + 32])
                                 for k in range(2, count + 1) if i + k < len(slots))
                name = units[:2 * length].decode("utf-16-le", "replace")
                first = struct.unpack("<I", self.data[stream + 20:stream + 24])[0]
                size = struct.unpack("<Q", self.data[stream + 24:stream + 32])[0]
                attributes = struct.unpack("<H", self.data[at + 4:at + 6])[0]
                found.append((i, name, attributes, first, size, self.data[at] & 0x80 != 0))
                i += count + 1
            else:
                i += 1
        return found

    def add_entries(self, name, first, size, contiguous):
        entry_set = self.entry_set(name, first, size, contiguous, self.attributes, self.stamp)
        self.place_set(entry_set, self.grow)

    def grow(self):
        last = self.chain(self.target)[-1]
        n = self.take_cluster()
        self.data[self.fat + 4 * last:self.fat + 4 * last + 4] = struct.pack("<I", n)
        # A folder's size grows with it.
        if self.target != self.root:
            self.resize_folder(self.target, len(self.chain(self.target)) * self.cluster)

    def resize_folder(self, cluster, size):
        for folder in self.folders.values():
            for i, name, attributes, first, _, live in self.sets(folder):
                if first == cluster and live:
                    saved, self.target = self.target, folder
                    slots = list(self.entries())
                    self.target = saved
                    at, stream = slots[i], slots[i + 1]
                    self.data[stream + 8:stream + 16] = struct.pack("<Q", size)
                    self.data[stream + 24:stream + 32] = struct.pack("<Q", size)
                    count = self.data[at + 1] + 1
                    entry_set = b"".join(bytes(self.data[slots[i + k]:slots[i + k] + 32])
                                         for k in range(count))
                    self.data[at + 2:at + 4] = struct.pack("<H", mc.set_checksum(entry_set))
                    return

    def make_folder(self, path, stamp):
        parent, _, name = path.rpartition("/")
        n = self.take_cluster()
        self.target, self.stamp, self.attributes = self.folders[parent], stamp, 0x10
        self.add_entries(name, n, self.cluster, False)
        self.attributes = 0x20
        self.folders[path] = n

    def write_file(self, path, photo, stamp):
        parent, _, name = path.rpartition("/")
        self.target, self.stamp = self.folders[parent], exfat_stamp(stamp)
        return self.write(name, photo)

    def delete_file(self, path):
        parent, _, name = path.rpartition("/")
        folder = self.folders[parent]
        self.target = folder
        slots = list(self.entries())
        for i, found, attributes, first, size, live in self.sets(folder):
            if found != name or not live:
                continue
            count = (size + self.cluster - 1) // self.cluster
            contiguous = self.data[slots[i + 1] + 1] & 0x02
            clusters = list(range(first, first + count)) if contiguous else self.chain(first)[:count]
            for c in clusters:
                self.mark(c, False)
                if not contiguous:
                    self.data[self.fat + 4 * c:self.fat + 4 * c + 4] = b"\0\0\0\0"
            for k in range(self.data[slots[i] + 1] + 1):
                self.data[slots[i + k]] &= 0x7F
            return
        raise SystemExit("no such file: " + path)


def exfat_card(args, rng, shooter, scratch):
    image = args.card
    with open(image, "wb") as f:
        f.truncate(args.size)
    mc.exfat_format(image, args.cluster)
    volume = NamedExFat(image)
    for folder in ("DCIM", CAMERA, USER):
        volume.make_folder(folder, exfat_stamp(START))
    volume.save()
    truth, runs = {}, {}

    def write_until_full(margin):
        volume = NamedExFat(image)
        while True:
            path, photo, clock = shooter.next()
            if volume.free_clusters() * volume.cluster < len(photo) + margin:
                break
            runs[path] = volume.write_file(path, photo, clock)
            truth[path] = (photo, clock)
        volume.save()

    write_until_full(args.cluster * 8)
    volume = NamedExFat(image)
    for path in rng.sample(sorted(truth), len(truth) // 3):
        volume.delete_file(path)
    volume.save()
    write_until_full(args.cluster * 4)
    mc.exfat_check(image)
    volume = NamedExFat(image)
    entries = set()
    for folder in volume.folders.values():
        for _, name, attributes, first, size, live in volume.sets(folder):
            entries.add((first, size))
    recorded = {}
    for path in truth:
        first = (runs[path][0][0] - volume.heap) // volume.cluster + 2
        recorded[path] = (first, len(truth[path][0])) in entries
    mc.exfat_format(image, args.cluster)
    return truth, runs, recorded


# NTFS, through the ntfs-3g driver, read back with ntfsinfo.

class NtfsMount:
    def __init__(self, image, point):
        self.point = point
        self.process = subprocess.Popen(["ntfs-3g", "-o", "no_detach", image, point],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            if subprocess.run(["mountpoint", "-q", point]).returncode == 0:
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        raise SystemExit("ntfs-3g cannot mount the card (root and FUSE are needed)")

    def close(self):
        subprocess.run(["umount", self.point], check=True)
        self.process.wait()


def ntfsinfo_runs(text, cluster):
    """The (offset, length) runs of the first $DATA attribute in ntfsinfo -v's `text`."""
    runs = []
    in_runs = False
    for line in text.split("Dumping attribute $DATA", 1)[1].splitlines():
        if "Runlist:" in line:
            in_runs = True
            continue
        words = line.split()
        if in_runs and len(words) == 3 and words[0].startswith("0x"):
            runs.append((int(words[1], 16) * cluster, int(words[2], 16) * cluster))
        elif in_runs:
            break
    return runs


def ntfs_file(image, path, cluster):
    """(record number, runs) of the file at `path`, as ntfsinfo reads them."""
    text = subprocess.run(["ntfsinfo", "-F", "/" + path, "-v", image], capture_output=True,
                          text=True, check=True).stdout
    number = int(text.split("Dumping Inode ", 1)[1].split()[0])
    return number, ntfsinfo_runs(text, cluster)


def fill(point, shooter, truth, margin):
    """Writes the shooter's photos into the file system mounted at `point`, each with its time,
    until one would leave less than `margin` bytes free or cannot be written; notes each in
    `truth` (path: photo, time). The paths written."""
    written = []
    while True:
        path, photo, clock = shooter.next()
        if shutil.disk_usage(point).free < len(photo) + margin:
            return written
        local = os.path.join(point, path)
        try:
            with open(local, "wb") as f:
                f.write(photo)
            os.utime(local, (clock, clock))
        except OSError:
            os.remove(local)
            return written
        truth[path] = (photo, clock)
        written.append(path)


def ntfs_card(args, rng, shooter, scratch):
    image = args.card
    with open(image, "wb") as f:
        f.truncate(args.size)
    format_command = ["mkntfs", "-q", "-F", "-f", "-c", str(args.cluster), image]
    subprocess.run(format_command, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    point = os.path.join(scratch, "mnt")
    os.makedirs(point, exist_ok=True)
    truth, runs, numbers = {}, {}, {}
    mount = NtfsMount(image, point)
    for folder in ("DCIM", CAMERA, USER):
        os.makedirs(os.path.join(point, folder), exist_ok=True)

    def note(paths):
        for path in paths:
            number, chain = ntfs_file(image, path, args.cluster)
            numbers[path] = number
            size, cut = len(truth[path][0]), []
            for at, length in chain:
                if size <= 0:
                    break
                cut.append((at, min(length, size)))
                size -= length
            runs[path] = cut

    first = fill(point, shooter, truth, args.cluster * 64)
    mount.close()
    note(first)
    mount = NtfsMount(image, point)
    for path in rng.sample(sorted(truth), len(truth) // 3):
        os.remove(os.path.join(point, path))
    second = fill(point, shooter, truth, args.cluster * 32)
    mount.close()
    note(second)
    with open(image, "rb") as f:
        boot = f.read(512)
    table = struct.unpack("<Q", boot[0x30:0x38])[0] * args.cluster
    subprocess.run(["mkntfs", "-Q"] + format_command[2:], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    recorded = {}
    with open(image, "rb") as f:
        for path in truth:
            f.seek(table + numbers[path] * 1024)
            record = f.read(1024)
            name = path.rsplit("/", 1)[-1].encode("utf-16-le")
            recorded[path] = record[:4] == b"FILE" and name in record
    return truth, runs, recorded


# ext4, through the kernel's driver (root and a loop device needed), pieces read with filefrag.

def ext4_runs(path, size):
    text = subprocess.run(["filefrag", "-v", "-b1", path], capture_output=True, text=True,
                          check=True).stdout
    runs = []
    for line in text.splitlines():
        words = line.replace(":", " ").replace("..", " ").split()
        if len(words) >= 6 and words[0].isdigit():
            physical, length = int(words[3]), int(words[5])
            runs.append((physical, min(length, size - sum(n for _, n in runs))))
    return [(a, n) for a, n in runs if n > 0]


def ext4_card(args, rng, shooter, scratch):
    image = args.card
    with open(image, "wb") as f:
        f.truncate(args.size)
    subprocess.run(["mkfs.ext4", "-q", "-F", "-b", str(args.cluster), image], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    point = os.path.join(scratch, "mnt")
    os.makedirs(point, exist_ok=True)
    if subprocess.run(["mount", "-o", "loop", image, point]).returncode != 0:
        raise SystemExit("the ext4 card cannot be mounted (root and a loop device are needed)")
    truth, runs = {}, {}
    try:
        for folder in ("DCIM", CAMERA, USER):
            os.makedirs(os.path.join(point, folder), exist_ok=True)

        def write_until_full(margin):
            written = fill(point, shooter, truth, margin)
            os.sync()
            for path in written:
                runs[path] = ext4_runs(os.path.join(point, path), len(truth[path][0]))

        write_until_full(args.cluster * 64)
        deleted = rng.sample(sorted(truth), len(truth) // 3)
        for path in deleted:
            os.remove(os.path.join(point, path))
        os.sync()
        write_until_full(args.cluster * 32)
    finally:
        subprocess.run(["umount", point], check=True)
    # The live files' inodes map their pieces; a deleted one's only the journal may still give.
    recorded = {path: path not in deleted for path in truth}
    return truth, runs, recorded


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("kind", choices=["fat", "exfat", "ntfs", "ext4"])
    parser.add_argument("card")
    parser.add_argument("size")
    parser.add_argument("cluster")
    parser.add_argument("manifest")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--largest", default="3M", help="the largest photo")
    args = parser.parse_args()
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}

    def size_of(text):
        return int(text[:-1]) * units[text[-1]] if text[-1] in units else int(text)

    args.size, args.cluster = size_of(args.size), size_of(args.cluster)
    rng = random.Random(args.seed)
    with tempfile.TemporaryDirectory() as scratch:
        photos = mc.Photos(rng, scratch, 2 * args.cluster, size_of(args.largest))
        shooter = Shooter(rng, photos)
        make = {"fat": fat_card, "exfat": exfat_card, "ntfs": ntfs_card, "ext4": ext4_card}[args.kind]
        truth, runs, recorded = make(args, rng, shooter, scratch)
    with open(args.card, "rb") as f:
        card = f.read()
    with open(args.manifest, "w") as out:
        for path in sorted(truth):
            photo, clock = truth[path]
            intact = b"".join(card[a:a + n] for a, n in runs[path]) == photo
            out.write("%s %d %d %d %d %s\n" % (hashlib.sha256(photo).hexdigest(), len(photo),
                                               int(intact), int(recorded[path]), clock, path))
    # Where each photo's pieces start, in its order: MANIFEST.runs, a line a photo.
    with open(args.manifest + ".runs", "w") as out:
        for path in sorted(truth):
            out.write("%s\t%s\n" % (path, " ".join(str(a) for a, _ in runs[path])))


if __name__ == "__main__":
    sys.exit(main())
