// Decoding one JPEG stream with libjpeg-turbo, as the checker and the rebuilder both do: at an
// eighth of its size and with the fastest inverse DCT, so that every bit of the entropy-coded
// data is still decoded but little else is done; in grey, unless the rows are asked for. Warnings
// count as faults, and decoding stops at the first. Where the bytes come from is the caller's: a
// ByteSource.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace decode {

// The most memory the decoder may take for one image, beyond its buffer: a progressive
// image keeps all its coefficients, 128 bytes per 8x8 block, so this decodes those up to about
// 45 million pixels in colour. Larger ones are a kind the decoder cannot take.
inline constexpr long DECODER_MEMORY = 256L << 20;

// A progressive image may have no more scans than this: each takes a pass over all the
// coefficients, so crafted input with thousands would take hours to decode.
inline constexpr int MOST_SCANS = 500;

// The stream to decode, handed to the decoder a stretch at a time.
class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // The stream's next bytes, in memory that stays as it is until the next call; empty where the
  // stream ends (or cannot be read further).
  virtual std::span<const unsigned char> next() = 0;
};

// Told each row as it is decoded.
class RowSink {
 public:
  virtual ~RowSink() = default;

  // `row` is the row's `size` samples, `components` to a pixel, as the image stores them (Y, Cb
  // and Cr for a colour photo, not converted); `read` how far into the stream the decoder had
  // read once it was there.
  virtual void take(const unsigned char* row, std::size_t size, unsigned components,
                    std::uint64_t read) = 0;

  // Whether the rows are wanted in colour to be seen (RGB, or grey for a grey image) rather
  // than as stored. An image in another colour space (CMYK) is still told as stored.
  virtual bool to_be_seen() const { return false; }
};

// What decoding one stream came to.
struct Decoded {
  enum class End {
    WHOLE,           // decoded to its last row and its EOI without a warning
    FAULT,           // an error or a warning about the data, at `at`
    UNSUPPORTED,     // an error that says the library cannot decode this kind of image
    TOO_MANY_SCANS,  // a progressive image with more than MOST_SCANS scans, stopped at `at`
    TOO_FEW_PIXELS,  // fewer pixels than asked for: not decoded past its headers
  };
  End end = End::FAULT;
  // The frame header's dimensions, once it has been read (also where decoding stopped later).
  bool has_dimensions = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Once the headers up to the first scan's data have been read: where that data begins, the
  // MCUs between restart markers (0 for none), and whether it is sequential with all the
  // components in one scan.
  bool headers_read = false;
  std::uint64_t scan_data = 0;
  unsigned restart_interval = 0;
  bool one_scan = false;
  // WHOLE: the stream's length up to just past its EOI. FAULT, UNSUPPORTED, TOO_MANY_SCANS: how
  // far into the stream the decoder had read, less any bytes it passed over to a marker.
  std::uint64_t at = 0;
  // FAULT: the decoder had met the EOI marker where it wanted more data or a restart marker.
  bool at_eoi = false;
  std::string message;  // not WHOLE: what the decoder said
};

// Decodes the stream `source` gives, to its last row and its EOI, telling `rows` (when not null)
// each row, in all its components. An image of fewer than `min_pixels` pixels is not decoded past
// its headers.
Decoded decode_stream(ByteSource& source, std::uint64_t min_pixels, RowSink* rows);

}  // namespace decode
