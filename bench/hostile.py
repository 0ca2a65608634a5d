#!/usr/bin/env python3
"""Times kavrel on hostile structures of growing size, to show that the scan stays linear in
time and constant in memory however its input is made.

Each input is one hostile kind over SIZE bytes, then 128 KiB of zeros and a small photo that
the scan must still find:
  zeros                 nothing but zero bytes, for comparison
  soi_storm             FF D8 repeated
  nested_soi            FF D8 FF E1 FF FF repeated: each SOI opens a longest segment over the next
  longest_segments      FF D8, then APP1 segments of the longest length, no end
  fill_bytes            FF D8, then FF fill bytes, no end
  fill_bytes_in_scan    an SOS, then FF fill bytes, no end
  restart_markers       an SOS, then RST0 to RST7 repeated, no end
  stuffed_bytes         an SOS, then FF 00 repeated, no end
  soi_storm_in_scan     an SOS, then FF D8 repeated
  false_pairs           64 KiB blocks, each two SOIs with the longest APP0 and a photo behind
  soi_ladder            FF D8 FF E1 FF FF repeated: each SOI skips 64 KiB into the others
  soi_funnels           3,000 SOIs whose APP1 lengths all lead to one SOS and 1 MiB of scan
                        data, repeated: every walk but the first ends where it lands
  metadata              49,937 bytes of camera metadata with two false SOIs whose lengths run
                        past its end, and a thumbnail, repeated
  container             151,552 bytes of a container whose false SOIs hop over a thumbnail
                        through runs of FF, repeated
  nested_images         images nested in each other's APP0, all ending at one FF D9, with an
                        input name so long that no output can be created: every image is found
                        and fails, which costs a look for its name, not its bytes

For each kind and size it writes the input into the scratch folder, reads it once so that it is
in the page cache, runs kavrel (standard input at end of input) REPEAT times and keeps the best
time. Prints one line per input: MB/s (10^6 bytes per second), nanoseconds per byte, peak
resident memory of the process, and the images found (1: the photo). A linear scan keeps
ns/byte level and memory flat as the size grows; the last column of each kind's largest size
gives its ns/byte over that of its smallest.

Usage: hostile.py BUILD_DIR SCRATCH_DIR [--sizes 16M,64M,256M] [--kinds K1,K2] [--repeat 3]
"""

import argparse
import os
import pathlib
import re
import struct
import sys
import time

SOI = b"\xFF\xD8"
EOI = b"\xFF\xD9"
CHUNK = 1 << 20


def segment(code, body):
    return bytes([0xFF, code]) + struct.pack(">H", len(body) + 2) + body


def frame(width, height):
    body = bytes([8]) + struct.pack(">HH", height, width) + bytes([3])
    body += b"".join(bytes([c, 0x11, 0]) for c in (1, 2, 3))
    return segment(0xC0, body)


SOS = segment(0xDA, bytes([1, 1, 0, 0, 0x3F, 0]))
DHT = segment(0xC4, bytes([0, 1]) + bytes(15) + bytes([0x2A]))
SCAN_DATA = bytes([0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD0, 0x78])
PHOTO = SOI + frame(64, 40) + SOS + SCAN_DATA + EOI
IN_SCAN = SOI + frame(64, 40) + SOS
RESTARTS = b"".join(bytes([0xFF, 0xD0 + n]) for n in range(8))
FALSE_SOI = b"\xFF\xD8\xFF\xE0\xFF\xFF"


def place(data, offset, part):
    data[offset:offset + len(part)] = part


def entropy_coded(size, seed):
    """Random bytes, each FF stuffed with a zero."""
    random = __import__("random").Random(seed)
    data = bytearray(random.randbytes(size))
    return bytes(data).replace(b"\xFF", b"\xFF\x00")


def false_pairs_block():
    block = bytearray(1 << 16)
    place(block, 0, FALSE_SOI + FALSE_SOI)
    place(block, 1000, PHOTO)
    return bytes(block)


def funnel():
    target = 1 << 16
    block = bytearray()
    for _ in range(3000):
        block += b"\xFF\xD8\xFF\xE1" + struct.pack(">H", target - len(block) - 4)
    block += bytes(target - len(block))
    place(block, 20000, PHOTO)
    return bytes(block) + SOS + entropy_coded(1 << 20, 7) + DHT + b"\x01"


def metadata():
    text = (b"Camera model, lens, exposure; " * 2000)[:49937]
    block = bytearray(text)
    place(block, 0x1F50, bytes([0xD8, 0xFF, 0xD8, 0xFF, 0xD8, 0xFF, 0x40, 0xFF, 0xD8, 0xFF]))
    place(block, 0x9D61, PHOTO)
    return bytes(block)


def container():
    hop = b"\xFF\xFF\xFF\xE1\xFF\xFF"
    block = bytearray(151552)
    for soi in (0x100, 0x110):
        place(block, soi, SOI + hop)
        place(block, soi + 2 + len(hop) + 0xFFFF - 2, hop)
    place(block, 0x19000, PHOTO)
    return bytes(block)


