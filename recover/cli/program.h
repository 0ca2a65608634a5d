// kavrel-recover: recovers the JPEG images stored in its inputs into an output folder, sorted
// into whole, damaged, unchecked and nested images, each checked by decoding it, with a DFXML
// report; an interrupted run resumes from its last checkpoint.
#pragma once

// The whole program. Returns the exit status: 0 when every input was read and every output
// written, 1 when anything failed, 2 on a usage error.
int run_recover(int argc, char** argv);
