// The entry point of kavrel-recover.
#include "recover/program.h"

int main(int argc, char** argv) { return run_recover(argc, argv); }
