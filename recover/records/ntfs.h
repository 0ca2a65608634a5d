// The records an NTFS file system keeps of its files. (A placeholder that finds none yet.)
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "recover/records/record.h"

namespace records {

std::vector<FileRecord> read_ntfs(platform::FileHandle fd, std::uint64_t input_size,
                                  std::uint64_t volume_offset, std::uint64_t volume_size);

}  // namespace records
