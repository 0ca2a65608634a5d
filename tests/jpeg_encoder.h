// Photos for the tests, written by libjpeg-turbo's encoder from pixels the test draws, and the
// one fact about their layout the tests of rebuilding need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "recover/decode/jpeg.h"

namespace test {

// How the encoder is to write a photo.
struct EncoderSettings {
  int quality = 90;
  bool progressive = false;
  bool arithmetic = false;
  unsigned restart_interval = 0;         // MCUs between restart markers; 0 for none
  std::vector<jpeg_scan_info> script{};  // a progressive script of the caller's, when not empty
  bool full_chroma = false;              // colour not subsampled (4:4:4): MCUs of 8 by 8
};

// `pixels`, `components` bytes each (1: grey, 3: RGB), row after row, as a JPEG file.
std::string encode_pixels(const std::vector<unsigned char>& pixels, unsigned width, unsigned height,
                          int components, const EncoderSettings& settings = {});

// The pixels of a smooth picture, `components` (1 or 3) bytes each: gradients that run as
// `seed` says, plus noise below `noise` levels, as a camera's photo of a plain scene has.
std::vector<unsigned char> smooth_pixels(unsigned width, unsigned height, int components,
                                         std::uint32_t seed, unsigned noise);

// Where a photo's entropy-coded data begins: past its first SOS segment; its size when it has
// none.
std::size_t scan_data_start(const std::string& photo);

}  // namespace test
