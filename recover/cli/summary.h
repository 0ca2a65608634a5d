// The summary a run prints at its end: one line per input, on standard output.
#pragma once

#include <vector>

#include "recover/output/report.h"
#include "recover/run/carver.h"

// Counts the row, as the report lists it, in its input's tally.
void tally_row(Tally& tally, const Row& row);

// Prints the line of each input of `run` with its tally, and flushes standard output.
void print_summary(const RunInfo& run, const std::vector<Tally>& tallies);
