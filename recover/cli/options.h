// The command line of kavrel-recover: GNU-style options, then the inputs. Every option is one
// row of a table, which the parser reads its options from and the run's identity its settings.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A folder written by a run over a range of one input, which a merge takes in.
struct RangeFolder {
  std::size_t input = 0;  // the input's place among the merge's, from 0
  std::string folder;
};

struct Options {
  std::string output;  // the output folder
  std::uint64_t min_size = 0;
  std::uint64_t min_pixels = 0;
  bool no_nested = false;
  bool any_order = false;  // photos' pieces also looked for out of order
  bool rebuild = true;     // rebuild photos stored in pieces
  // Name the outputs by the file systems' records and Exif dates; --names=offset: by offsets.
  bool original_names = true;
  // Only the images whose SOI lies in [range_start, range_end).
  std::uint64_t range_start = 0;
  std::uint64_t range_end = UINT64_MAX;
  bool range_given = false;  // --range was given: the run is a part of a larger one
  unsigned jobs = 0;         // threads that decode and hash; 0 for one per core
  unsigned checkpoint_seconds = 30;
  bool gallery = true;              // the gallery page and its thumbnails
  bool merge = false;               // merge the runs over ranges in `parts`, not scan
  std::vector<RangeFolder> parts;   // for a merge, in the order given
  std::vector<std::string> inputs;  // as given
  // The whole command line, quoted as a shell would need it; for a merge, the one --command-line
  // gives, when it does.
  std::string command_line;
};

enum class ParseResult {
  RUN,          // the options are complete: run
  DONE,         // --help or --version was printed
  USAGE_ERROR,  // a message was printed on standard error
};

// Reads the command line into `options`; prints the help, the version or a usage error.
ParseResult parse_options(int argc, char** argv, Options& options);

// The values of the options that shape the run's results, in the table's order, each under its
// name in the run's identity: every option of the table says whether it shapes them.
std::vector<std::pair<std::string, std::string>> shaping_settings(const Options& options);

// The name of --range's setting, whose value is "START END".
inline constexpr char RANGE_SETTING[] = "range";

// A size or an offset: decimal, or hexadecimal after 0x, with an optional K, M, G or T for
// 2^10, 2^20, 2^30 or 2^40. Returns false when `text` is none.
bool parse_size(const char* text, std::uint64_t& value);
