// Image extraction: writes one complete image found by the scanner to a new file of its own
// beside the input, and prints its report line.
#pragma once

#include "carving/file_scan.h"

// Writes the image from scan.image_start to the input's current offset (just past its FF D9)
// to "<path>_<offset>_<dims>_<counter>.jpg" in the input's folder, taking the first name under
// which nothing exists yet, and prints the report line. Failures are reported on standard
// output: an output that cannot be created is skipped; a failed write, or a failed read of the
// input, leaves no file behind (the read failure also leaves scan.input failed). The input's
// offset is left anywhere.
void extract_image(FileScan& scan);
