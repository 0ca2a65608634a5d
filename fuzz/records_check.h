// What reading a file system's records must leave, whatever the volume's bytes, checked from
// outside. The record readers' fuzz targets and the test that replays their seeds share these
// checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "recover/records/record.h"

namespace fuzz {

// Inputs longer than this are passed over unchecked: each input's time stays short.
inline constexpr std::size_t MAX_RECORDS_INPUT = 1024 * 1024;

enum class RecordsKind { NTFS, EXT4 };

// Writes the `size` bytes at `data` to a file in memory and reads its records as one volume of
// the kind given, from its start to its end, then again as a volume cut to its first half
// after a first sector that is not its. The invariants, each time:
// - every piece of every record lies inside the volume, and none is empty;
// - the pieces hold at most the record's size, and all of it when it says they are complete;
// - the source is the reader's own, and no path is longer than its budget allows;
// - and check_ruled_out's.
// Returns the first one broken, or "" when all held.
std::string check_records(RecordsKind kind, const std::uint8_t* data, std::size_t size);

// Of any reader's records: each first piece they rule out for the search starts a deleted
// file's complete pieces, and no live file's. The one broken, or "".
std::string check_ruled_out(const std::vector<records::FileRecord>& found);

}  // namespace fuzz
