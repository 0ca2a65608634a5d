// What a file system's record says of one file: its name, size, times and where its bytes lie.
// A record is only a hint: whatever it says is checked against the bytes before it is used, and
// its name is hostile text until it has been made safe for a path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recover/row.h"

namespace records {

// A time the record gives, in seconds and nanoseconds since 1970-01-01 00:00:00. FAT keeps the
// camera's wall-clock time with no zone: `local` says so, and such a time is not UTC.
struct Timestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool local = false;
};

struct FileRecord {
  // The path from the file system's root, components joined by '/', as UTF-8 (names stored as
  // UTF-16 converted). Raw: it may hold "..", control characters or invalid sequences.
  std::string path;
  std::uint64_t size = 0;  // in bytes
  // Where its bytes lie, as offsets in the input, in the file's order; empty where the record
  // gives none. A FAT entry whose chain is gone gives one run from its first cluster.
  std::vector<ByteRun> pieces;
  bool pieces_complete = false;  // the pieces hold all `size` bytes
  bool deleted = false;          // the record is of a deleted file
  std::optional<Timestamp> modified;
  std::optional<Timestamp> created;
  const char* source = "";  // "FAT", "exFAT", "NTFS", "ext4", "ext4 journal"
};

}  // namespace records
