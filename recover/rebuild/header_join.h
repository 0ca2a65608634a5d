// Rebuilding a photo whose first piece ends inside its headers: in its Exif block, or elsewhere
// before its first scan's data. The decoder passes over most of those bytes unread, and a camera
// lays out the headers of its photos alike, so that another photo's rest of headers at the same
// offset parses as well as the photo's own: a join there is kept only where the bytes tie the
// rest to the first piece, by the rules written above join_in_headers in header_join.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "recover/rebuild/rebuild_input.h"

// One photo joined in its headers: its place among the first pieces given, and its pieces.
struct HeaderJoined {
  std::size_t which = 0;
  Rebuilt photo;
};

// Joins the photos of `which` (places among `starts`, the input's first pieces) whose first
// piece ends inside its headers, each to a next piece on the units of the input's grids that no
// span of `held` (images found whole, pieces taken) holds. Within `deadline`; gives up at once
// when `stop` says to stop. `joins_tried` gets the joins the in-order search tried on from
// next pieces that hold the rest of the headers and the start of the data.
std::vector<HeaderJoined> join_in_headers(const InputToRebuild& input,
                                          const std::vector<std::uint64_t>& starts,
                                          const std::vector<std::size_t>& which,
                                          const std::vector<Span>& held, const StopToken& stop,
                                          std::chrono::steady_clock::time_point deadline,
                                          std::uint64_t& joins_tried);
