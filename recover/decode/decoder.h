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
#include <vector>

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
  // Asked before next() by a Resumable decoding: true to pause there, before the next bytes.
  virtual bool pause_here() { return false; }
  // Asked while the decoder works through the bytes it was given, after each row of blocks of
  // each scan: true to end decoding there, as where the stream cannot be read further. A
  // progressive image's hundreds of scans may lie in one stretch.
  virtual bool stop_now() { return false; }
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
  // The part of the size the rows are decoded at: 1 for the whole size, 2, 4, or 8 (for
  // checking, an eighth).
  virtual unsigned scale_denominator() const { return 8; }
  // Asked after each batch of rows: true when the rows have told all that was wanted of them,
  // and decoding is to stop there (Decoded::End::STOPPED).
  virtual bool enough() const { return false; }
};

// What decoding one stream came to.
struct Decoded {
  enum class End {
    WHOLE,           // decoded to its last row and its EOI without a warning
    FAULT,           // an error or a warning about the data, at `at`
    UNSUPPORTED,     // an error that says the library cannot decode this kind of image
    TOO_MANY_SCANS,  // a progressive image with more than MOST_SCANS scans, stopped at `at`
    TOO_FEW_PIXELS,  // fewer pixels than asked for: not decoded past its headers
    STOPPED,         // the rows said they were enough, at `at`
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

// A decoding that can pause where its source says, be saved there, and go on from a saved state
// with other bytes, as often as wanted: a photo's first piece is decoded once, and then each
// possible next piece from where it ends. What it decodes is what decode_stream decodes (with
// all rows told, and no least number of pixels), byte for byte and fault for fault, when the
// source hands over the same stretches.
//
// The decompressor's whole state lives in an arena of this object's own, reserved once at a
// fixed address: libjpeg-turbo takes all its memory through jpeg_get_small and jpeg_get_large,
// which this module provides, and which give a Resumable's arena while it runs (and the heap
// otherwise). While paused, no libjpeg-turbo call is on the stack (the source suspends it, as
// the library lets a source do), so the state is the arena's used bytes and a few structures:
// saved by copying them, restored by copying them back in place, where every pointer among them
// is right again.
class Resumable {
 public:
  // A saved state.
  struct Saved {
    std::vector<unsigned char> arena;
    std::vector<unsigned char> core;     // the structures outside the arena
    std::vector<unsigned char> pending;  // bytes given but not yet read
    Decoded decoded;
  };

  Resumable();
  ~Resumable();
  Resumable(const Resumable&) = delete;
  Resumable& operator=(const Resumable&) = delete;

  // Whether states can be saved: the library takes its memory from this object's arena.
  bool usable();
  // Begins decoding the stream `source` gives, telling `rows` (when not null) each row, and goes
  // on until the source pauses (true) or decoding ends (false; decoded() says how).
  bool start(ByteSource& source, RowSink* rows);
  // Goes on from where decoding paused, with the stream's next bytes from `source`, the same
  // way.
  bool resume(ByteSource& source, RowSink* rows);
  // How decoding ended, once start or resume returned false.
  const Decoded& decoded() const;
  // How far into the stream the decoder has read.
  std::uint64_t read_so_far() const;
  // The bytes a save of the state as it stands takes.
  std::size_t state_size() const;
  // Saves the state of a paused decoding; restores one saved by this object.
  void save(Saved& saved) const;
  void restore(const Saved& saved);

 private:
  struct Machine;
  Machine* machine_;
};

}  // namespace decode
