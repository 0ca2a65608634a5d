// Runs a cross-built Windows program under Wine for the tests, in the prefix the test target
// was built with (KAVREL_WINE_PREFIX).
#pragma once

#include <string>
#include <vector>

#include "tests/support.h"

namespace test {

// `program` (a .exe) with `args` in `cwd`; its output with CR LF turned into LF.
RunResult run_under_wine(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd);

// `unix_path` as Wine shows it to a Windows program: on drive Z:, with backslashes.
std::string windows_path(const std::string& unix_path);

}  // namespace test
