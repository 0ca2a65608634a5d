// The entry point on POSIX systems, where the arguments already are the bytes of the paths.
#include "driver/program.h"

int main(int argc, char** argv) { return run_program(argc, argv); }
