// kavrel-recover --merge: the folders of runs over ranges of the inputs, taken in the order of
// the inputs and of their ranges, made into the folder of one run over the inputs that
// rebuilds nothing: the same report but for its command line, the same files, the same summary.
// Each part's state is read back and checked first, and nothing is written unless every part
// holds: then the images kept are moved from the parts' folders into their names, never
// replacing anything, and the report is written through the same writer as a run's.
#pragma once

#include "recover/cli/options.h"
#include "recover/output/report.h"

// Merges `options.parts` into `options.output`; `run` describes the inputs as the merge sees
// them now. Prints what failed on standard error and the summary on standard output. Returns
// the exit status: 0 when every input was read to its end and everything written, else 1.
int run_merge(const Options& options, const RunInfo& run);
