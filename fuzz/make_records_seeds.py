#!/usr/bin/env python3
"""Makes the seeds of the record readers' fuzz targets in fuzz/records_seeds/, 64 KiB each:

- ntfs_small.bin: an NTFS volume built here record by record: 512-byte clusters, a table of 32
  records of 1 KiB at cluster 16, the root, a folder, a photo in two pieces out of order, a
  deleted file, a resident one, one with a DOS and a long name, and a stray record of an
  earlier table past the end of this one.
- ext4_small.bin: an ext4 file system made by mkfs.ext4 (1 KiB blocks, 16 inodes, no journal)
  and written by debugfs: a folder, three files, one of them removed.
- ext4_journal.bin: the same, with a journal of six blocks put in by hand: its superblock, a
  descriptor of two blocks (the inode table block and the folder block as they were before the
  removal, which zeroed the removed file's extents as the kernel does) and a commit block.

- exfat_small.bin: an exFAT volume built here entry by entry (512-byte clusters, mkfs.exfat
  makes none this small): the bitmap and up-case entries, a photo in three pieces out of order
  by its chain, a folder holding a photo stored whole (NoFatChain), and a deleted file whose
  clusters that photo took since, so that the rebuilding would not search from its first one.

Run it from anywhere, with the names of the seeds to make (all when none); the ext4 ones need
mkfs.ext4 and debugfs (e2fsprogs).
"""

import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "records_seeds")

CLUSTER = 512
RECORD = 1024
TABLE = 16  # the table's first cluster
VOLUME = 64 * 1024


def attribute(kind, value):
    a = bytearray(24)
    struct.pack_into("<IH", a, 16, len(value), 24)
    struct.pack_into("<I", a, 0, kind)
    a += value
    a += bytes(-len(a) % 8)
    struct.pack_into("<I", a, 4, len(a))
    return bytes(a)


def file_name(parent, sequence, name, space):
    v = bytearray(66)
    struct.pack_into("<Q", v, 0, parent | sequence << 48)
    v[64] = len(name)
    v[65] = space
    return attribute(0x30, bytes(v) + name.encode("utf-16-le"))


def times(created, modified):
    v = bytearray(72)
    struct.pack_into("<QQ", v, 0, created, modified)
    return attribute(0x10, bytes(v))


