// The bytes of its inputs a run scans: of each, the part within the range given (all of it when
// none is), which the progress counts across the inputs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "recover/output/report.h"
#include "recover/state/run_state.h"

// The part of input `index` that the run scans: the range, cut to the input's size.
Span scanned_span(const RunInfo& run, std::size_t index);

// The bytes scanned in the inputs before input `index`; all of them for the number of inputs.
std::uint64_t scanned_before(const RunInfo& run, std::size_t index);

// The bytes scanned when `checkpoint` was saved.
std::uint64_t scanned_at(const RunInfo& run, const Checkpoint& checkpoint);
