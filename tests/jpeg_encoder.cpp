/*
 * Draws repeatable test pictures, compresses them in memory with libjpeg, and locates the scan
 * data in the result. The pixels are interleaved by component, row after row, so drawing and
 * encoding must use the same width, height and component count. No state is kept between calls.
 */
#include "tests/jpeg_encoder.h"

#include <cstdlib>

#include "carving/markers.h"

namespace test {

std::vector<unsigned char> smooth_pixels(unsigned width, unsigned height, int components,
                                         std::uint32_t seed, unsigned noise) {
  const auto channels = static_cast<unsigned>(components);
  std::vector<unsigned char> pixels(std::size_t{width} * height * channels);
  std::uint32_t state = seed;
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      for (unsigned c = 0; c < channels; ++c) {
        state = state * 1103515245u + 12345u;
        const unsigned ramp =
            (x * (60 + 40 * c) / width + y * (150 - 30 * c) / height + seed * 37) % 200;
        // `noise` is a divisor, so it must be at least 1, which adds nothing. Up to 37 the sum
        // fits a byte: 20 + 199 + 36 = 255. The shift skips the generator's low bits, which repeat
        // soonest.
        pixels[(std::size_t{y} * width + x) * channels + c] =
            static_cast<unsigned char>(20 + ramp + (state >> 16) % noise);
      }
    }
  }
  return pixels;
}

std::string encode_pixels(const std::vector<unsigned char>& pixels, unsigned width, unsigned height,
                          int components, const EncoderSettings& settings) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With `out` null, libjpeg allocates and grows the buffer; freeing it is left to this function.
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // Reads `in_color_space` and resets the other parameters, so every setting below must come after
  // it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, settings.quality, TRUE);
  if (settings.progressive) jpeg_simple_progression(&cinfo);
  // Replaces any scans jpeg_simple_progression has just set.
  if (!settings.script.empty()) {
    cinfo.scan_info = settings.script.data();
    cinfo.num_scans = static_cast<int>(settings.script.size());
  }
  cinfo.arith_code = settings.arithmetic ? TRUE : FALSE;
  cinfo.restart_interval = settings.restart_interval;
  if (settings.full_chroma && components == 3) {
    for (int c = 0; c < 3; ++c)
      cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = std::size_t{width} * static_cast<unsigned>(components);
  while (cinfo.next_scanline < height) {
    // The encoder reads the rows only.
    JSAMPROW row = const_cast<unsigned char*>(pixels.data()) + cinfo.next_scanline * stride;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string photo(reinterpret_cast<const char*>(out), size);
  std::free(out);
  return photo;
}

std::size_t scan_data_start(const std::string& photo) {
  std::size_t at = 2;
  while (at + 4 <= photo.size() && static_cast<unsigned char>(photo[at]) == marker::PREFIX) {
    const auto code = static_cast<unsigned char>(photo[at + 1]);
    // The big-endian length counts its own two bytes but not the marker's: a length of 00 43 (67)
    // moves `at` by 69.
    at += 2 + static_cast<unsigned char>(photo[at + 2]) * 256u +
          static_cast<unsigned char>(photo[at + 3]);
    if (code == marker::SOS) return at;
  }
  return photo.size();
}

}  // namespace test
