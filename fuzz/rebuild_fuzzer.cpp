// The fuzz target of rebuilding: each input is a file in memory, its unit grids are read from
// whatever boot sectors and partition tables it holds, and every photo whose first piece it
// holds is rebuilt with few trials. Whatever the bytes, the grids must be usable and every photo
// rebuilt must be made of runs of the input, in order, from its first piece; anything else
// aborts, so that libFuzzer keeps the input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "recover/rebuild/rebuilder.h"
#include "recover/rebuild/units.h"

namespace {

constexpr std::size_t MAX_INPUT_SIZE = 256 * 1024;
// Few first pieces and few joins each keep one input's time short.
constexpr std::size_t MOST_PHOTOS = 8;
constexpr std::uint64_t TRIALS = 64;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > MAX_INPUT_SIZE) return 0;
  const int fd = ::memfd_create("input", MFD_CLOEXEC);
  if (fd < 0) return 0;
  for (std::size_t done = 0; done < size;) {
    const ssize_t wrote = ::write(fd, data + done, size - done);
    if (wrote <= 0) {
      ::close(fd);
      return 0;
    }
    done += static_cast<std::size_t>(wrote);
  }
  const std::vector<UnitGrid> grids = find_unit_grids(fd, size);
  if (grids.empty()) broken("no grid");
  for (const UnitGrid& grid : grids) {
    if (grid.unit == 0) broken("a grid of units of no bytes");
    if (grid.end > size || grid.begin > grid.end) broken("a grid outside the input");
  }
  const Rebuilder finder(fd, size, grids, {});
  const std::vector<std::uint64_t> starts = finder.first_pieces(0, size);
  Rebuilder rebuilder(fd, size, grids, {});
  rebuilder.limit_trials(TRIALS);
  for (std::size_t i = 0; i < starts.size() && i < MOST_PHOTOS; ++i) {
    if (starts[i] + 3 > size) broken("a first piece past the input's end");
    Rebuilt photo;
    std::uint64_t trials = 0;
    if (!rebuilder.rebuild(starts[i], photo, trials)) continue;
    if (photo.runs.size() < 2 || photo.runs.size() > Rebuilder::MOST_PIECES)
      broken("a rebuilt photo of one piece or of too many");
    if (photo.runs.front().offset != starts[i]) broken("a rebuilt photo not from its first piece");
    std::uint64_t after = 0;
    for (const ByteRun& run : photo.runs) {
      if (run.length == 0 || run.offset < after || run.offset + run.length > size)
        broken("a rebuilt photo's runs out of order or outside the input");
      after = run.offset + run.length;
    }
  }
  ::close(fd);
  return 0;
}
