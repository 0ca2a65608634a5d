// What rebuilding photos stored in pieces must leave, whatever its input, checked from outside.
// The fuzz target and the test that replays its seeds share these checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Inputs longer than this are passed over unchecked: each input's time stays short.
inline constexpr std::size_t MAX_REBUILD_INPUT = 256 * 1024;

struct RebuildCheck {
  std::string broken;       // the first invariant broken, or "" when all held
  std::size_t rebuilt = 0;  // the photos rebuilt
};

// Writes the `size` bytes at `data` to a file in memory, reads its unit grids from whatever
// boot sectors and partition tables it holds, and rebuilds every photo whose first piece it
// holds, up to a few, with few trials each. The invariants:
// - there is a grid, and every grid has units of some bytes and lies inside the input;
// - every first piece starts inside the input;
// - every photo rebuilt is two to MOST_PIECES runs of the input, none empty, in order, from its
//   first piece.
RebuildCheck check_rebuild(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
