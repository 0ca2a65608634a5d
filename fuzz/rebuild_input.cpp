#include "fuzz/rebuild_input.h"

#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "recover/rebuild/rebuilder.h"
#include "recover/rebuild/units.h"

namespace fuzz {

namespace {

// Few first pieces and few joins each keep one input's time short.
constexpr std::size_t MOST_PHOTOS = 8;
constexpr std::uint64_t TRIALS = 64;

// The file in memory that an input is written to, closed when done with.
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("input", MFD_CLOEXEC)) {}
  ~MemoryFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // Writes all `size` bytes at `data`; false when the file could not be made or written.
  bool write(const std::uint8_t* data, std::size_t size) {
    if (fd_ < 0) return false;
    for (std::size_t done = 0; done < size;) {
      const ssize_t wrote = ::write(fd_, data + done, size - done);
      if (wrote <= 0) return false;
      done += static_cast<std::size_t>(wrote);
    }
    return true;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The first invariant the rebuilt photo breaks, or "" when it keeps them all.
std::string check_photo(const Rebuilt& photo, std::uint64_t start, std::size_t size) {
  if (photo.runs.size() < 2 || photo.runs.size() > Rebuilder::MOST_PIECES)
    return "a rebuilt photo of one piece or of too many";
  if (photo.runs.front().offset != start) return "a rebuilt photo not from its first piece";
  std::uint64_t after = 0;
  for (const ByteRun& run : photo.runs) {
    if (run.length == 0 || run.offset < after || run.offset + run.length > size)
      return "a rebuilt photo's runs out of order or outside the input";
    after = run.offset + run.length;
  }
  return "";
}

}  // namespace

RebuildCheck check_rebuild(const std::uint8_t* data, std::size_t size) {
  RebuildCheck check;
  if (size > MAX_REBUILD_INPUT) return check;
  MemoryFile file;
  if (!file.write(data, size)) return check;
  const std::vector<UnitGrid> grids = find_unit_grids(file.fd(), size);
  if (grids.empty()) return {"no grid", 0};
  for (const UnitGrid& grid : grids) {
    if (grid.unit == 0) return {"a grid of units of no bytes", 0};
    if (grid.end > size || grid.begin > grid.end) return {"a grid outside the input", 0};
  }
  const Rebuilder finder(file.fd(), size, grids, {});
  const std::vector<std::uint64_t> starts = finder.first_pieces(0, size);
  Rebuilder rebuilder(file.fd(), size, grids, {});
  rebuilder.limit_trials(TRIALS);
  for (std::size_t i = 0; i < starts.size() && i < MOST_PHOTOS; ++i) {
    if (starts[i] + 3 > size) return {"a first piece past the input's end", check.rebuilt};
    Rebuilt photo;
    std::uint64_t trials = 0;
    if (!rebuilder.rebuild(starts[i], photo, trials)) continue;
    check.broken = check_photo(photo, starts[i], size);
    if (!check.broken.empty()) return check;
    ++check.rebuilt;
  }
  return check;
}

}  // namespace fuzz
