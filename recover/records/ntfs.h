// The records an NTFS volume keeps of its files: every record of its master file table, in
// use or not, and the stray records of earlier tables that a new format left behind.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "recover/records/record.h"

namespace records {

// Reads the NTFS volume of `volume_size` bytes at `volume_offset` in the input (of
// `input_size` bytes): the boot sector, the master file table through its own data runs, and
// each of its records whose update sequence checks: names (the long name rather than the DOS
// one), the path through the parent folders, times, and where the unnamed data stream's bytes
// lie. A file whose data is resident (small files, held in the record itself) gets no pieces.
// Records in use and deleted alike; then the volume is scanned for records outside the table
// that a reformat left, which are deleted files of an earlier table. Nothing on the volume is
// trusted: runs past its end, loops among folders and bad counts cut a record's reading
// short, and budgets bound the records and bytes read. Empty when there is no NTFS there.
// A file whose folders are not all known (gone, or their records reused since) gets its path
// from the first one known. The pieces stop at a sparse run, and compressed or encrypted
// streams get none: their clusters do not hold the file's bytes as they are.
std::vector<FileRecord> read_ntfs(platform::FileHandle fd, std::uint64_t input_size,
                                  std::uint64_t volume_offset, std::uint64_t volume_size);

}  // namespace records
