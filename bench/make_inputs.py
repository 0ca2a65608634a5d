#!/usr/bin/env python3
"""Writes one benchmark input, the same bytes for the same seed.

Kinds:
  disk   like a used disk image: runs of random bytes (as compressed data looks), zero
         sectors and text, with about 17% of its bytes in JPEG photos placed at 512-byte
         sector offsets
  zeros  nothing but zero bytes: not one 0xFF
  dense  JPEG photos back to back, then zeros up to the size

The photos are the test fixtures and, when the folder is there, the shared camera photos in
../shared/corpus beside the source folder.

Usage: make_inputs.py KIND SIZE OUTPUT [--seed N]   (SIZE in bytes, or with K, M or G: MiB...)
"""

import argparse
import pathlib
import random
import sys

SECTOR = 512
JPEG_SHARE = 0.17
CHUNK = 1 << 20

SOURCE_DIR = pathlib.Path(__file__).resolve().parent.parent
PHOTO_DIRS = [SOURCE_DIR / "tests" / "fixtures", SOURCE_DIR.parent / "shared" / "corpus"]

WORDS = ("the of and to in is was for on that with as by at from file image photo camera "
         "disk sector table index record name date size header block data page note log "
         "error open close read write user system value").split()


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    if text[-1:].upper() in units:
        return int(text[:-1]) * units[text[-1].upper()]
    return int(text)


def load_photos():
    photos = []
    for folder in PHOTO_DIRS:
        if folder.is_dir():
            photos += [path.read_bytes() for path in sorted(folder.glob("*.jpg"))]
    if not photos:
        sys.exit("no photos found in " + ", ".join(map(str, PHOTO_DIRS)))
    return photos


def make_text(rng, size):
    words = []
    length = 0
    while length < size:
        word = rng.choice(WORDS)
        words.append(word)
        length += len(word) + 1
        if rng.random() < 0.08:
            words.append("\n")
    return " ".join(words).encode()[:size]


def sectors(nbytes):
    return -(-nbytes // SECTOR) * SECTOR


def write_disk(out, size, rng, photos):
    text = make_text(rng, CHUNK)
    written = 0
    jpeg_bytes = 0

    def put(data):
        nonlocal written
        data = data[: size - written]
        out.write(data)
        written += len(data)

    while written < size:
        if jpeg_bytes < JPEG_SHARE * written:
            photo = rng.choice(photos)
            jpeg_bytes += min(len(photo), size - written)
            put(photo)
            # The rest of the photo's last sector holds whatever was there before.
            put(rng.randbytes(sectors(len(photo)) - len(photo)))
            continue
        kind = rng.random()
        if kind < 0.62:
            put(rng.randbytes(SECTOR * rng.randint(1, 512)))
        elif kind < 0.90:
            put(bytes(SECTOR * rng.randint(1, 1024)))
        else:
            count = SECTOR * rng.randint(1, 64)
            start = rng.randrange(0, len(text) - count)
            put(text[start : start + count])


def write_zeros(out, size):
    block = bytes(CHUNK)
    for start in range(0, size, CHUNK):
        out.write(block[: min(CHUNK, size - start)])


def write_dense(out, size, rng, photos):
    written = 0
    while True:
        photo = rng.choice(photos)
        if written + len(photo) > size:
            break
        out.write(photo)
        written += len(photo)
    write_zeros(out, size - written)


def main():
    parser = argparse.ArgumentParser(description="Writes one benchmark input.")
    parser.add_argument("kind", choices=["disk", "zeros", "dense"])
    parser.add_argument("size", type=parse_size)
    parser.add_argument("output", type=pathlib.Path)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    with open(args.output, "wb", buffering=CHUNK) as out:
        if args.kind == "disk":
            write_disk(out, args.size, rng, load_photos())
        elif args.kind == "zeros":
            write_zeros(out, args.size)
        else:
            write_dense(out, args.size, rng, load_photos())


if __name__ == "__main__":
    main()