def data_runs(runs, size):
    a = bytearray(64)
    struct.pack_into("<I", a, 0, 0x80)
    a[8] = 1
    struct.pack_into("<H", a, 32, 64)
    struct.pack_into("<QQQ", a, 40, (size + CLUSTER - 1) // CLUSTER * CLUSTER, size, size)
    a += runs
    a += bytes(8 - len(a) % 8)
    struct.pack_into("<I", a, 4, len(a))
    return bytes(a)


def record(number, flags, attributes, sequence=1):
    r = bytearray(RECORD)
    r[0:4] = b"FILE"
    struct.pack_into("<HH", r, 4, 0x30, 3)
    struct.pack_into("<HHHH", r, 16, sequence, 1, 0x38, flags)
    struct.pack_into("<I", r, 28, RECORD)
    struct.pack_into("<I", r, 44, number)
    r[0x38 : 0x38 + len(attributes)] = attributes
    struct.pack_into("<I", r, 0x38 + len(attributes), 0xFFFFFFFF)
    struct.pack_into("<I", r, 24, 0x38 + len(attributes) + 8)
    struct.pack_into("<H", r, 0x30, 7)
    for i in (1, 2):
        r[0x30 + 2 * i : 0x32 + 2 * i] = r[i * 512 - 2 : i * 512]
        struct.pack_into("<H", r, i * 512 - 2, 7)
    return bytes(r)


def ntfs():
    v = bytearray(VOLUME)
    v[3:11] = b"NTFS    "
    struct.pack_into("<HB", v, 11, 512, 1)
    struct.pack_into("<QQ", v, 40, VOLUME // 512 - 1, TABLE)
    v[64] = 0xF6

    def put(number, r):
        v[TABLE * CLUSTER + number * RECORD : TABLE * CLUSTER + (number + 1) * RECORD] = r

    when = (1718114602 + 11644473600) * 10**7
    put(0, record(0, 1, file_name(5, 5, "$MFT", 3) + data_runs(b"\x11\x40\x10\x00", 32 * RECORD)))
    put(5, record(5, 3, file_name(5, 5, ".", 3), 5))
    put(20, record(20, 3, file_name(5, 5, "DCIM", 1), 4))
    # Four clusters at 100, then four at 90.
    photo = b"\x11\x04\x64\x11\x04\xF6\x00"
    put(16, record(16, 1, times(when, when) + file_name(20, 4, "IMG_0001.JPG", 1) + data_runs(photo, 4000)))
    put(17, record(17, 0, times(when, when) + file_name(20, 4, "IMG_0002.JPG", 1) + data_runs(b"\x11\x02\x6E\x00", 1000), 2))
    put(18, record(18, 1, file_name(5, 5, "NOTE.TXT", 1) + attribute(0x80, b"hello")))
    put(19, record(19, 1, file_name(5, 5, "PHOTO~1.JPG", 2) + file_name(5, 5, "Photo of the day.jpg", 1) + data_runs(b"\x11\x02\x78\x00", 1024)))
    stray = record(40, 1, file_name(5, 5, "OLD.JPG", 1) + data_runs(b"\x11\x02\x7C\x00", 1024))
    v[112 * CLUSTER : 112 * CLUSTER + RECORD] = stray
    for cluster in range(88, 128):
        if cluster != 112 and cluster != 113:
            v[cluster * CLUSTER : (cluster + 1) * CLUSTER] = bytes([cluster]) * CLUSTER
    return bytes(v)


def run(*words):
    return subprocess.run(words, check=True, capture_output=True, text=True).stdout


def debugfs(image, *commands, write=True):
    if not write:  # one command, its output alone
        return run("debugfs", "-R", commands[0], image)
    script = "\n".join(commands) + "\n"
    words = ["debugfs", "-w", "-f", "-", image]
    return subprocess.run(words, input=script, check=True, capture_output=True, text=True).stdout


def ext4(folder, journal):
    image = os.path.join(folder, "ext4.img")
    # A file of the volume's size first: mkfs.ext4 does not write up to its end.
    with open(image, "wb") as f:
        f.truncate(VOLUME)
    run("mkfs.ext4", "-q", "-F", "-b", "1024", "-N", "16", "-O", "^has_journal,^resize_inode", image)
    names = []
    for i, size in enumerate((3000, 2500, 1800)):
        path = os.path.join(folder, "f%d" % i)
        with open(path, "wb") as f:
            f.write(bytes([0x41 + i]) * size)
        names.append(path)
    commands = ["mkdir DCIM"]
    commands += ["write %s DCIM/IMG_000%d.JPG" % (p, i + 1) for i, p in enumerate(names)]
    commands += ["set_inode_field DCIM/IMG_000%d.JPG mtime 20240611140322" % (i + 1) for i in range(3)]
    if journal:
        zeros = os.path.join(folder, "zeros")
        with open(zeros, "wb") as f:
            f.write(b"\xff" * (6 * 1024))  # not zeros, which debugfs would leave as a hole
        commands.append("write %s .journal" % zeros)
    debugfs(image, *commands)
    imap = debugfs(image, "imap DCIM/IMG_0002.JPG", write=False)
    table_block = int(imap.split("located at block ")[1].split(",")[0])
    number = int(debugfs(image, "stat DCIM/IMG_0002.JPG", write=False).split("Inode: ")[1].split()[0])
    folder_block = int(debugfs(image, "blocks DCIM", write=False).split()[0])
    with open(image, "rb") as f:
        before = f.read()
    debugfs(image, "rm DCIM/IMG_0002.JPG")
    with open(image, "r+b") as f:
        data = bytearray(f.read())
        # As the kernel does: the removed file's size and extents zeroed.
        inode = table_block * 1024 + int(imap.split("offset 0x")[1].split()[0], 16)
        struct.pack_into("<I", data, inode + 4, 0)
        struct.pack_into("<H", data, inode + 40 + 2, 0)
        if journal:
            blocks = [int(b) for b in debugfs(image, "blocks .journal", write=False).split()]
            journal_number = int(debugfs(image, "stat .journal", write=False).split("Inode: ")[1].split()[0])
            struct.pack_into("<I", data, 1024 + 224, journal_number)
            struct.pack_into("<I", data, 1024 + 92, struct.unpack_from("<I", data, 1024 + 92)[0] | 4)
            magic = 0xC03B3998
            sb = bytearray(1024)
            struct.pack_into(">IIIIIIII", sb, 0, magic, 4, 1, 1024, len(blocks), 1, 5, 0)
            struct.pack_into(">I", sb, 40, 0x10)  # checksums v3: tags of 16 bytes
            descriptor = bytearray(1024)
            struct.pack_into(">III", descriptor, 0, magic, 1, 5)
            struct.pack_into(">IIII", descriptor, 12, table_block, 0, 0, 0)  # a UUID follows
            struct.pack_into(">IIII", descriptor, 12 + 16 + 16, folder_block, 0x2 | 0x8, 0, 0)
            commit = bytearray(1024)
            struct.pack_into(">III", commit, 0, magic, 2, 5)
            copies = [sb, descriptor, before[table_block * 1024 : (table_block + 1) * 1024],
                      before[folder_block * 1024 : (folder_block + 1) * 1024], commit]
            for block, copy in zip(blocks, copies):
                data[block * 1024 : (block + 1) * 1024] = copy
        f.seek(0)
        f.write(data)
    with open(image, "rb") as f:
        return f.read(), number


def exfat_set(name, first, size, contiguous, deleted=False, folder=False):
    """The file, stream and name entries of one file, their checksum set."""
    units = name.encode("utf-16-le")
    parts = -(-len(name) // 15)
    entries = bytearray(32 * (2 + parts))
    entries[0], entries[1] = 0x85, 1 + parts
    struct.pack_into("<H", entries, 4, 0x10 if folder else 0x20)
    struct.pack_into("<I", entries, 12, (2024 - 1980) << 25 | 6 << 21 | 11 << 16 | 14 << 11)
    entries[32], entries[33], entries[35] = 0xC0, 0x01 | (0x02 if contiguous else 0), len(name)
    struct.pack_into("<QIQ", entries, 40, size, 0, 0)
    struct.pack_into("<IQ", entries, 52, first, size)
    for k in range(parts):
        entries[64 + 32 * k] = 0xC1
        chunk = units[30 * k:30 * k + 30]
        entries[66 + 32 * k:66 + 32 * k + len(chunk)] = chunk
    checksum = 0
    for i, byte in enumerate(entries):
        if i not in (2, 3):
            checksum = ((checksum >> 1) | ((checksum & 1) << 15)) + byte & 0xFFFF
    struct.pack_into("<H", entries, 2, checksum)
    if deleted:
        for at in range(0, len(entries), 32):
            entries[at] &= 0x7F
    return bytes(entries)


def exfat():
    sector = cluster = 512
    heap, clusters, root = 32, 96, 4  # in sectors, clusters, a cluster
    image = bytearray(VOLUME)
    boot = image
    boot[0:3] = b"\xeb\x76\x90"
    boot[3:11] = b"EXFAT   "
    struct.pack_into("<QIIIII", boot, 72, VOLUME // sector, 24, 1, heap, clusters, root)
    boot[108], boot[109] = 9, 0
    boot[510:512] = b"\x55\xaa"

    def at(n):
        return (heap + n - 2) * sector

    table = {0: 0xFFFFFFF8, 1: 0xFFFFFFFF, 2: 0xFFFFFFFF, 3: 0xFFFFFFFF, 4: 0xFFFFFFFF,
             5: 0xFFFFFFFF, 10: 12, 12: 11, 11: 0xFFFFFFFF}
    for n, value in table.items():
        struct.pack_into("<I", image, 24 * sector + 4 * n, value)
    photos = {10: 1300, 30: 700, 28: 1900}  # first cluster: size
    for first in photos:
        image[at(first):at(first) + 3] = b"\xff\xd8\xff"
    bitmap = bytearray(clusters // 8)
    for n in (2, 3, 4, 5, 10, 11, 12, 30, 31):
        bitmap[(n - 2) // 8] |= 1 << ((n - 2) % 8)
    image[at(2):at(2) + len(bitmap)] = bitmap
    root_entries = bytearray(32)
    root_entries[0] = 0x81
    struct.pack_into("<IQ", root_entries, 20, 2, len(bitmap))
    upcase = bytearray(32)
    upcase[0] = 0x82
    struct.pack_into("<IQ", upcase, 20, 3, 2)
    root_entries += upcase
    root_entries += exfat_set("PHOTO.JPG", 10, photos[10], False)
    root_entries += exfat_set("DCIM", 5, cluster, True, folder=True)
    root_entries += exfat_set("OLD.JPG", 28, photos[28], True, deleted=True)
    image[at(root):at(root) + len(root_entries)] = root_entries
    folder = exfat_set("IMG_0001.JPG", 30, photos[30], True)
    image[at(5):at(5) + len(folder)] = folder
    return bytes(image)


def main():
    wanted = set(sys.argv[1:])
    os.makedirs(OUT, exist_ok=True)

    def wants(name):
        return not wanted or name in wanted

    if wants("ntfs_small.bin"):
        with open(os.path.join(OUT, "ntfs_small.bin"), "wb") as f:
            f.write(ntfs())
    if wants("exfat_small.bin"):
        with open(os.path.join(OUT, "exfat_small.bin"), "wb") as f:
            f.write(exfat())
    with tempfile.TemporaryDirectory() as folder:
        for name, journal in (("ext4_small.bin", False), ("ext4_journal.bin", True)):
            if not wants(name):
                continue
            image, _ = ext4(folder, journal)
            with open(os.path.join(OUT, name), "wb") as f:
                f.write(image)


if __name__ == "__main__":
    main()
