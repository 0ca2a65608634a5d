/*
 * Hands each volume among the grids found to the reader matching its kind, and joins their records
 * into one list in grid order.
 */
#include "recover/records/volumes.h"

#include "recover/rebuild/units.h"
#include "recover/records/exfat.h"
#include "recover/records/ext4.h"
#include "recover/records/fat.h"
#include "recover/records/ntfs.h"

namespace records {

std::vector<FileRecord> read_records(platform::FileHandle fd, std::uint64_t size) {
  std::vector<FileRecord> found;
  // The volumes are those whose allocation grid the rebuilding reads: one partition parser.
  for (const UnitGrid& grid : find_unit_grids(fd, size)) {
    // `length` is unsigned: a grid from 200 to 100 would wrap to a huge length instead of -100.
    if (grid.guessed || grid.end <= grid.begin) continue;
    const std::uint64_t length = grid.end - grid.begin;
    // Stays empty when no kind below matches, so such a volume adds nothing.
    std::vector<FileRecord> records;
    if (grid.kind == "exFAT") {
      records = read_exfat(fd, size, grid.begin, length);
    } else if (grid.kind == "FAT32" || grid.kind == "FAT12/16") {
      records = read_fat(fd, size, grid.begin, length);
    } else if (grid.kind == "NTFS") {
      records = read_ntfs(fd, size, grid.begin, length);
    } else if (grid.kind == "ext") {
      records = read_ext4(fd, size, grid.begin, length);
    }
    for (FileRecord& record : records) found.push_back(std::move(record));
  }
  return found;
}

}  // namespace records
