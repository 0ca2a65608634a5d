// The fuzz target of rebuilding: each input is a file in memory, its unit grids are read from
// whatever boot sectors and partition tables it holds, and every photo whose first piece it
// holds is rebuilt with few trials (rebuild_input.h). Whatever the bytes, the grids must be
// usable and every photo rebuilt must be made of runs of the input, in order, from its first
// piece; anything else aborts, so that libFuzzer keeps the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/rebuild_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::RebuildCheck check = fuzz::check_rebuild(data, size);
  if (!check.broken.empty()) {
    std::fprintf(stderr, "broken: %s\n", check.broken.c_str());
    std::abort();
  }
  return 0;
}
