/*
 * Turns report rows into counts, one Tally per input, and prints them when the run ends. tally_row
 * counts images, placements and duplicates; print_summary adds the tally's grids, first pieces and
 * joins, which are not counted here.
 */
#include "recover/cli/summary.h"

#include <cinttypes>
#include <cstdio>

#include "recover/cli/console.h"
#include "recover/output/layout.h"

namespace {

constexpr char SUMMARY_LINE[] =
    "%s: %" PRIu64 " images: %" PRIu64 " whole, %" PRIu64 " damaged, %" PRIu64
    " unchecked, %" PRIu64 " nested, %" PRIu64 " rebuilt; %" PRIu64 " duplicates; %" PRIu64
    " first pieces tried%s; %" PRIu64 " joins tried\n";

}  // namespace

void tally_row(Tally& tally, const Row& row) {
  ++tally.images;
  // A row has one placement, so the placements add up to the images. Duplicates are counted
  // besides: a whole duplicate raises images, WHOLE and duplicates by 1.
  ++tally.by_placement[static_cast<int>(layout::placement_of(row))];
  if (row.duplicate) ++tally.duplicates;
}

void print_summary(const RunInfo& run, const std::vector<Tally>& tallies) {
  for (std::size_t i = 0; i < run.inputs.size(); ++i) {
    // `tallies` must hold an entry for each input, in the order of run.inputs.
    const Tally& tally = tallies[i];
    // Which grids the first pieces were tried on, when they were.
    const std::string grids = tally.grids.empty() ? "" : " on " + console::shown(tally.grids);
    const auto count = [&](Placement placement) {
      return tally.by_placement[static_cast<int>(placement)];
    };
    std::printf(SUMMARY_LINE, console::shown(run.inputs[i].path).c_str(), tally.images,
                count(Placement::WHOLE), count(Placement::DAMAGED), count(Placement::UNCHECKED),
                count(Placement::NESTED), count(Placement::REBUILT), tally.duplicates,
                tally.first_pieces, grids.c_str(), tally.joins_tried);
  }
  std::fflush(stdout);
}
