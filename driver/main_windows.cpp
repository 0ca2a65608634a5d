// The entry point on Windows: the arguments arrive in UTF-16 and go on in UTF-8.
#include "driver/program.h"
#include "platform/platform.h"

int wmain(int argc, wchar_t** argv) {
  return platform::run_in_utf8(argc, argv, run_program, false);
}
