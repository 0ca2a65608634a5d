/*
 * Cuts the range to each input's size and sums the lengths, turning a checkpoint into a byte count
 * across inputs.
 */
#include "recover/run/range.h"

#include <algorithm>

Span scanned_span(const RunInfo& run, std::size_t index) {
  const std::uint64_t end = std::min(run.range_end, run.inputs[index].size);
  // For range 100 to 200, a 150-byte input gives 100 to 150, a 50-byte one the empty 50 to 50.
  return Span{std::min(run.range_start, end), end};
}

std::uint64_t scanned_before(const RunInfo& run, std::size_t index) {
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < index && i < run.inputs.size(); ++i) {
    const Span span = scanned_span(run, i);
    bytes += span.end - span.start;
  }
  return bytes;
}

std::uint64_t scanned_at(const RunInfo& run, const Checkpoint& checkpoint) {
  std::uint64_t bytes = scanned_before(run, checkpoint.input);
  if (checkpoint.input < run.inputs.size() && checkpoint.at_frontier)
    bytes += checkpoint.frontier - scanned_span(run, checkpoint.input).start;
  return bytes;
}
