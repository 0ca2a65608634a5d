/*
 * Copies the input into an anonymous memory file, runs one record reader over it and reports the
 * first broken rule as text. check_records owns the descriptor and passes it to check_volume,
 * which tests each record alone and then hands the whole list to check_ruled_out. Input that is
 * too long or cannot be written also gives an empty string.
 */
#include "fuzz/records_check.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "recover/records/assemble.h"
#include "recover/records/ext4.h"
#include "recover/records/ntfs.h"

namespace fuzz {

namespace {

// No path the readers build is longer: 256 names of at most 255 UTF-16 units (765 bytes of
// UTF-8) and their separators.
constexpr std::size_t MOST_PATH = 257 * 766;

std::string check_volume(RecordsKind kind, int fd, std::uint64_t input_size, std::uint64_t offset,
                         std::uint64_t size) {
  const std::vector<records::FileRecord> found =
      kind == RecordsKind::NTFS ? records::read_ntfs(fd, input_size, offset, size)
                                : records::read_ext4(fd, input_size, offset, size);
  const char* const sources[] = {"NTFS", "ext4", "ext4 journal"};
  for (const records::FileRecord& record : found) {
    std::uint64_t sum = 0;
    for (const ByteRun& piece : record.pieces) {
      if (piece.length == 0) return "an empty piece";
      // Testing the offset first keeps the unsigned subtraction from wrapping, and comparing with
      // the room left avoids an overflowing sum. For a volume of 1000 bytes at 512, a piece at
      // 1412 may hold 100 bytes.
      if (piece.offset < offset || piece.offset - offset > size ||
          piece.length > size - (piece.offset - offset))
        return "a piece outside the volume";
      sum += piece.length;
    }
    if (sum > record.size) return "pieces longer than the file";
    if (record.pieces_complete && sum != record.size) return "complete pieces short of the file";
    const bool own = kind == RecordsKind::NTFS ? std::strcmp(record.source, sources[0]) == 0
                                               : std::strcmp(record.source, sources[1]) == 0 ||
                                                     std::strcmp(record.source, sources[2]) == 0;
    if (!own) return "a record of another source";
    if (record.path.size() > MOST_PATH) return "a path past its budget";
  }
  return check_ruled_out(found);
}

}  // namespace

std::string check_ruled_out(const std::vector<records::FileRecord>& found) {
  for (const std::uint64_t start : records::overwritten_first_pieces(found)) {
    bool deleted = false;
    for (const records::FileRecord& record : found) {
      // Several records can share a start, so the loop goes on after a deleted match: a live one
      // later still fails.
      if (record.pieces.empty() || record.pieces.front().offset != start || !record.pieces_complete)
        continue;
      if (!record.deleted) return "a live file's first piece ruled out for the search";
      deleted = true;
    }
    if (!deleted) return "a first piece ruled out that no deleted file's record starts";
  }
  return "";
}

std::string check_records(RecordsKind kind, const std::uint8_t* data, std::size_t size) {
  if (size > MAX_RECORDS_INPUT) return "";
  const int fd = ::memfd_create("volume", MFD_CLOEXEC);
  if (fd < 0) return "";
  bool written = true;
  // A write may be partial, so each goes on from `done`; empty input skips the loop and is still
  // read.
  for (std::size_t done = 0; done < size && written;) {
    const ssize_t wrote = ::write(fd, data + done, size - done);
    written = wrote > 0;
    if (written) done += static_cast<std::size_t>(wrote);
  }
  std::string broken;
  if (written) {
    broken = check_volume(kind, fd, size, 0, size);
    // Above 1024 bytes the cut volume ends inside the input: 4096 bytes give 512 to 2560.
    if (broken.empty() && size > 1024) broken = check_volume(kind, fd, size, 512, size / 2);
  }
  ::close(fd);
  return broken;
}

}  // namespace fuzz
