// The records of every file system an input holds: at its start, or in the partitions of its
// MBR or GPT, each read by the reader of its kind.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "recover/records/record.h"

namespace records {

std::vector<FileRecord> read_records(platform::FileHandle fd, std::uint64_t size);

}  // namespace records
