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

// The most joins, and bytes decoded, one photo may take in any order: the photos left share
// what the input's budgets leave them (any_order_budget), up to these.
inline constexpr std::uint64_t MOST_ANY_ORDER_TRIALS = std::uint64_t{4} * Rebuilder::MOST_TRIALS;

struct AnyOrderBudget {
  std::uint64_t trials = 0;
  std::uint64_t decoded = 0;
};

// What each of `left` photos left to search in any order may take, in an input of `size` bytes
// with `photos` first pieces, whose joins in order took `joins_spent`: at least the share of a
// photo of the input (Rebuilder::trials_per_photo, decoded_per_photo), and as much more as the
// input's budget of joins, less what was spent, shared by the photos left, allows; at most
// MOST_ANY_ORDER_TRIALS joins and Rebuilder::MOST_DECODED bytes. A photo of many pieces, or of
// pieces far apart, needs more joins than one found in order; the photos rebuilt in order left
// theirs unspent.
AnyOrderBudget any_order_budget(std::uint64_t size, std::uint64_t photos, std::uint64_t left,
                                std::uint64_t joins_spent);

// Rebuilds the photos whose first pieces start at `starts[i]` for each i of `which`, with the
// units of `held` taken, each within any_order_budget() (the joins in order having taken
// `joins_spent`), all before `deadline`. The outcomes are in the order of `which`.
std::vector<AnyOrderOutcome> rebuild_in_any_order(
    const InputToRebuild& input, const std::vector<std::uint64_t>& starts,
    const std::vector<std::size_t>& which, const std::vector<Span>& held, const StopToken& stop,
    std::chrono::steady_clock::time_point deadline, std::uint64_t joins_spent = 0);
