// Photos whose pieces a record gives, the file's cluster chain where the file system still
// holds it: assembled from those pieces and kept only where they decode whole, through the same
// decoder as every rebuilt photo, to an EOI just at the record's size.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "platform/platform.h"
#include "recover/rebuild/rebuild_input.h"
#include "recover/records/record.h"

namespace records {

// At most this many records are decoded for one input.
inline constexpr std::size_t MOST_ASSEMBLED = 10000;

// The photos of `found` in more than one piece, their chains complete, that decode whole from
// them, in the records' order; none starting at an offset of `done`. Stops when `stop` says to
// (called from every thread). Decodes on `jobs` threads.
std::vector<PhotoRebuilt> assemble_photos(platform::FileHandle fd, std::uint64_t size,
                                          const std::vector<FileRecord>& found,
                                          const std::set<std::uint64_t>& done,
                                          const std::function<bool()>& stop, unsigned jobs = 1);

// The offsets where the first pieces of photos that no search can finish start: a deleted
// file's record gives all its pieces from there, and some of them lie where a live file's
// complete pieces lie now, which the file system gave to that file after the deletion. The
// photo's bytes there are the live file's, and its record says they were nowhere else. None
// where a live file's pieces start at that offset too, or where another deleted file's record
// from there gives pieces no live file holds.
std::set<std::uint64_t> overwritten_first_pieces(const std::vector<FileRecord>& found);

}  // namespace records
