#!/usr/bin/env python3
"""Makes memory-card images the way a camera leaves them, and a disk image with photos stored
in two pieces, for kavrel-recover's rebuilding of photos stored in pieces.

    make_cards.py fat   CARD SIZE CLUSTER MANIFEST [--seed N] [--fat 16|32] [--reformat]
    make_cards.py exfat CARD SIZE CLUSTER MANIFEST [--seed N]
    make_cards.py pieces IMAGE MANIFEST [--seed N]
    make_cards.py challenge IMAGE MANIFEST [--seed N] [--size 35M]

A card is filled with photos, a third of them deleted, then photos are written again until it
is nearly full, and it is quick-formatted: its file system is new and empty, the photos' bytes
stay where they were. FAT cards are written with mtools, without mounting. exFAT cards are made
with mkfs.exfat and their files written here, as a driver does: the allocation bitmap, the FAT
chain of a file in pieces, and its directory entries (each write a fresh mount: clusters are
taken first-fit from the start of the heap); fsck.exfat checks the result. With --reformat, a
FAT card is first formatted with mkfs.vfat on clusters half a cluster off those of mformat's
quick format: the new file system's cluster grid does not hold the photos' pieces.

Before the format each photo's cluster chain is read from the card, so the manifest knows the
truth: per line, the photo's SHA-256, its size, how many pieces it lies in, whether its bytes are
still intact on the card, and its runs ("OFFSET:LENGTH,...").

The photos are lossless crops of the given JPEG files (jpegtran), each one distinct, some with
restart markers: the fixtures and, where it is there, the shared corpus of camera photos.

`pieces` lays out a disk image of 512-byte sectors filled with random bytes: whole photos, one
after a sector starting FF D8, and seven photos in two pieces, in order, with between the pieces
plain text, a word-processor-like file, random bytes, another whole photo, the second piece of
another photo in two pieces (A1 B1 A2 B2), and a sector starting FF D9.

`challenge` lays out an image of about --size (35 MB) like a forensic carving challenge's, on
512-byte sectors: files one after another, each from a sector boundary, its last sector padded
with zeros: photos whole (crops of the camera photos and of photos made by the encoder), plain
text, runs of zeros, random bytes, a PNG-like and a zip-like file, a word-processor-like file;
and seven photos in two pieces, in order, with another file's bytes between their pieces: text,
zeros, random bytes, another whole photo, a PNG-like file, a zip-like file, a document.
"""

import argparse
import hashlib
import math
import os
import random
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
SECTOR = 512


def photo_sources(scratch=None):
    names = []
    fixtures = os.path.join(SOURCE, "tests", "fixtures")
    for name in ("exif_thumbnail.jpg", "baseline.jpg", "restart.jpg", "grayscale.jpg"):
        names.append(os.path.join(fixtures, name))
    corpus = os.path.join(SOURCE, "..", "shared", "corpus")
    if os.path.isdir(corpus):
        for name in sorted(os.listdir(corpus)):
            # The damaged one is left out: a card's photos are whole.
            if name.endswith(".jpg") and not name.startswith("invalid"):
                names.append(os.path.join(corpus, name))
    elif scratch is not None:
        names += encoded_photos(scratch)
    return names


# Sizes of the photos made by the encoder where the camera photos are absent: large enough to
# be stored in pieces, as a camera's are.
ENCODED_SIZES = [(1024, 768), (1280, 960), (960, 720), (1200, 900), (1152, 864), (1088, 816)]


def encoded_photos(scratch):
    """Photos made by libjpeg-turbo's encoder (cjpeg) from pictures drawn here: waves of colour
    and a little grain, as a photo's rows change little from one to the next."""
    names = []
    for number, (width, height) in enumerate(ENCODED_SIZES):
        rng = random.Random(1000 + number)
        grain = rng.randbytes(width * 3 + 7)
        # One wave per colour component: sin(fx x + fy y + phase), by rows.
        waves = []
        for _ in range(3):
            fx, fy = rng.uniform(0.002, 0.02), rng.uniform(0.002, 0.02)
            phase, depth = rng.uniform(0, 6.3), rng.uniform(40, 90)
            waves.append(([depth * math.sin(fx * x + phase) for x in range(width)],
                          [depth * math.cos(fx * x + phase) for x in range(width)], fy))
        rows = []
        for y in range(height):
            row = bytearray(width * 3)
            shift = (y * 13) % 7
            for c, (sines, cosines, fy) in enumerate(waves):
                cy, sy = math.cos(fy * y), math.sin(fy * y)
                row[c::3] = bytes(
                    max(0, min(255, int(128 + s * cy + k * sy) + grain[3 * x + c + shift] % 13 - 6))
                    for x, (s, k) in enumerate(zip(sines, cosines)))
            rows.append(bytes(row))
        ppm = os.path.join(scratch, "drawn%d.ppm" % number)
        with open(ppm, "wb") as f:
            f.write(b"P6 %d %d 255\n" % (width, height) + b"".join(rows))
        jpeg = os.path.join(scratch, "drawn%d.jpg" % number)
        subprocess.run(["cjpeg", "-quality", "90", "-outfile", jpeg, ppm], check=True)
        os.remove(ppm)
        names.append(jpeg)
    return names


