#!/usr/bin/env python3
"""Writes one benchmark input, the same bytes for the same seed.

Kinds:
  disk   like a used disk image: runs of random bytes (as compressed data looks), zero
         sectors and text, with about 17% of its bytes in JPEG photos placed at 512-byte
         sector offsets
  zeros  nothing but zero bytes: not one 0xFF
  random random bytes, as compressed or encrypted data looks: an 0xFF in every 256
  dense  JPEG photos back to back, then zeros up to the size
  tiny   100,000 tiny JPEG images (about 80 bytes each) back to back, then zeros up to the size
         (8M at least)

The photos are the test fixtures and, when the folder is there, the shared camera photos in
../shared/corpus beside the source folder.

For the disk kind, --damaged SHARE makes that share of the placed photos damaged: cut (only a
first part of the photo is placed, whatever follows it comes next) or spliced (64 KiB of
another photo's entropy-coded data inserted into its own, so that its structure still holds).
--manifest FILE lists every placed photo, one line each: its offset, its length as placed,
whole, cut or spliced, and its file name. Without --damaged the input is the same as before.

For the dense kind, --distinct gives each photo placed a comment segment of its own number
right after its start of image, so that no two hold the same bytes: every photo is an output
of its own, as on a card of many photos, not a duplicate of an earlier one.

Usage: make_inputs.py KIND SIZE OUTPUT [--seed N] [--damaged SHARE] [--manifest FILE]
                      [--distinct]
(SIZE in bytes, or with K, M or G: MiB...)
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


SPLICE = 64 * 1024
# Only photos this large lend their middle to a splice: it is entropy-coded data there.
SPLICE_DONOR = 4 * SPLICE


class Photo(bytes):
    """A photo's bytes, with the name of its file."""

    def __new__(cls, data, name):
        photo = super().__new__(cls, data)
        photo.name = name
        return photo


def load_photos():
    photos = []
    for folder in PHOTO_DIRS:
        if folder.is_dir():
            photos += [Photo(path.read_bytes(), path.name) for path in sorted(folder.glob("*.jpg"))]
    if not photos:
        sys.exit("no photos found in " + ", ".join(map(str, PHOTO_DIRS)))
    return photos


def is_data_only(data):
    """Whether every FF in `data` is followed by 00 or a restart marker: bytes that can stand
    in entropy-coded data without ending it."""
    at = data.find(b"\xff")
    while at != -1:
        if at + 1 >= len(data) or not (data[at + 1] == 0 or 0xD0 <= data[at + 1] <= 0xD7):
            return False
        at = data.find(b"\xff", at + 2)
    return True


def spliced(rng, photo, photos):
    """The photo with 64 KiB of another's entropy-coded data inserted in the last part of its
    own, or None when no photo lends itself."""
    donors = [other for other in photos if len(other) >= SPLICE_DONOR and other is not photo]
    if not donors or len(photo) < 1024:
        return None
    for _ in range(100):
        donor = rng.choice(donors)
        start = rng.randrange(len(donor) // 3, len(donor) - SPLICE - len(donor) // 4)
        piece = donor[start : start + SPLICE]
        cut = rng.randrange(len(photo) * 3 // 5, len(photo) - 2)
        if is_data_only(piece) and is_data_only(photo[cut - 1 : cut + 1]) and photo[cut - 1] != 0xFF:
            return photo[:cut] + piece + photo[cut:]
    return None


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


def write_disk(out, size, rng, photos, damaged=0.0, manifest=None):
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
            name, kind = photo.name, "whole"
            if damaged > 0 and rng.random() < damaged:
                if rng.random() < 0.5:
                    kind, photo = "cut", photo[: rng.randrange(len(photo) // 2, len(photo) - 2)]
                else:
                    joined = spliced(rng, photo, photos)
                    if joined is not None:
                        kind, photo = "spliced", joined
            if manifest is not None and written + len(photo) <= size:
                manifest.write(f"{written} {len(photo)} {kind} {name}\n")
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


def write_random(out, size, rng):
    for start in range(0, size, CHUNK):
        out.write(rng.randbytes(min(CHUNK, size - start)))


def tiny_image(rng):
    """A small image with a structure like a real one's: an APP0, a frame header, a table, one
    scan of a few random bytes (FFs stuffed) and the end."""
    def segment(code, body):
        return bytes([0xFF, code]) + (len(body) + 2).to_bytes(2, "big") + body
    scan = rng.randbytes(rng.randint(8, 24)).replace(b"\xFF", b"\xFF\x00")
    return (b"\xFF\xD8" + segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
            + segment(0xC0, bytes([8, 0, 8, 0, 8, 1, 1, 0x11, 0]))
            + segment(0xC4, bytes([0, 1]) + bytes(15) + bytes([0x2A]))
            + segment(0xDA, bytes([1, 1, 0, 0, 0x3F, 0])) + scan + b"\xFF\xD9")


TINY_IMAGES = 100_000


def write_tiny(out, size, rng):
    written = 0
    for _ in range(TINY_IMAGES):
        image = tiny_image(rng)
        if written + len(image) > size:
            break
        out.write(image)
        written += len(image)
    write_zeros(out, size - written)


def write_dense(out, size, rng, photos, distinct=False):
    written = 0
    while True:
        photo = rng.choice(photos)
        if distinct:
            note = b"kavrel bench photo %d" % written
            photo = photo[:2] + b"\xff\xfe" + (len(note) + 2).to_bytes(2, "big") + note + photo[2:]
        if written + len(photo) > size:
            break
        out.write(photo)
        written += len(photo)
    write_zeros(out, size - written)


def main():
    parser = argparse.ArgumentParser(description="Writes one benchmark input.")
    parser.add_argument("kind", choices=["disk", "zeros", "random", "dense", "tiny"])
    parser.add_argument("size", type=parse_size)
    parser.add_argument("output", type=pathlib.Path)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--damaged", type=float, default=0.0)
    parser.add_argument("--manifest", type=pathlib.Path)
    parser.add_argument("--distinct", action="store_true")
    args = parser.parse_args()

    rng = random.Random(args.seed)
    with open(args.output, "wb", buffering=CHUNK) as out:
        if args.kind == "disk":
            manifest = open(args.manifest, "w") if args.manifest else None
            write_disk(out, args.size, rng, load_photos(), args.damaged, manifest)
            if manifest is not None:
                manifest.close()
        elif args.kind == "zeros":
            write_zeros(out, args.size)
        elif args.kind == "random":
            write_random(out, args.size, rng)
        elif args.kind == "tiny":
            write_tiny(out, args.size, rng)
        else:
            write_dense(out, args.size, rng, load_photos(), args.distinct)


if __name__ == "__main__":
    main()
