#include "driver/program.h"

#include <cstdio>

#include "carving/scanner.h"
#include "carving/workspace.h"
#include "platform/platform.h"

namespace {

constexpr char BANNER[] = "Kavrel v%s by Ostrevan\n";
constexpr char USAGE[] = "Usage: %s [name of file(s)]\n";
constexpr char PROMPT[] = "< press ENTER >\n";

}  // namespace

int run_program(int argc, char** argv) {
  platform::fill_standard_descriptors();
  platform::ignore_write_signals();
  platform::remove_output_on_termination();
  std::printf(BANNER, KAVREL_VERSION);
  // All the memory the scans need, taken now: they allocate nothing.
  workspace();
  if (argc < 2) {
    std::printf(USAGE, argc > 0 && argv[0] != nullptr ? argv[0] : "kavrel");
  } else {
    // Every argument is a path, even one that starts with "-": there are no options.
    for (int i = 1; i < argc; ++i) scan_input_file(argv[i]);
  }
  std::fputs("\n\n", stdout);
  std::fputs(PROMPT, stdout);
  std::fflush(stdout);
  // Keeps a console window open until ENTER; returns at once at end of input.
  std::getchar();
  return 0;
}
