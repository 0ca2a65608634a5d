// The entry point of kavrel-recover on Windows: the arguments arrive in UTF-16 and go on in
// UTF-8, and the console shows the progress line's control sequences.
#include "platform/platform.h"
#include "recover/cli/program.h"

int wmain(int argc, wchar_t** argv) { return platform::run_in_utf8(argc, argv, run_recover, true); }
