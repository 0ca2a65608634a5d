#include "tests/wine.h"

#include <cstdlib>
#include <regex>

namespace test {

RunResult run_under_wine(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd) {
  std::vector<std::string> words{"wine", program};
  words.insert(words.end(), args.begin(), args.end());
  RunResult run = run_command("wine", words, cwd, [] {
    ::setenv("WINEPREFIX", KAVREL_WINE_PREFIX, 1);
    ::setenv("WINEDEBUG", "-all", 1);
    // Wine reads the arguments and the Unix file names in the locale's character set.
    ::setenv("LC_ALL", "C.UTF-8", 1);
  });
  run.out = std::regex_replace(run.out, std::regex("\r\n"), "\n");
  return run;
}

std::string windows_path(const std::string& unix_path) {
  std::string path = "Z:" + unix_path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

}  // namespace test
