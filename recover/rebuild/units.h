// Where an input's allocation units lie: the grid on which a file system cuts the files it
// stores, read from the boot sector or superblock of a FAT12/16/32, exFAT, NTFS or ext2/3/4 file
// system at the input's start or at a partition's start (MBR or GPT). A photo stored in pieces
// starts each piece, and ends all but its last, on that grid.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

// One stretch of the input cut into units: offsets `base + k * unit` from `begin` to `end`.
struct UnitGrid {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t base = 0;  // where the file system's data area starts: a unit boundary
  std::uint64_t unit = 0;
  std::string kind;      // "FAT32", "exFAT"... or "sectors" where no file system was found
  bool guessed = false;  // no file system gave it

  // The first unit boundary at or after `at`.
  std::uint64_t boundary_at_or_after(std::uint64_t at) const {
    if (at <= base) return base;
    return base + (at - base + unit - 1) / unit * unit;
  }
  bool holds(std::uint64_t at) const { return at >= begin && at < end; }
};

// The grids of the file systems that the open input `fd` of `size` bytes holds, in the order of
// their offsets. Where it holds none, two grids over the whole input, to be tried in turn:
// 4 KiB, then 512-byte sectors.
std::vector<UnitGrid> find_unit_grids(platform::FileHandle fd, std::uint64_t size);
