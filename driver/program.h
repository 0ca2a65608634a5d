// kavrel: finds the JPEG images stored in the files named on the command line and writes each
// one, byte for byte, to a file of its own beside its input.
#pragma once

// The whole program once its platform's entry point has the arguments as narrow strings
// (UTF-8 on Windows): prints the banner, scans each named file, then shows the closing prompt
// and waits for one character on standard input. Returns the exit status, always 0.
int run_program(int argc, char** argv);
