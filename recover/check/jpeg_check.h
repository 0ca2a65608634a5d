// Checking one image by decoding it with libjpeg-turbo, and hashing its bytes on the way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "recover/check/digest.h"
#include "recover/decode/decoder.h"
#include "recover/row.h"

struct Check {
  ImageState state = ImageState::WHOLE;
  bool has_dimensions = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t failed_at = 0;  // DAMAGED: how far into the image the decoder had read
  std::string message;          // DAMAGED and UNCHECKED: what the decoder said
  bool too_few_pixels = false;  // fewer pixels than asked for: not decoded past its header
  std::string digest;           // SHA-256 of every byte of the file
};

// One thread's means of checking images: its buffer and its digest.
class ImageChecker {
 public:
  // A progressive image with more scans than this is left unchecked: each takes a pass over all
  // the coefficients, so crafted input with thousands would take hours to decode.
  static constexpr int MOST_SCANS = decode::MOST_SCANS;

  ImageChecker();

  // The image is the `size` bytes at `start` in the file `fd`, from its SOI to just past its
  // EOI, read by their offsets: threads may read the same file at once.

  // How many of an image's first bytes to keep, given its first `got` bytes and its length.
  using HeadRule = std::size_t (*)(const unsigned char* first, std::size_t got,
                                   std::uint64_t length);

  // Hashes the image into `digest`. Returns false when its bytes cannot all be read. With
  // `head`, keeps there as many of its first bytes as `rule` asks for (fewer where the first
  // read gave fewer).
  bool hash(platform::FileHandle fd, std::uint64_t start, std::uint64_t size, std::string& digest,
            std::vector<unsigned char>* head = nullptr, HeadRule rule = nullptr);

  // Decodes the image to its last row, at an eighth of its size and in grey: every bit of the
  // entropy-coded data is still decoded. Warnings count as damage, and decoding stops at the
  // first. An image of fewer than `min_pixels` pixels is not decoded further than its header.
  // Leaves check.digest alone. Returns false when its bytes cannot be read. With `thumbnail`,
  // the same decode is in colour and tells it each row, for a thumbnail.
  bool decode(platform::FileHandle fd, std::uint64_t start, std::uint64_t size,
              std::uint64_t min_pixels, Check& check, decode::RowSink* thumbnail = nullptr);

  // Both: the digest, then what decoding says.
  bool check(platform::FileHandle fd, std::uint64_t start, std::uint64_t size,
             std::uint64_t min_pixels, Check& check);

 private:
  static constexpr std::size_t BUFFER_SIZE = 256 * 1024;
  std::unique_ptr<unsigned char[]> buffer_;
  Digest digest_;
};

// The thumbnail of the photo whose bytes are the `runs` of the file `fd`, in order (a photo
// rebuilt from pieces): a JPEG file's bytes, empty when there is none to show or the runs
// cannot be read.
std::vector<unsigned char> thumbnail_of(platform::FileHandle fd, const std::vector<ByteRun>& runs);

// The thumbnails of photos whose bytes are each the runs given of the file `fd`, made in up to
// `threads` threads: thumbnail_of() of each, in order.
std::vector<std::vector<unsigned char>> thumbnails_of(
    platform::FileHandle fd, const std::vector<const std::vector<ByteRun>*>& photos,
    unsigned threads);
