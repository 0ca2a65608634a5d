// The records an exFAT file system keeps of its files: each file's entry set (file, stream and
// name entries, whose checksum must hold), live or deleted, in the folders reached from the root
// and in folder clusters found anywhere in the cluster heap. Times carry their UTC offset where
// the entry gives one. A file flagged NoFatChain lies in one run from its first cluster; another
// follows the table.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "recover/records/record.h"

namespace records {

std::vector<FileRecord> read_exfat(platform::FileHandle fd, std::uint64_t input_size,
                                   std::uint64_t volume_offset, std::uint64_t volume_size);

}  // namespace records
