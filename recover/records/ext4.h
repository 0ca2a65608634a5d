// The records an ext2, ext3 or ext4 volume keeps of its files: its inodes, the names its
// folders give them, and the earlier copies of inode blocks its journal still holds.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "recover/records/record.h"

namespace records {

// Reads the ext2/3/4 volume of `volume_size` bytes at `volume_offset` in the input (of
// `input_size` bytes): the superblock, the group descriptors, every inode table, and each
// regular file's inode, in use or deleted, with the pieces its extents (or block map) give, its
// times and its path from the folders' entries, those a deletion left in the slack of the
// entry before them included. Deleting a file on ext4 zeroes its extents; the journal keeps
// earlier copies of its inode table blocks, whose inodes give more files (source "ext4
// journal"), checked by their checksums where the volume has them. Nothing on the volume is
// trusted: extents past its end, loops and bad counts cut a file's reading short, and budgets
// bound what is read. Empty when there is no such file system there. A file whose folders are
// not all named gets its path from the first one named, and one no entry names (or that two
// deleted entries name differently) an empty path. The pieces stop at a hole or an unwritten
// extent; inline and encrypted files get none.
std::vector<FileRecord> read_ext4(platform::FileHandle fd, std::uint64_t input_size,
                                  std::uint64_t volume_offset, std::uint64_t volume_size);

}  // namespace records
