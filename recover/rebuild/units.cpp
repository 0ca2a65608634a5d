#include "recover/rebuild/units.h"

#include <algorithm>
#include <cstring>

#include "platform/folders.h"

namespace {

constexpr std::uint64_t SECTOR = 512;
constexpr std::uint64_t PAGE = 4096;
// The units a grid shown by the images' offsets may have.
constexpr std::uint64_t MOST_DATA_UNIT = std::uint64_t{64} << 10;
// A unit twice as large is taken while at least this many tenths of the offsets on the smaller
// one stand on it: past a file system's cluster, about half do.
constexpr std::size_t DATA_TENTHS = 9;
// A partition table names at most this many partitions that we look into.
constexpr unsigned MOST_PARTITIONS = 128;

using Sector = unsigned char[SECTOR];

unsigned little16(const unsigned char* p) { return p[0] | unsigned{p[1]} << 8; }
std::uint32_t little32(const unsigned char* p) {
  return little16(p) | std::uint32_t{little16(p + 2)} << 16;
}
std::uint64_t little64(const unsigned char* p) {
  return little32(p) | std::uint64_t{little32(p + 4)} << 32;
}

bool is_power_of_two(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

bool read_sector(platform::FileHandle fd, std::uint64_t offset, Sector& sector) {
  return platform::read_at(fd, sector, SECTOR, offset) == static_cast<std::ptrdiff_t>(SECTOR);
}

bool has_boot_signature(const Sector& sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }

// A FAT12/16/32 boot sector: its BIOS parameter block gives the sector size, the sectors per
// cluster, and the reserved sectors, FATs and root folder that come before the clusters.
bool read_fat(const Sector& boot, std::uint64_t start, UnitGrid& grid) {
  const unsigned bytes_per_sector = little16(boot + 11);
  const unsigned sectors_per_cluster = boot[13];
  const unsigned reserved = little16(boot + 14);
  const unsigned fats = boot[16];
  const unsigned root_entries = little16(boot + 17);
  const std::uint64_t total = little16(boot + 19) != 0 ? little16(boot + 19) : little32(boot + 32);
  const std::uint64_t fat_sectors =
      little16(boot + 22) != 0 ? little16(boot + 22) : little32(boot + 36);
  const bool jump = boot[0] == 0xEB || boot[0] == 0xE9;
  if (!jump || !has_boot_signature(boot) || bytes_per_sector < SECTOR || bytes_per_sector > PAGE ||
      !is_power_of_two(bytes_per_sector) || !is_power_of_two(sectors_per_cluster) ||
      reserved == 0 || fats == 0 || fats > 4 || fat_sectors == 0 || total == 0)
    return false;
  const std::uint64_t root_sectors = (root_entries * 32u + bytes_per_sector - 1) / bytes_per_sector;
  grid.base = start + (reserved + fats * fat_sectors + root_sectors) * bytes_per_sector;
  grid.unit = std::uint64_t{bytes_per_sector} * sectors_per_cluster;
  grid.begin = start;
  grid.end = start + total * bytes_per_sector;
  grid.kind = root_entries == 0 ? "FAT32" : "FAT12/16";
  return grid.base < grid.end;
}

// An exFAT boot sector: the sector and cluster sizes as powers of two, and where the cluster
// heap starts.
bool read_exfat(const Sector& boot, std::uint64_t start, UnitGrid& grid) {
  if (std::memcmp(boot + 3, "EXFAT   ", 8) != 0 || !has_boot_signature(boot)) return false;
  const unsigned sector_shift = boot[108];
  const unsigned cluster_shift = boot[109];
  if (sector_shift < 9 || sector_shift > 12 || sector_shift + cluster_shift > 25) return false;
  grid.begin = start;
  grid.end = start + (little64(boot + 72) << sector_shift);
  grid.base = start + (std::uint64_t{little32(boot + 88)} << sector_shift);
  grid.unit = std::uint64_t{1} << (sector_shift + cluster_shift);
  grid.kind = "exFAT";
  return grid.base < grid.end;
}

// An NTFS boot sector: clusters count from the start of the volume.
bool read_ntfs(const Sector& boot, std::uint64_t start, UnitGrid& grid) {
  if (std::memcmp(boot + 3, "NTFS    ", 8) != 0) return false;
  const unsigned bytes_per_sector = little16(boot + 11);
  const unsigned code = boot[13];
  // Past 128, the sectors per cluster are given as a negative power of two; clusters are at
  // most 2 MiB, so a larger power is no NTFS boot sector.
  if (code > 0x80 && 256 - code > 12) return false;
  const std::uint64_t sectors_per_cluster = code <= 0x80 ? code : std::uint64_t{1} << (256 - code);
  if (!is_power_of_two(bytes_per_sector) || bytes_per_sector < SECTOR || bytes_per_sector > PAGE ||
      !is_power_of_two(sectors_per_cluster))
    return false;
  grid.begin = grid.base = start;
  grid.end = start + (little64(boot + 40) + 1) * bytes_per_sector;
  grid.unit = bytes_per_sector * sectors_per_cluster;
  grid.kind = "NTFS";
  return true;
}

// An ext2/3/4 superblock, 1024 bytes into the volume: blocks count from its start.
bool read_ext(platform::FileHandle fd, std::uint64_t start, UnitGrid& grid) {
  Sector super;
  if (!read_sector(fd, start + 1024, super) || little16(super + 56) != 0xEF53) return false;
  const std::uint32_t log_size = little32(super + 24);
  if (log_size > 6) return false;
  grid.begin = grid.base = start;
  grid.unit = std::uint64_t{1024} << log_size;
  const std::uint64_t blocks = little32(super + 4) | std::uint64_t{little32(super + 0x150)} << 32;
  grid.end = start + blocks * grid.unit;
  grid.kind = "ext";
  return true;
}

// Whether the units of `grid` hold every boundary of `shown`.
bool holds_units(const UnitGrid& grid, const UnitGrid& shown) {
  return grid.unit <= shown.unit && shown.base % grid.unit == grid.base % grid.unit;
}

std::string size_name(std::uint64_t size) {
  if (size % (std::uint64_t{1} << 20) == 0) return std::to_string(size >> 20) + " MiB";
  if (size % 1024 == 0) return std::to_string(size >> 10) + " KiB";
  return std::to_string(size) + "-byte";
}

// The file system whose first sector is at `start`, if any.
bool read_file_system(platform::FileHandle fd, std::uint64_t start, UnitGrid& grid) {
  Sector boot;
  if (!read_sector(fd, start, boot)) return false;
  return read_exfat(boot, start, grid) || read_ntfs(boot, start, grid) ||
         read_fat(boot, start, grid) || read_ext(fd, start, grid);
}

// Where the partitions of a GPT start: its header in the second sector, then its entries.
std::vector<std::uint64_t> gpt_starts(platform::FileHandle fd) {
  std::vector<std::uint64_t> starts;
  Sector header;
  if (!read_sector(fd, SECTOR, header) || std::memcmp(header, "EFI PART", 8) != 0) return starts;
  const std::uint64_t entries = little64(header + 72);
  const std::uint32_t count = little32(header + 80);
  const std::uint32_t entry_size = little32(header + 84);
  if (entry_size < 128 || entry_size > SECTOR || SECTOR % entry_size != 0) return starts;
  Sector sector;
  for (std::uint32_t i = 0; i < count && i < MOST_PARTITIONS; ++i) {
    const std::uint64_t at = entries * SECTOR + std::uint64_t{i} * entry_size;
    if (!read_sector(fd, at - at % SECTOR, sector)) break;
    const unsigned char* entry = sector + at % SECTOR;
    bool used = false;
    for (int b = 0; b < 16; ++b) used = used || entry[b] != 0;
    if (used) starts.push_back(little64(entry + 32) * SECTOR);
  }
  return starts;
}

// Where the partitions of an MBR start, or those of the GPT it protects.
std::vector<std::uint64_t> partition_starts(platform::FileHandle fd) {
  Sector mbr;
  std::vector<std::uint64_t> starts;
  if (!read_sector(fd, 0, mbr) || !has_boot_signature(mbr)) return starts;
  for (int i = 0; i < 4; ++i) {
    const unsigned char* entry = mbr + 446 + 16 * i;
    const unsigned type = entry[4];
    if (type == 0xEE) return gpt_starts(fd);
    const std::uint32_t first = little32(entry + 8);
    if (type != 0 && first != 0) starts.push_back(std::uint64_t{first} * SECTOR);
  }
  return starts;
}

}  // namespace

std::vector<UnitGrid> find_unit_grids(platform::FileHandle fd, std::uint64_t size) {
  std::vector<UnitGrid> grids;
  UnitGrid grid;
  if (read_file_system(fd, 0, grid)) {
    grids.push_back(grid);
  } else {
    for (const std::uint64_t start : partition_starts(fd)) {
      if (start < size && read_file_system(fd, start, grid)) grids.push_back(grid);
    }
  }
  for (UnitGrid& found : grids) found.end = std::min(found.end, size);
  if (grids.empty()) {
    grids.push_back(UnitGrid{0, size, 0, PAGE, "4 KiB", true, false});
    grids.push_back(UnitGrid{0, size, 0, SECTOR, "sectors", true, false});
  }
  return grids;
}

namespace {

// grid_of_offsets() of the sector-aligned offsets `on`, which it takes.
UnitGrid grid_of_sectors(std::vector<std::uint64_t> on, std::uint64_t begin, std::uint64_t end) {
  std::uint64_t unit = SECTOR;
  std::uint64_t residue = 0;
  while (unit < MOST_DATA_UNIT) {
    const std::uint64_t twice = 2 * unit;
    const auto low = static_cast<std::size_t>(std::count_if(
        on.begin(), on.end(), [&](std::uint64_t at) { return at % twice == residue; }));
    const std::size_t high = on.size() - low;
    if (std::max(low, high) * 10 < on.size() * DATA_TENTHS) break;
    if (high > low) residue += unit;
    on.erase(std::remove_if(on.begin(), on.end(),
                            [&](std::uint64_t at) { return at % twice != residue; }),
             on.end());
    unit = twice;
  }
  UnitGrid grid;
  if (unit == SECTOR || on.size() < LEAST_OFFSETS) return grid;
  grid.begin = begin;
  grid.end = end;
  grid.unit = unit;
  grid.base = begin + (residue + unit - begin % unit) % unit;
  grid.kind = "data";
  grid.guessed = true;
  grid.from_data = true;
  return grid;
}

// The sector-aligned offsets among the sorted `offsets` from `begin` to `end`.
std::vector<std::uint64_t> sectors_within(const std::vector<std::uint64_t>& offsets,
                                          std::uint64_t begin, std::uint64_t end) {
  std::vector<std::uint64_t> on;
  for (auto at = std::lower_bound(offsets.begin(), offsets.end(), begin);
       at != offsets.end() && *at < end; ++at) {
    if (*at % SECTOR == 0) on.push_back(*at);
  }
  return on;
}

}  // namespace

UnitGrid grid_of_offsets(const std::vector<std::uint64_t>& offsets, std::uint64_t begin,
                         std::uint64_t end) {
  std::vector<std::uint64_t> sorted = offsets;
  std::sort(sorted.begin(), sorted.end());
  return grid_of_sectors(sectors_within(sorted, begin, end), begin, end);
}

std::vector<UnitGrid> fit_unit_grids(const std::vector<UnitGrid>& grids,
                                     const std::vector<std::uint64_t>& offsets) {
  std::vector<std::uint64_t> sorted = offsets;
  std::sort(sorted.begin(), sorted.end());
  std::vector<UnitGrid> fitted;
  for (const UnitGrid& grid : grids) {
    // Guessed grids over the whole input: 4 KiB, then sectors.
    if (grid.guessed && grid.unit == SECTOR) {
      fitted.push_back(grid);
      continue;
    }
    const UnitGrid shown =
        grid_of_sectors(sectors_within(sorted, grid.begin, grid.end), grid.begin, grid.end);
    if (shown.unit == 0 || holds_units(grid, shown)) {
      fitted.push_back(grid);
      continue;
    }
    fitted.push_back(shown);
    if (grid.guessed) {
      fitted.push_back(grid);
      continue;
    }
    fitted.push_back(UnitGrid{grid.begin, grid.end, grid.begin, PAGE, "4 KiB", true, false});
    fitted.push_back(UnitGrid{grid.begin, grid.end, grid.begin, SECTOR, "sectors", true, false});
  }
  // Partitions that name the same stretch give the same grids: each is kept once.
  std::vector<UnitGrid> once;
  for (const UnitGrid& grid : fitted) {
    const bool seen = std::any_of(once.begin(), once.end(), [&grid](const UnitGrid& other) {
      return other.begin == grid.begin && other.end == grid.end && other.unit == grid.unit &&
             other.base == grid.base && other.from_data == grid.from_data;
    });
    if (!seen) once.push_back(grid);
  }
  return once;
}

std::string grid_name(const UnitGrid& grid) {
  if (grid.from_data) return size_name(grid.unit) + " units from the data";
  if (grid.guessed) return grid.unit == SECTOR ? "sectors" : size_name(grid.unit) + " units";
  return grid.kind + " " + size_name(grid.unit) + " units";
}
