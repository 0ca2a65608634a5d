// Rebuilding in any order the photos of an input whose pieces were not found each after the one
// before: the candidate index is built once for the input, over the units not held by an image
// found whole or a piece of a photo rebuilt, and each photo left is rebuilt from it
// (Rebuilder::rebuild_any_order), several at a time. A unit belongs to one photo at most: photos
// rebuilt here whose pieces share a unit are all given up, as nothing says which is right.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "recover/rebuild/rebuild_input.h"

struct AnyOrderOutcome {
  bool rebuilt = false;
  Rebuilt photo;
  std::uint64_t trials = 0;
};

// Rebuilds the photos whose first pieces start at `starts[i]` for each i of `which`, with the
// units of `held` taken, each within the budget of a photo of an input with `photos` first
// pieces, all before `deadline`. The outcomes are in the order of `which`. `joins_in_order`,
// when not empty, gives the joins each of them took in order: one that took none may have no
// cut point to search from, and is searched only if it has one
// (Rebuilder::has_any_order_cut); where none is left to search, the input is not read again.
std::vector<AnyOrderOutcome> rebuild_in_any_order(
    const InputToRebuild& input, const std::vector<std::uint64_t>& starts,
    const std::vector<std::size_t>& which, const std::vector<Span>& held, const StopToken& stop,
    std::chrono::steady_clock::time_point deadline,
    const std::vector<std::uint64_t>& joins_in_order = {});
