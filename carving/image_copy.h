// Copying one image's bytes from the input to an output file, as both programs write them.
#pragma once

#include <cstdint>

#include "carving/input_stream.h"
#include "carving/output_file.h"

// Copies the `size` bytes from `start` in the input to the output; the input's holes stay holes.
// Returns false when the input fails or ends first. The input's offset is left anywhere.
bool copy_image(InputStream& input, std::uint64_t start, std::uint64_t size, OutputFile& output);
