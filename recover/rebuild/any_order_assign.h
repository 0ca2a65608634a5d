// One assignment of units to photos for the whole input, for photos whose pieces are woven
// together (A1 B1 C1 A2 B2 C2 ...): a unit belongs to one photo at most, and a search of each
// photo alone either gives up where another photo's piece decodes as well as its own or takes
// that piece. All the photos left are grown together instead, a join at a time:
//   G1. each open photo proposes its best next join among the units not taken, found and kept
//       by the rules of the search in any order (any_order.cpp) and of the in-order search
//       (the join order's rules in rebuilder.cpp);
//   G2. of all the proposals, the one whose rows continue best across its join, against what is
//       usual in that photo's rows, is accepted: its next piece's first unit and the units of
//       the piece before the join are taken; a proposal decoded whole ends its photo, all its
//       units taken; so does, with it, every proposal decoded whole whose units no other
//       proposal claimed or read, as none can lose them to another's claim;
//   G3. every other proposal that claimed a unit now taken, or whose decoding went through one
//       (its last piece, or its next piece as far as it decoded: not the bytes between), is
//       proposed again without it: the losing photo tries its next candidate; the piece a
//       photo's decoding ran on into ends at the latest where another photo's taken unit begins;
//   G4. a photo that has no proposal left is given up, and so is one that reaches
//       Rebuilder::MOST_ANY_ORDER_PIECES pieces or its budget.
// Only a photo decoded whole is rebuilt: the evidence is that of every join, as ever.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "recover/rebuild/any_order.h"
#include "recover/rebuild/candidates.h"

// The most photos grown together, those whose first pieces follow one another: each holds a
// decoder of its own, and the decoder's states at its cut points. More are grown in batches.
inline constexpr std::size_t MOST_ASSIGNED_PHOTOS = 32;

// Grows the photos whose first pieces start at `starts[i]` for each i of `which` together over
// `indexes` (whose units taken it marks), with the units of `held` taken, each within the budget
// of a photo of an input with `photos` first pieces, all before `deadline`. The outcomes are in
// the order of `which`.
std::vector<AnyOrderOutcome> assign_in_any_order(const InputToRebuild& input,
                                                 const std::vector<std::uint64_t>& starts,
                                                 const std::vector<std::size_t>& which,
                                                 const std::vector<Span>& held,
                                                 std::vector<CandidateIndex>& indexes,
                                                 const StopToken& stop,
                                                 std::chrono::steady_clock::time_point deadline);
