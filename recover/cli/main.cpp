// The entry point of kavrel-recover.
#include "recover/cli/program.h"

int main(int argc, char** argv) { return run_recover(argc, argv); }
