// A thumbnail of a photo, made from the rows of the decode that checks it (an eighth of its
// size): the rows are shrunk to fit THUMBNAIL_SIDE pixels and encoded as a small JPEG by
// libjpeg-turbo. Rows the decoder never reached, in a damaged photo, are shaded with stripes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "recover/decode/decoder.h"

namespace decode {

// The longest side of a thumbnail, in pixels.
inline constexpr std::uint32_t THUMBNAIL_SIDE = 240;
// The JPEG quality the thumbnails are encoded at.
inline constexpr int THUMBNAIL_QUALITY = 75;

class Thumbnail final : public RowSink {
 public:
  void take(const unsigned char* row, std::size_t size, unsigned components,
            std::uint64_t read) override;
  bool to_be_seen() const override { return true; }

  // The thumbnail of an image of `width` by `height` pixels (the frame header's) whose decode
  // told the rows taken so far: a JPEG file's bytes. Empty when there is nothing to show: no
  // dimensions, or a colour space a browser does not show as the camera meant (CMYK).
  std::vector<unsigned char> encode(std::uint32_t width, std::uint32_t height) const;

  // The rows taken, of the eighth-size image.
  std::uint32_t rows() const { return rows_; }

 private:
  unsigned components_ = 0;  // 1 (grey) or 3 (RGB); 0 before the first row or when neither
  std::uint32_t width_ = 0;  // of the eighth-size rows, as the decoder gave them
  std::uint32_t step_ = 1;   // those columns averaged into one of `narrow_`
  std::uint32_t rows_ = 0;   // rows taken
  std::vector<unsigned char> narrow_;  // the rows taken, `step_` columns averaged into one
  bool unseen_ = false;                // the rows came in a colour space that cannot be shown
};

}  // namespace decode
