#!/usr/bin/env python3
"""Times kavrel-recover's rebuilding on hostile inputs, against the same run with --no-rebuild.

    rebuild_hostile.py BUILD SCRATCH DISK_IMAGE [--jobs 8] [--repeat 3]

DISK_IMAGE is a disk-like input with photos cut short (bench/make_inputs.py disk 1G ... --damaged
0.2): its bytes from 20 MiB on fill the GPT inputs. The inputs:
  gpt-1, gpt-128  64 MiB: a GPT naming 1 or 128 partitions, every one the same NTFS volume of
                  512-byte clusters, holding 62 MiB of DISK_IMAGE: one budget of joins for them
                  all, whatever the number of grids
  sparse          64 GiB with nothing but half a camera photo at 32 GiB: holes passed over
  progressive     a progressive photo of 757 scans (more than the decoder takes), 2 MB, then
                  another photo's entropy-coded data to 8 MiB: made with the tests' encoder,
                  compiled here with g++ and libjpeg
For each it prints the joins tried and the best time of --repeat runs with and without
--no-rebuild, and their ratio.
"""

import argparse
import os
import re
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
CORPUS = os.path.join(os.path.dirname(SOURCE), "shared", "corpus")
MIB = 1 << 20
SECTOR = 512

PROGRESSIVE = r"""
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include "tests/jpeg_encoder.h"
// A PPM (P6) on standard input, as a progressive JPEG of 757 scans on standard output.
int main() {
  std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  unsigned w = 0, h = 0, most = 0;
  int header = 0;
  if (std::sscanf(in.c_str(), "P6 %u %u %u%n", &w, &h, &most, &header) != 3) return 1;
  const auto from = in.begin() + header + 1;
  std::vector<unsigned char> pixels(from, from + std::size_t{w} * h * 3);
  test::EncoderSettings settings;
  settings.progressive = true;
  settings.quality = 92;
  settings.full_chroma = true;
  settings.script.push_back(jpeg_scan_info{3, {0, 1, 2, 0}, 0, 0, 0, 0});
  for (int c = 0; c < 3; ++c) {
    for (int k = 1; k < 64; ++k) {
      for (int al = 3; al >= 0; --al)
        settings.script.push_back(jpeg_scan_info{1, {c, 0, 0, 0}, k, k, al == 3 ? 0 : al + 1, al});
    }
  }
  const std::string out = test::encode_pixels(pixels, w, h, 3, settings);
  std::fwrite(out.data(), 1, out.size(), stdout);
}
"""


def gpt_image(path, partitions, disk):
    size = 64 * MIB
    image = bytearray(size)
    image[446 + 4] = 0xEE
    image[446 + 8:446 + 12] = struct.pack("<I", 1)
    image[510:512] = b"\x55\xaa"
    image[SECTOR:SECTOR + 8] = b"EFI PART"
    image[SECTOR + 72:SECTOR + 80] = struct.pack("<Q", 2)
    image[SECTOR + 80:SECTOR + 84] = struct.pack("<I", partitions)
    image[SECTOR + 84:SECTOR + 88] = struct.pack("<I", 128)
    for i in range(partitions):
        entry = 2 * SECTOR + 128 * i
        image[entry] = 1
        image[entry + 32:entry + 40] = struct.pack("<Q", MIB // SECTOR)
    image[MIB + 3:MIB + 11] = b"NTFS    "
    image[MIB + 11:MIB + 13] = struct.pack("<H", SECTOR)
    image[MIB + 13] = 1
    image[MIB + 40:MIB + 48] = struct.pack("<Q", (size - MIB) // SECTOR - 1)
    image[MIB + 510:MIB + 512] = b"\x55\xaa"
    with open(disk, "rb") as f:
        f.seek(20 * MIB)
        image[2 * MIB:] = f.read(size - 2 * MIB)
    with open(path, "wb") as out:
        out.write(image)


def sparse_image(path):
    photo = open(os.path.join(CORPUS, "mobile-jolla.jpg"), "rb").read()
    with open(path, "wb") as out:
        out.truncate(64 << 30)
        out.seek(32 << 30)
        out.write(photo[:len(photo) // 2])


def progressive_image(path, scratch):
    program = os.path.join(scratch, "progressive")
    source = program + ".cpp"
    with open(source, "w") as f:
        f.write(PROGRESSIVE)
    subprocess.run(["g++", "-std=c++20", "-O2", "-I" + SOURCE, source,
                    os.path.join(SOURCE, "tests", "jpeg_encoder.cpp"), "-ljpeg", "-o", program],
                   check=True)
    pixels = subprocess.run(["djpeg", os.path.join(CORPUS, "hdr-iphone_hdr_YES.jpg")],
                            check=True, capture_output=True).stdout
    photo = subprocess.run([program], input=pixels, check=True, capture_output=True).stdout
    other = open(os.path.join(CORPUS, "mobile-jolla.jpg"), "rb").read()
    data = other[other.find(b"\xff\xda") + 200:-2]
    image = bytearray(photo[:2 * MIB])
    while len(image) < 8 * MIB:
        image += data
    with open(path, "wb") as out:
        out.write(image[:8 * MIB])


def timed(command):
    start = time.monotonic()
    done = subprocess.run(command, check=True, capture_output=True, text=True)
    return time.monotonic() - start, done.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("scratch")
    parser.add_argument("disk")
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    binary = os.path.join(args.build, "kavrel-recover")
    os.makedirs(args.scratch, exist_ok=True)
    inputs = {
        "gpt-1": lambda p: gpt_image(p, 1, args.disk),
        "gpt-128": lambda p: gpt_image(p, 128, args.disk),
        "sparse": sparse_image,
        "progressive": lambda p: progressive_image(p, args.scratch),
    }
    for name, make in inputs.items():
        path = os.path.join(args.scratch, name + ".img")
        if not os.path.exists(path):
            make(path)
        out = os.path.join(args.scratch, "out")
        best = {}
        joins = "?"
        for _ in range(args.repeat):
            for label, extra in (("rebuilding", []), ("--no-rebuild", ["--no-rebuild"])):
                subprocess.run(["rm", "-rf", out], check=True)
                seconds, summary = timed([binary, "-j", str(args.jobs)] + extra + ["-o", out, path])
                best[label] = min(best.get(label, seconds), seconds)
                if not extra:
                    joins = re.search(r"(\d+) joins tried", summary).group(1)
        print("%-12s %s joins tried; rebuilding %.3f s, --no-rebuild %.3f s, ratio %.2f" %
              (name, joins, best["rebuilding"], best["--no-rebuild"],
               best["rebuilding"] / best["--no-rebuild"]), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
