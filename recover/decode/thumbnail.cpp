#include "recover/decode/thumbnail.h"

#include <algorithm>
#include <csetjmp>
#include <cstdlib>

#include "recover/decode/jpeg.h"

namespace decode {
namespace {

// The stripes that shade what would not decode: two greys, in bands this many pixels wide.
constexpr unsigned char STRIPE_DARK = 88;
constexpr unsigned char STRIPE_LIGHT = 150;
constexpr std::uint32_t STRIPE_WIDTH = 4;

std::uint32_t divide_up(std::uint32_t a, std::uint32_t b) { return (a + b - 1) / b; }

// Our error manager for the encoder: an error jumps back to compress().
struct EncodeErrors {
  jpeg_error_mgr manager;  // first, so that the library's pointer to it is a pointer to this
  std::jmp_buf jump;
};

extern "C" void encode_error_exit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<EncodeErrors*>(cinfo->err)->jump, 1);
}

// Encodes `pixels`, `width` by `height` with `components` to a pixel, into `out` (malloc'd by
// the library). Nothing here may need a destructor: an error jumps back over it.
bool compress(const unsigned char* pixels, std::uint32_t width, std::uint32_t height,
              unsigned components, unsigned char** out, unsigned long* size) {
  jpeg_compress_struct cinfo{};
  EncodeErrors errors{};
  cinfo.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = encode_error_exit;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = static_cast<int>(components);
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, THUMBNAIL_QUALITY, TRUE);
  cinfo.dct_method = JDCT_IFAST;
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t row_size = std::size_t{width} * components;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels + cinfo.next_scanline * row_size);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

void Thumbnail::take(const unsigned char* row, std::size_t size, unsigned components,
                     std::uint64_t) {
  if (rows_ == 0) {
    unseen_ = components != 1 && components != 3;
    components_ = unseen_ ? 0 : components;
    width_ = static_cast<std::uint32_t>(size / std::max(components, 1U));
    step_ = std::max<std::uint32_t>(1, width_ / THUMBNAIL_SIDE);
  }
  ++rows_;
  if (unseen_ || width_ == 0) return;
  // Each `step_` columns are averaged into one: a row of a huge image is kept small.
  const std::uint32_t narrow = divide_up(width_, step_);
  const std::size_t at = narrow_.size();
  narrow_.resize(at + std::size_t{narrow} * components_);
  unsigned char* out = narrow_.data() + at;
  if (step_ == 1) {
    std::copy(row, row + std::size_t{width_} * components_, out);
    return;
  }
  for (std::uint32_t x = 0; x < narrow; ++x) {
    const std::uint32_t from = x * step_;
    const std::uint32_t count = std::min(width_, from + step_) - from;
    const unsigned char* in = row + std::size_t{from} * components_;
    for (unsigned c = 0; c < components_; ++c) {
      unsigned sum = 0;
      for (std::uint32_t i = 0; i < count; ++i) sum += in[i * components_ + c];
      *out++ = static_cast<unsigned char>(sum / count);
    }
  }
}

std::vector<unsigned char> Thumbnail::encode(std::uint32_t width, std::uint32_t height) const {
  if (unseen_ || width == 0 || height == 0) return {};
  // The eighth-size image the decoder gives, rows it never reached included.
  const std::uint32_t full_width = divide_up(width, 8);
  const std::uint32_t full_height = divide_up(height, 8);
  const unsigned components = components_ == 0 ? 1 : components_;
  const std::uint32_t narrow = rows_ > 0 && width_ > 0 ? divide_up(width_, step_) : 1;
  const std::uint32_t taken = narrow_.empty() ? 0 : rows_;
  const std::uint32_t longest = std::max(full_width, full_height);
  const std::uint32_t side = std::min(longest, THUMBNAIL_SIDE);
  const auto fit = [&](std::uint32_t length) {
    return std::max<std::uint32_t>(
        1, static_cast<std::uint32_t>((std::uint64_t{length} * side + longest / 2) / longest));
  };
  const std::uint32_t out_width = fit(full_width);
  const std::uint32_t out_height = fit(full_height);
  std::vector<unsigned char> pixels(std::size_t{out_width} * out_height * components);
  // The columns of `narrow_` each pixel averages: [columns[x], columns[x + 1]).
  std::vector<std::uint32_t> columns(out_width + 1);
  for (std::uint32_t x = 0; x <= out_width; ++x)
    columns[x] = static_cast<std::uint32_t>(std::uint64_t{x} * narrow / out_width);
  std::vector<unsigned> sums(std::size_t{narrow} * components);
  for (std::uint32_t y = 0; y < out_height; ++y) {
    const auto y0 = static_cast<std::uint32_t>(std::uint64_t{y} * full_height / out_height);
    const std::uint32_t y1 = std::max(
        y0 + 1, static_cast<std::uint32_t>(std::uint64_t{y + 1} * full_height / out_height));
    const std::uint32_t last = std::min(y1, taken);
    unsigned char* pixel = &pixels[std::size_t{y} * out_width * components];
    if (y0 >= last) {
      // Not decoded: shaded.
      for (std::uint32_t x = 0; x < out_width; ++x, pixel += components) {
        const bool dark = ((x + y) / STRIPE_WIDTH) % 2 == 0;
        std::fill(pixel, pixel + components, dark ? STRIPE_DARK : STRIPE_LIGHT);
      }
      continue;
    }
    // The rows of the band summed, then each pixel's columns of them.
    std::fill(sums.begin(), sums.end(), 0U);
    for (std::uint32_t row = y0; row < last; ++row) {
      const unsigned char* in = &narrow_[std::size_t{row} * narrow * components];
      for (std::size_t i = 0; i < sums.size(); ++i) sums[i] += in[i];
    }
    for (std::uint32_t x = 0; x < out_width; ++x, pixel += components) {
      const std::uint32_t from = columns[x];
      const std::uint32_t to = std::max(from + 1, columns[x + 1]);
      const unsigned count = (last - y0) * (to - from);
      for (unsigned c = 0; c < components; ++c) {
        unsigned sum = 0;
        for (std::uint32_t column = from; column < to; ++column)
          sum += sums[std::size_t{column} * components + c];
        pixel[c] = static_cast<unsigned char>(sum / count);
      }
    }
  }
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::vector<unsigned char> bytes;
  if (compress(pixels.data(), out_width, out_height, components, &out, &size))
    bytes.assign(out, out + size);
  std::free(out);
  return bytes;
}

}  // namespace decode