# kind: (head, unit repeated after it, tail after the units)
KINDS = {
    "zeros": (b"", b"\x00", b""),
    "soi_storm": (b"", SOI, b""),
    "nested_soi": (b"", SOI + b"\xFF\xE1\xFF\xFF", b""),
    "longest_segments": (SOI, b"\xFF\xE1\xFF\xFF" + bytes(0xFFFF - 2), b""),
    "fill_bytes": (SOI, b"\xFF", b""),
    "fill_bytes_in_scan": (IN_SCAN, b"\xFF", b""),
    "restart_markers": (IN_SCAN, RESTARTS, b""),
    "stuffed_bytes": (IN_SCAN, b"\xFF\x00", b""),
    "soi_storm_in_scan": (IN_SCAN, SOI, b""),
    "false_pairs": (b"", false_pairs_block(), b""),
    "soi_ladder": (b"", b"\xFF\xD8\xFF\xE1\xFF\xFF", b""),
    "soi_funnels": (b"", funnel(), b""),
    "metadata": (b"", metadata(), b""),
    "container": (b"", container(), b""),
    "nested_images": (SOI, segment(0xE0, b"n" * 1024 + SOI), frame(64, 40) + SOS + SCAN_DATA + EOI),
}
# Kinds whose input is named so that no output can be created: the name and a suffix are
# longer than a file name can be.
LONG_NAME = {"nested_images"}


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    if text[-1:].upper() in units:
        return int(text[:-1]) * units[text[-1].upper()]
    return int(text)


def make_input(path, kind, size):
    """Writes the input in chunks, so that this process stays small."""
    head, unit, tail = KINDS[kind]
    chunk = unit * max(1, CHUNK // len(unit))
    with open(path, "wb") as out:
        out.write(head)
        left = size - len(head)
        while left > 0:
            out.write(chunk[:left])
            left -= min(left, len(chunk))
        out.write(tail + bytes(1 << 17) + PHOTO)


def read_through(path):
    with open(path, "rb") as file:
        while file.read(CHUNK):
            pass


def peak_resident_kib(pid):
    """The process's peak resident memory so far, or None once it has ended."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def run_once(kavrel, path):
    """Runs kavrel on `path`; returns seconds, its peak resident KiB and the images found. The
    peak is read from the process while it runs (the system's own account for a child would
    count this larger process until its exec): growth in its last few milliseconds can be
    missed, never counted twice."""
    output_path = path.parent / "kavrel.out"
    peak = 0
    with open(os.devnull, "rb") as stdin, open(output_path, "wb") as stdout:
        actions = [(os.POSIX_SPAWN_DUP2, stdin.fileno(), 0), (os.POSIX_SPAWN_DUP2, stdout.fileno(), 1)]
        start = time.perf_counter()
        pid = os.posix_spawn(kavrel, [kavrel, str(path)], os.environ, file_actions=actions)
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            peak = max(peak, peak_resident_kib(pid) or 0)
            time.sleep(0.002)
        seconds = time.perf_counter() - start
    output = output_path.read_bytes()
    output_path.unlink()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"kavrel ended with status {status} on {path}")
    found = re.search(rb"-> done, (\d+) JPEG", output)
    return seconds, peak, int(found.group(1)) if found else -1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", type=pathlib.Path)
    parser.add_argument("scratch_dir", type=pathlib.Path)
    parser.add_argument("--sizes", default="16M,64M,256M")
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    kavrel = str((args.build_dir / "kavrel").resolve())
    sizes = [parse_size(text) for text in args.sizes.split(",")]
    kinds = args.kinds.split(",")
    for kind in kinds:
        if kind not in KINDS:
            sys.exit(f"unknown kind {kind}; kinds: {', '.join(KINDS)}")
    args.scratch_dir.mkdir(parents=True, exist_ok=True)

    print(f"{'kind':<20} {'MiB':>6} {'MB/s':>8} {'ns/byte':>8} {'peak RSS':>9} {'found':>5} {'ns/byte vs smallest':>20}")
    for kind in kinds:
        first_ns = None
        for size in sizes:
            name = "n" * 240 if kind in LONG_NAME else f"hostile_{kind}"
            path = args.scratch_dir / f"{name}.bin"
            make_input(path, kind, size)
            read_through(path)
            best, peak, found = None, 0, None
            for _ in range(args.repeat):
                seconds, rss, found = run_once(kavrel, path)
                best = seconds if best is None else min(best, seconds)
                peak = max(peak, rss)
                for output in path.parent.glob(path.name + "_*.jpg"):
                    output.unlink()
            total = path.stat().st_size
            ns = best * 1e9 / total
            first_ns = first_ns or ns
            ratio = f"{ns / first_ns:.2f}" if size == sizes[-1] and len(sizes) > 1 else ""
            print(f"{kind:<20} {size >> 20:>6} {total / best / 1e6:>8.0f} {ns:>8.2f} "
                  f"{peak / 1024:>7.1f}Mi {found:>5} {ratio:>20}", flush=True)
            path.unlink()


if __name__ == "__main__":
    main()
