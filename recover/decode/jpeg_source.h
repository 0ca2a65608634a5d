// What the checker's and the rebuilder's source and error managers for libjpeg-turbo share.
#pragma once

#include <cstdint>

#include "recover/decode/jpeg.h"

namespace jpeg_source {

// The most memory the decoder may take for one image, beyond its buffer: a progressive
// image keeps all its coefficients, 128 bytes per 8x8 block, so this checks those up to about
// 45 million pixels in colour. Larger ones are left unchecked.
inline constexpr long DECODER_MEMORY = 256L << 20;

// The library's skip_input_data: passes over `num_bytes`, filling the buffer as often as needed.
extern "C" void recover_skip_input_data(j_decompress_ptr cinfo, long num_bytes);

// For fill_input_buffer where the data has ended before the decoder is done: warns, and gives
// it an EOI from `buffer`, as the library's own source managers do.
boolean give_eoi(j_decompress_ptr cinfo, unsigned char* buffer);

// Where the data went wrong, for an error or a warning met once the decoder had read `read`
// bytes: bytes left over before a marker (FF and its code, just read) are where it went wrong.
std::uint64_t fault_offset(j_common_ptr cinfo, std::uint64_t read);

// Colour spaces the library turns into grey by taking one component or a weighted sum: then
// the other components are decoded from the data, but need no inverse DCT or conversion.
bool converts_to_grey(J_COLOR_SPACE space);

}  // namespace jpeg_source