def scan_data_start(data):
    """Where the first scan's entropy-coded data begins."""
    at = 2
    while at + 4 < len(data) and data[at] == 0xFF:
        code = data[at + 1]
        length = struct.unpack(">H", data[at + 2:at + 4])[0]
        if code == 0xDA:
            return at + 2 + length
        at += 2 + length
    return len(data)


def dimensions(data):
    at = 2
    while at + 9 < len(data) and data[at] == 0xFF:
        code = data[at + 1]
        length = struct.unpack(">H", data[at + 2:at + 4])[0]
        if code in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", data[at + 5:at + 9])
            return width, height
        at += 2 + length
    return None


class Photos:
    """Distinct photos: crops of the sources at random places, made with jpegtran."""

    def __init__(self, rng, scratch, smallest, largest, sources=None, restart_share=0.25,
                 restart_in_mcus=False):
        self.rng = rng
        self.restart_share = restart_share
        self.restart_in_mcus = restart_in_mcus
        self.scratch = scratch
        self.sources = []
        for path in sources if sources is not None else photo_sources(scratch):
            with open(path, "rb") as f:
                data = f.read()
            size = dimensions(data)
            if size and len(data) >= smallest:
                self.sources.append((path, data, size))
        if not self.sources:
            self.sources = [(p, open(p, "rb").read(), None) for p in photo_sources()[:1]]
        self.largest = largest
        self.seen = set()
        self.count = 0

    def make(self):
        for _ in range(50):
            path, data, size = self.rng.choice(self.sources)
            self.count += 1
            out = os.path.join(self.scratch, "photo%d.jpg" % self.count)
            args = ["jpegtran", "-copy", "all"]
            if size and size[0] >= 64 and size[1] >= 64:
                w = self.rng.randint(size[0] * 2 // 3, size[0])
                h = self.rng.randint(size[1] * 2 // 3, size[1])
                x = self.rng.randint(0, size[0] - w) // 16 * 16
                y = self.rng.randint(0, size[1] - h) // 16 * 16
                args += ["-crop", "%dx%d+%d+%d" % (w, h, x, y)]
            if self.rng.random() < self.restart_share:
                if self.restart_in_mcus:
                    args += ["-restart", "%dB" % self.rng.choice([8, 16, 32])]
                else:
                    args += ["-restart", str(self.rng.choice([1, 2, 4]))]
            args += ["-outfile", out, path]
            subprocess.run(args, check=True, stderr=subprocess.DEVNULL)
            with open(out, "rb") as f:
                photo = f.read()
            os.remove(out)
            digest = hashlib.sha256(photo).hexdigest()
            if digest in self.seen or len(photo) > self.largest:
                continue
            self.seen.add(digest)
            return photo
        raise SystemExit("make_cards.py: cannot make a new photo")


# FAT, through mtools.

def mtools(*args, image):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="1")
    subprocess.run([args[0], "-i", image] + list(args[1:]), check=True, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def fat_format(image, size, cluster, bits):
    sectors = cluster // SECTOR
    # FAT16's root folder is fixed in size: room for 2048 photos.
    mtools("mformat", "-T", str(size // SECTOR), "-c", str(sectors),
           *(["-F"] if bits == 32 else ["-r", "128"]), "::", image=image)


def fat_format_off_grid(image, size, cluster, bits):
    """Formats with mkfs.vfat, its clusters half a cluster off those fat_format lays out: the
    reserved sectors are chosen so. A card formatted so and quick-formatted by fat_format has
    its photos' pieces off the new file system's cluster grid."""
    with open(image, "wb") as f:
        f.truncate(size)
    fat_format(image, size, cluster, bits)
    new_heap = Fat(image).heap
    for reserved in range(1, 64):
        with open(image, "wb") as f:
            f.truncate(size)
        # On cards of 64 MiB and more, room for 2048 photos in the root folder, as in
        # fat_format's: mkfs.vfat's own 512 entries fill up before such a card does (a small
        # card has too few clusters for FAT16 with the larger folder).
        entries = 2048 if size >= 64 << 20 else 512
        subprocess.run(["mkfs.vfat", "-F", str(bits), "-s", str(cluster // SECTOR), "-S",
                        str(SECTOR), "-R", str(reserved), "-a", "-r", str(entries), image],
                       check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if (Fat(image).heap - new_heap) % cluster == cluster // 2:
            return
    raise SystemExit("make_cards.py: no layout of mkfs.vfat lies half a cluster off mformat's")


class Fat:
    """Reads a FAT12/16/32 volume's root folder and cluster chains."""

    def __init__(self, image):
        with open(image, "rb") as f:
            self.data = f.read()
        b = self.data
        self.bps = struct.unpack("<H", b[11:13])[0]
        self.spc = b[13]
        reserved = struct.unpack("<H", b[14:16])[0]
        fats = b[16]
        root_entries = struct.unpack("<H", b[17:19])[0]
        fat16 = struct.unpack("<H", b[22:24])[0]
        fat_sectors = fat16 or struct.unpack("<I", b[36:40])[0]
        self.bits = 32 if root_entries == 0 else 16
        self.fat = reserved * self.bps
        self.root = (reserved + fats * fat_sectors) * self.bps
        root_sectors = (root_entries * 32 + self.bps - 1) // self.bps
        self.heap = self.root + root_sectors * self.bps
        self.cluster = self.bps * self.spc
        self.root_cluster = struct.unpack("<I", b[44:48])[0] if self.bits == 32 else None

    def next(self, n):
        if self.bits == 32:
            return struct.unpack("<I", self.data[self.fat + 4 * n:self.fat + 4 * n + 4])[0] & 0x0FFFFFFF
        return struct.unpack("<H", self.data[self.fat + 2 * n:self.fat + 2 * n + 2])[0]

    def end(self, n):
        return n >= (0x0FFFFFF8 if self.bits == 32 else 0xFFF8) or n < 2

    def offset(self, n):
        return self.heap + (n - 2) * self.cluster

    def chain(self, first):
        clusters = [first]
        while not self.end(self.next(clusters[-1])):
            clusters.append(self.next(clusters[-1]))
        return clusters

    def files(self):
        """(name, size, runs) of the root folder's files."""
        if self.root_cluster is None:
            folder = self.data[self.root:self.heap]
        else:
            folder = b"".join(self.data[self.offset(c):self.offset(c) + self.cluster]
                              for c in self.chain(self.root_cluster))
        found = []
        for at in range(0, len(folder), 32):
            entry = folder[at:at + 32]
            if entry[0] == 0:
                break
            if entry[0] == 0xE5 or entry[11] & 0x18 or entry[11] == 0x0F:
                continue
            name = entry[0:8].decode("ascii", "replace").strip()
            if entry[8:11].strip():
                name += "." + entry[8:11].decode("ascii", "replace").strip()
            first = struct.unpack("<H", entry[20:22])[0] << 16 | struct.unpack("<H", entry[26:28])[0]
            size = struct.unpack("<I", entry[28:32])[0]
            found.append((name, size, runs_of(self, self.chain(first), size)))
        return found


def runs_of(volume, clusters, size):
    runs = []
    left = size
    for c in clusters:
        at = volume.offset(c)
        take = min(volume.cluster, left)
        if runs and runs[-1][0] + runs[-1][1] == at:
            runs[-1][1] += take
        else:
            runs.append([at, take])
        left -= take
        if left == 0:
            break
    return [tuple(r) for r in runs]


def fat_card(args, rng, photos, scratch):
    image = args.card
    with open(image, "wb") as f:
        f.truncate(args.size)
    if args.reformat:
        fat_format_off_grid(image, args.size, args.cluster, args.fat)
    else:
        fat_format(image, args.size, args.cluster, args.fat)
    truth = {}
    names = []

    def write_until_full(margin):
        free = free_clusters_fat(image) * args.cluster
        while True:
            photo = photos.make()
            if free < len(photo) + margin:
                return
            name = "IMG_%04d.JPG" % (len(names) + 1)
            path = os.path.join(scratch, name)
            with open(path, "wb") as f:
                f.write(photo)
            mtools("mcopy", path, "::" + name, image=image)
            os.remove(path)
            names.append(name)
            truth[name] = photo
            free -= -(-len(photo) // args.cluster) * args.cluster

    write_until_full(args.cluster)
    chains = {}
    for name, size, runs in Fat(image).files():
        chains[name] = runs
    for name in rng.sample(names, len(names) // 3):
        mtools("mdel", "::" + name, image=image)
    write_until_full(args.cluster * 4)
    for name, size, runs in Fat(image).files():
        chains[name] = runs
    fat_format(image, args.size, args.cluster, args.fat)
    return truth, chains


def free_clusters_fat(image):
    volume = Fat(image)
    clusters = (len(volume.data) - volume.heap) // volume.cluster
    return sum(1 for n in range(2, clusters + 2) if volume.next(n) == 0)


# exFAT: made by mkfs.exfat, written here.

def set_checksum(entry_set):
    """The checksum of an exFAT entry set, over all its bytes but the checksum's own."""
    checksum = 0
    for i, byte in enumerate(entry_set):
        if i in (2, 3):
            continue
        checksum = ((checksum >> 1) | ((checksum & 1) << 15)) + byte & 0xFFFF
    return checksum


class ExFat:
    def __init__(self, image):
        self.path = image
        with open(image, "rb") as f:
            self.data = bytearray(f.read())
        b = self.data
        self.sector = 1 << b[108]
        self.cluster = self.sector << b[109]
        self.fat = struct.unpack("<I", b[80:84])[0] * self.sector
        self.heap = struct.unpack("<I", b[88:92])[0] * self.sector
        self.clusters = struct.unpack("<I", b[92:96])[0]
        self.root = struct.unpack("<I", b[96:100])[0]
        self.bitmap = None
        for at in self.entries():
            kind = self.data[at]
            if kind == 0x81:
                first = struct.unpack("<I", self.data[at + 20:at + 24])[0]
                self.bitmap = self.offset(first)

    def offset(self, n):
        return self.heap + (n - 2) * self.cluster

    def next(self, n):
        return struct.unpack("<I", self.data[self.fat + 4 * n:self.fat + 4 * n + 4])[0]

    def chain(self, first):
        clusters = [first]
        while self.next(clusters[-1]) not in (0xFFFFFFFF, 0) and len(clusters) < self.clusters:
            clusters.append(self.next(clusters[-1]))
        return clusters

    def entries(self):
        for c in self.chain(self.root):
            base = self.offset(c)
            for at in range(base, base + self.cluster, 32):
                yield at

    def used(self, n):
        i = n - 2
        return self.data[self.bitmap + i // 8] >> (i % 8) & 1

    def mark(self, n, used):
        i = n - 2
        if used:
            self.data[self.bitmap + i // 8] |= 1 << (i % 8)
        else:
            self.data[self.bitmap + i // 8] &= ~(1 << (i % 8)) & 0xFF

    def free_clusters(self):
        return sum(1 for n in range(2, self.clusters + 2) if not self.used(n))

    def write(self, name, photo):
        """First-fit from the heap's start, as after a fresh mount."""
        need = (len(photo) + self.cluster - 1) // self.cluster
        clusters = []
        n = 2
        while len(clusters) < need and n < self.clusters + 2:
            if not self.used(n):
                clusters.append(n)
            n += 1
        if len(clusters) < need:
            raise SystemExit("card full")
        for i, c in enumerate(clusters):
            self.mark(c, True)
            chunk = photo[i * self.cluster:(i + 1) * self.cluster]
            self.data[self.offset(c):self.offset(c) + len(chunk)] = chunk
        contiguous = clusters == list(range(clusters[0], clusters[0] + need))
        if not contiguous:
            for a, b in zip(clusters, clusters[1:] + [0xFFFFFFFF]):
                self.data[self.fat + 4 * a:self.fat + 4 * a + 4] = struct.pack("<I", b)
        self.add_entries(name, clusters[0], len(photo), contiguous)
        return runs_of(self, clusters, len(photo))

    def add_entries(self, name, first, size, contiguous):
        self.place_set(self.entry_set(name, first, size, contiguous), self.grow_root)

    def entry_set(self, name, first, size, contiguous, attributes=0x20, stamp=None):
        """The file, stream and name entries of a file, their checksum set; its times `stamp`
        (a FAT date and time, in UTC), none when None."""
        units = name.encode("utf-16-le")
        name_hash = 0
        for byte in name.upper().encode("utf-16-le"):
            name_hash = ((name_hash >> 1) | ((name_hash & 1) << 15)) + byte & 0xFFFF
        parts = -(-len(name) // 15)
        file_entry = bytearray(32)
        file_entry[0] = 0x85
        file_entry[1] = 1 + parts
        file_entry[4:6] = struct.pack("<H", attributes)
        if stamp is not None:
            for at in (8, 12, 16):
                file_entry[at:at + 4] = struct.pack("<I", stamp)
            file_entry[22] = file_entry[23] = file_entry[24] = 0x80  # UTC
        stream = bytearray(32)
        stream[0] = 0xC0
        stream[1] = 0x01 | (0x02 if contiguous else 0)
        stream[3] = len(name)
        stream[4:6] = struct.pack("<H", name_hash)
        stream[8:16] = struct.pack("<Q", size)
        stream[20:24] = struct.pack("<I", first)
        stream[24:32] = struct.pack("<Q", size)
        entry_set = file_entry + stream
        for k in range(parts):
            part = bytearray(32)
            part[0] = 0xC1
            chunk = units[30 * k:30 * k + 30]
            part[2:2 + len(chunk)] = chunk
            entry_set += part
        entry_set[2:4] = struct.pack("<H", set_checksum(entry_set))
        return entry_set

    def place_set(self, entry_set, grow):
        """Writes `entry_set` into the first free entries of the folder entries() lists, in a
        run; where there is none, grow() gives the folder a cluster more, once."""
        count = len(entry_set) // 32
        for _ in range(2):
            slots = list(self.entries())
            for i in range(len(slots) - count + 1):
                if all(self.data[slots[i + k]] < 0x80 for k in range(count)):
                    for k in range(count):
                        self.data[slots[i + k]:slots[i + k] + 32] = entry_set[32 * k:32 * k + 32]
                    return
            grow()
        raise SystemExit("folder full")

    def take_cluster(self):
        """A free cluster, marked used, zeroed, the end of a chain of its own."""
        n = next(c for c in range(2, self.clusters + 2) if not self.used(c))
        self.mark(n, True)
        self.data[self.fat + 4 * n:self.fat + 4 * n + 4] = struct.pack("<I", 0xFFFFFFFF)
        self.data[self.offset(n):self.offset(n) + self.cluster] = bytes(self.cluster)
        return n

    def grow_root(self):
        """Gives the root folder one more cluster, at the end of its chain."""
        last = self.chain(self.root)[-1]
        n = self.take_cluster()
        self.data[self.fat + 4 * last:self.fat + 4 * last + 4] = struct.pack("<I", n)

    def delete(self, name):
        slots = list(self.entries())
        for i, at in enumerate(slots):
            if self.data[at] != 0x85:
                continue
            stream, name_at = slots[i + 1], slots[i + 2]
            length = self.data[stream + 3]
            found = bytes(self.data[name_at + 2:name_at + 2 + 2 * length]).decode("utf-16-le")
            if found != name:
                continue
            first = struct.unpack("<I", self.data[stream + 20:stream + 24])[0]
            size = struct.unpack("<Q", self.data[stream + 24:stream + 32])[0]
            count = (size + self.cluster - 1) // self.cluster
            if self.data[stream + 1] & 0x02:
                clusters = list(range(first, first + count))
            else:
                clusters = self.chain(first)[:count]
            for c in clusters:
                self.mark(c, False)
                self.data[self.fat + 4 * c:self.fat + 4 * c + 4] = b"\0\0\0\0"
            for k in range(3):
                self.data[slots[i + k]] &= 0x7F
            return
        raise SystemExit("no such file: " + name)

    def save(self):
        with open(self.path, "r+b") as f:
            f.write(self.data)


def exfat_format(image, cluster):
    subprocess.run(["mkfs.exfat", "-c", str(cluster), "-L", "CARD", image], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def exfat_check(image):
    """Stops unless fsck.exfat finds the card sound."""
    check = subprocess.run(["fsck.exfat", "-n", image], capture_output=True, text=True)
    if check.returncode != 0:
        raise SystemExit("fsck.exfat finds the card broken:\n" + check.stdout + check.stderr)


def exfat_card(args, rng, photos, scratch):
    image = args.card
    with open(image, "wb") as f:
        f.truncate(args.size)
    exfat_format(image, args.cluster)
    truth = {}
    chains = {}
    names = []

    def write_until_full(margin):
        volume = ExFat(image)
        while True:
            photo = photos.make()
            if volume.free_clusters() * volume.cluster < len(photo) + margin:
                break
            name = "IMG_%04d.JPG" % (len(names) + 1)
            chains[name] = volume.write(name, photo)
            names.append(name)
            truth[name] = photo
        volume.save()

    write_until_full(args.cluster)
    volume = ExFat(image)
    for name in rng.sample(names, len(names) // 3):
        volume.delete(name)
    volume.save()
    write_until_full(args.cluster * 4)
    exfat_check(image)
    exfat_format(image, args.cluster)
    return truth, chains


def write_manifest(path, image, truth, chains):
    with open(image, "rb") as f:
        card = f.read()
    with open(path, "w") as out:
        for name in sorted(truth):
            photo = truth[name]
            runs = chains[name]
            intact = b"".join(card[a:a + n] for a, n in runs) == photo
            out.write("%s %d %d %d %s %s\n" % (
                hashlib.sha256(photo).hexdigest(), len(photo), len(runs), int(intact),
                ",".join("%d:%d" % r for r in runs), name))


# A disk image of 512-byte sectors with photos in two pieces.

def sectors(data):
    return data + bytes(-len(data) % SECTOR)


def pieces_image(args, rng, photos):
    text = (b"The quick brown fox jumps over the lazy dog. Recovered notes, line %d.\n" * 1)
    parts = []
    truth = {}
    chains = {}
    at = 0

    def put(data):
        nonlocal at
        data = sectors(data)
        parts.append(data)
        at += len(data)
        return at - len(data)

    def random_sectors(count):
        return bytes(rng.getrandbits(8) for _ in range(count * SECTOR))

    def document(size):
        # Like a word processor's file: a header of FF runs and zeros, tables, then text.
        head = b"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + bytes(24) + b"\xFE\xFF" + b"\xFF" * 64
        body = b"".join(struct.pack("<IHH", i, i % 7, 0) for i in range(size // 16))
        return (head + body + b"".join(text.replace(b"%d", b"%d" % i) for i in range(size // 80)))[:size]

    def photo_of(least):
        while True:
            photo = photos.make()
            if len(photo) - scan_data_start(photo) >= least:
                return photo

    put(random_sectors(8))
    first = photo_of(8 * SECTOR)
    truth["whole1"] = first
    chains["whole1"] = [(put(first), len(first))]
    put(b"\xFF\xD8" + random_sectors(1)[2:])
    second = photo_of(8 * SECTOR)
    truth["whole2"] = second
    chains["whole2"] = [(put(second), len(second))]
    fillers = [
        ("text", lambda: b"".join(text.replace(b"%d", b"%d" % i) for i in range(300))),
        ("document", lambda: document(24 * 1024)),
        ("random", lambda: random_sectors(40)),
        ("photo", None),
        ("interleaved", None),
        ("end-marker", lambda: b"\xFF\xD9" + random_sectors(1)[2:]),
        ("random-long", lambda: random_sectors(300)),
    ]
    def cut_in_data(photo):
        # The cut lies in the entropy-coded data: a join in the headers could not be checked.
        first = scan_data_start(photo) // SECTOR + 2
        return rng.randint(first, max(first, len(photo) // SECTOR - 4)) * SECTOR

    for kind, make in fillers:
        a = photo_of(24 * SECTOR)
        cut = cut_in_data(a)
        name = "split-" + kind
        truth[name] = a
        a1 = put(a[:cut])
        if kind == "photo":
            between = photo_of(8 * SECTOR)
            truth["whole-between"] = between
            chains["whole-between"] = [(put(between), len(between))]
        elif kind == "interleaved":
            b = photo_of(24 * SECTOR)
            b_cut = cut_in_data(b)
            truth["split-interleaved-b"] = b
            b1 = put(b[:b_cut])
            a2 = put(a[cut:])
            b2 = put(b[b_cut:])
            chains[name] = [(a1, cut), (a2, len(a) - cut)]
            chains["split-interleaved-b"] = [(b1, b_cut), (b2, len(b) - b_cut)]
            continue
        else:
            put(make())
        chains[name] = [(a1, cut), (put(a[cut:]), len(a) - cut)]
    put(random_sectors(16))
    with open(args.card, "wb") as f:
        for part in parts:
            f.write(part)
    return truth, chains


def png_like(rng, size):
    """A PNG's signature and chunks (IHDR, IDAT of random bytes, IEND), CRCs right."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", 640, 480, 8, 2, 0, 0, 0)
    body = b"".join(chunk(b"IDAT", rng.randbytes(8192)) for _ in range(max(1, size // 8204)))
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + body + chunk(b"IEND", b"")


def zip_like(rng, size, text):
    """A zip's local headers, stored members of text and random bytes, and its central folder."""
    members = []
    at = 0
    out = b""
    number = 0
    while len(out) < size:
        data = text(200) if number % 2 == 0 else rng.randbytes(6000)
        name = b"member%d.%s" % (number, b"txt" if number % 2 == 0 else b"bin")
        crc = zlib.crc32(data) & 0xFFFFFFFF
        local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0, crc, len(data), len(data),
                            len(name), 0) + name
        members.append((name, crc, len(data), at))
        out += local + data
        at += len(local) + len(data)
        number += 1
    folder = b""
    for name, crc, length, offset in members:
        folder += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0, crc, length,
                              length, len(name), 0, 0, 0, 0, 0, offset) + name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members), len(members), len(folder),
                      len(out), 0)
    return out + folder + end


def challenge_image(args, rng, scratch):
    """Files laid one after another on 512-byte sectors, seven photos in two pieces among them
    with another file's bytes between their pieces, up to about args.size bytes."""
    photos = Photos(rng, scratch, 4096, size_of(args.largest),
                    photo_sources() + encoded_photos(scratch))
    words = (b"evidence ledger invoice meeting notes draft report budget camera holiday "
             b"family beach mountain river city garden friday").split()

    def text(lines):
        return b"".join(b" ".join(rng.choice(words) for _ in range(rng.randint(6, 14))) +
                        b".\n" for _ in range(lines))

    def document(size):
        head = b"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + bytes(24) + b"\xFE\xFF" + b"\xFF" * 64
        body = b"".join(struct.pack("<IHH", i, i % 7, 0) for i in range(size // 16))
        return (head + body + text(size // 160))[:size]

    fillers = {
        "text": lambda: text(rng.randint(300, 3000)),
        "zeros": lambda: bytes(rng.randint(8, 400) * SECTOR),
        "random": lambda: rng.randbytes(rng.randint(8, 400) * SECTOR),
        "png": lambda: png_like(rng, rng.randint(20, 300) * 1024),
        "zip": lambda: zip_like(rng, rng.randint(20, 300) * 1024, text),
        "document": lambda: document(rng.randint(16, 200) * 1024),
    }

    def photo_of(least):
        while True:
            photo = photos.make()
            if len(photo) - scan_data_start(photo) >= least:
                return photo

    truth = {}
    chains = {}
    # The files, in order: ("photo", name, bytes), ("filler", kind), ("split", name, bytes, kind).
    items = []
    for number, kind in enumerate(["text", "zeros", "random", "photo", "png", "zip", "document"]):
        items.append(("split", "split%d-%s" % (number + 1, kind), photo_of(24 * SECTOR), kind))
    laid = sum(len(item[2]) for item in items)
    count = 0
    while laid < args.size * 3 // 4:
        count += 1
        if rng.random() < 0.6:
            photo = photos.make()
            items.append(("photo", "whole%d" % count, photo))
            laid += len(photo)
        else:
            kind = rng.choice(sorted(fillers))
            items.append(("filler", kind))
            laid += 120 * 1024
    rng.shuffle(items)
    parts = []
    at = 0

    def put(data):
        nonlocal at
        data = sectors(data)
        parts.append(data)
        at += len(data)
        return at - len(data)

    def put_photo(name, photo):
        truth[name] = photo
        chains[name] = [(put(photo), len(photo))]

    put(bytes(32 * SECTOR))
    for item in items:
        if item[0] == "photo":
            put_photo(item[1], item[2])
        elif item[0] == "filler":
            put(fillers[item[1]]())
        else:
            _, name, photo, kind = item
            first = scan_data_start(photo) // SECTOR + 1
            cut = rng.randint(first, max(first, len(photo) // SECTOR - 2)) * SECTOR
            truth[name] = photo
            head = put(photo[:cut])
            if kind == "photo":
                put_photo(name + "-between", photos.make())
            else:
                put(fillers[kind]())
            chains[name] = [(head, cut), (put(photo[cut:]), len(photo) - cut)]
    if at < args.size:
        put(rng.randbytes(args.size - at))
    with open(args.card, "wb") as f:
        for part in parts:
            f.write(part)
    return truth, chains


# Images of photos in pieces with no file system, as the carving challenges made them: pieces
# out of order (shuffled), or three and four photos woven together (A1 B1 C1 A2 B2 C2 ...),
# pieces of 1 to 64 units, among text, zeros, random bytes, other JPEGs and other files.

def scattered_image(args, rng, photos):
    unit = args.cluster
    woven = args.kind == "woven"
    text = b"The quick brown fox jumps over the lazy dog. Recovered notes, line %d.\n"
    truth = {}
    chains = {}

    def padded(data):
        return data + bytes(-len(data) % unit)

    def filler():
        kind = rng.choice(["text", "zeros", "random", "jpeg", "pdf", "png", "zip"])
        units = rng.randint(1, 16)
        if kind == "text":
            body = b"".join(text.replace(b"%d", b"%d" % i) for i in range(units * unit // 60 + 1))
        elif kind == "zeros":
            body = bytes(units * unit)
        elif kind == "random":
            body = rng.randbytes(units * unit)
        elif kind == "jpeg":
            return ("jpeg", photos.make())
        else:
            head = {"pdf": b"%PDF-1.4\n", "png": b"\x89PNG\r\n\x1a\n", "zip": b"PK\x03\x04"}[kind]
            body = head + rng.randbytes(units * unit - len(head))
        return (kind, body[:units * unit])

    def pieces_of(photo):
        # The first piece holds the headers and some data: the cuts lie in the entropy-coded data.
        units = (len(photo) + unit - 1) // unit
        first = scan_data_start(photo) // unit + 1
        cuts = []
        at = min(units, first + rng.randint(1, 64))
        while at < units:
            cuts.append(at)
            at += rng.randint(1, 64)
        edges = [0] + cuts + [units]
        return [photo[a * unit:b * unit] for a, b in zip(edges, edges[1:])]

    def photo_in_pieces():
        while True:
            photo = photos.make()
            pieces = pieces_of(photo)
            if len(pieces) >= 2:
                return photo, pieces

    # Items: ("piece", name, index, bytes) or ("filler", kind, bytes); laid in order.
    items = []
    count = 0
    for group in range(args.groups):
        if woven:
            members = []
            for _ in range(rng.choice([3, 4])):
                count += 1
                photo, pieces = photo_in_pieces()
                members.append(("photo%d" % count, photo, pieces))
            for name, photo, _ in members:
                truth[name] = photo
            for r in range(max(len(p) for _, _, p in members)):
                for name, _, pieces in members:
                    if r < len(pieces):
                        items.append(("piece", name, r, pieces[r]))
                if rng.random() < 0.2:
                    items.append(("filler",) + filler())
            items.append(("filler",) + filler())
        else:
            count += 1
            photo, pieces = photo_in_pieces()
            name = "photo%d" % count
            truth[name] = photo
            for r, piece in enumerate(pieces):
                items.append(("piece", name, r, piece))
            items.append(("filler",) + filler())
            items.append(("filler",) + filler())
    if not woven:
        rng.shuffle(items)
    runs = {}
    with open(args.card, "wb") as out:
        out.write(padded(b"".join(text.replace(b"%d", b"%d" % i) for i in range(40))))
        for item in items:
            at = out.tell()
            if item[0] == "piece":
                _, name, r, piece = item
                runs.setdefault(name, {})[r] = (at, len(piece))
                out.write(padded(piece))
            else:
                kind, body = item[1], item[2]
                if kind == "jpeg":
                    count += 1
                    truth["whole%d" % count] = body
                    chains["whole%d" % count] = [(at, len(body))]
                out.write(padded(body))
        out.write(bytes(4 * unit))
    for name, pieces in runs.items():
        chains[name] = [pieces[r] for r in sorted(pieces)]
    return truth, chains


UNITS = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}


def size_of(text):
    return int(text[:-1]) * UNITS[text[-1]] if text[-1] in UNITS else int(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("kind", choices=["fat", "exfat", "pieces", "challenge", "woven", "shuffled"])
    parser.add_argument("card")
    parser.add_argument("size", nargs="?", default="16M")
    parser.add_argument("cluster", nargs="?", default="4K")
    parser.add_argument("manifest", nargs="?")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--fat", type=int, choices=[16, 32], default=32)
    parser.add_argument("--largest", default="3M", help="the largest photo")
    parser.add_argument("--groups", type=int, default=8,
                        help="woven: groups of three or four photos; shuffled: photos")
    parser.add_argument("--reformat", action="store_true",
                        help="fat: made with mkfs.vfat, quick-formatted with mformat onto "
                        "clusters half a cluster off the first ones")
    parser.add_argument("--size", dest="image_size", default="35M",
                        help="challenge: the image's size")
    parser.add_argument("--restart-share", type=float, default=0.25,
                        help="the share of photos given restart markers (jpegtran -restart "
                        "1, 2 or 4 rows of MCUs)")
    parser.add_argument("--restart-in-mcus", action="store_true",
                        help="restart markers every 8, 16 or 32 MCUs rather than rows of them")
    args = parser.parse_args()
    laid_out = args.kind in ("pieces", "challenge")
    if laid_out:
        args.manifest = args.size
    scattered = args.kind in ("woven", "shuffled")
    if laid_out:
        args.size = size_of(args.image_size)
    else:
        args.size = 0 if scattered else size_of(args.size)
    args.cluster = SECTOR if laid_out else size_of(args.cluster)
    rng = random.Random(args.seed)
    with tempfile.TemporaryDirectory() as scratch:
        if args.kind == "challenge":
            truth, chains = challenge_image(args, rng, scratch)
            write_manifest(args.manifest, args.card, truth, chains)
            return
        photos = Photos(rng, scratch, 2 * args.cluster if args.kind != "pieces" else 4096,
                        size_of(args.largest), restart_share=args.restart_share,
                        restart_in_mcus=args.restart_in_mcus)
        if args.kind == "fat":
            truth, chains = fat_card(args, rng, photos, scratch)
        elif args.kind == "exfat":
            truth, chains = exfat_card(args, rng, photos, scratch)
        elif scattered:
            truth, chains = scattered_image(args, rng, photos)
        else:
            truth, chains = pieces_image(args, rng, photos)
    write_manifest(args.manifest, args.card, truth, chains)


if __name__ == "__main__":
    sys.exit(main())
