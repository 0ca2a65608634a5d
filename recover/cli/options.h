// The command line of kavrel-recover: GNU-style options, then the inputs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Options {
  std::string output;  // the output folder
  std::uint64_t min_size = 0;
  std::uint64_t min_pixels = 0;
  bool no_nested = false;
  bool rebuild = true;  // rebuild photos stored in pieces
  // Only the images whose SOI lies in [range_start, range_end).
  std::uint64_t range_start = 0;
  std::uint64_t range_end = UINT64_MAX;
  unsigned jobs = 0;  // threads that decode and hash; 0 for one per core
  unsigned checkpoint_seconds = 30;
  std::vector<std::string> inputs;
  std::string command_line;  // the whole command line, quoted as a shell would need it
};

enum class ParseResult {
  RUN,          // the options are complete: run
  DONE,         // --help or --version was printed
  USAGE_ERROR,  // a message was printed on standard error
};

// Reads the command line into `options`; prints the help, the version or a usage error.
ParseResult parse_options(int argc, char** argv, Options& options);

// A size or an offset: decimal, or hexadecimal after 0x, with an optional K, M, G or T for
// 2^10, 2^20, 2^30 or 2^40. Returns false when `text` is none.
bool parse_size(const char* text, std::uint64_t& value);
