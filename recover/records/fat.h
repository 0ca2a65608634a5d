// The records a FAT12, FAT16 or FAT32 file system keeps of its files: the folders reached from
// the root, and those found anywhere in the data area by their "." and ".." entries (a quick
// format or a deleted parent leaves them unreachable). Live and deleted entries, with their long
// names where the checksum proves them theirs, their size, their dates (local time, as the
// camera's clock gave it) and their pieces: the cluster chain where the table still gives it,
// else one run from the first cluster.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "recover/records/record.h"

namespace records {

// The files of the FAT volume that starts `volume_offset` bytes into the input of `input_size`
// bytes and is `volume_size` bytes long; none when no FAT boot sector is there.
std::vector<FileRecord> read_fat(platform::FileHandle fd, std::uint64_t input_size,
                                 std::uint64_t volume_offset, std::uint64_t volume_size);

}  // namespace records
