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
  std::string kind;        // "FAT32", "exFAT"... or "sectors" where no file system was found
  bool guessed = false;    // no file system gave it
  bool from_data = false;  // the offsets of the images found gave it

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

// The grid that the offsets of the images found in an input show: the largest unit, from
// 1 KiB to 64 KiB, on whose boundaries at one residue nearly all of the sector-aligned offsets
// that lie between `begin` and `end` stand, as files' first clusters do. None (unit 0) when
// fewer than LEAST_OFFSETS do, or when they stand on nothing coarser than sectors.
UnitGrid grid_of_offsets(const std::vector<std::uint64_t>& offsets, std::uint64_t begin,
                         std::uint64_t end);
inline constexpr std::size_t LEAST_OFFSETS = 4;

// The grids to rebuild on, given `grids` (find_unit_grids()'s) and the offsets of the images
// found in the input. Each grid whose units do not hold the grid its offsets show (a card
// formatted anew with another layout: the photos' pieces lie on the old file system's
// clusters) gives way to that grid, then 4 KiB, then sectors, over the same stretch; where no
// file system was found, the offsets' grid comes before 4 KiB and sectors when 4 KiB units do
// not hold it.
std::vector<UnitGrid> fit_unit_grids(const std::vector<UnitGrid>& grids,
                                     const std::vector<std::uint64_t>& offsets);

// How the summary names a grid: "FAT32 4 KiB units", "2 KiB units from the data", "4 KiB
// units", "sectors".
std::string grid_name(const UnitGrid& grid);
