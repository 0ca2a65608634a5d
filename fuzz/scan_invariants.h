// What every scan must leave, whatever its input, checked from outside: on what it printed and
// on what it left in the folder of its input. The fuzz target and the test that replays its
// corpus share these checks.
#pragma once

#include <string>

#include "carving/scanner.h"

namespace fuzz {

// Scans `input`, written to a file in a fresh temporary folder of its own (its whole 4 KiB
// blocks of zeros left as holes, where the file system keeps them), once with `options`
// and once with the default options, each in its own folder, removed afterwards. Returns the
// first invariant a scan broke, or "" when both kept them all:
// - the output is the start line, report lines numbered from 1, and the summary with their
//   count; no error, since nothing can fail here;
// - the folder holds the input, unchanged, and exactly one regular file per report line, named
//   after the image's offset and dimensions with the number 0, holding the input's bytes at
//   that offset from an FF D8 to an FF D9, of the size and kind its report line gives;
// - the images reported, in order, are those of model_scan(): every FF D8 the search meets
//   opens a candidate, walked from its SOI alone;
// - the options do not change what is printed or written.
// Inputs must be shorter than 4 GiB, so that offsets are whole in names.
std::string check_scan(const std::string& input, const ScanOptions& options);

}  // namespace fuzz
