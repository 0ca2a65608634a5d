// One image of the run as the report, the summary and the saved state give it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What decoding the image with libjpeg-turbo said.
enum class ImageState {
  WHOLE,      // it decoded to its last row without a warning
  DAMAGED,    // decoding failed or warned, `failed_at` bytes into the image
  UNCHECKED,  // a kind of image the library cannot decode (12-bit, lossless...)
};

// The folder an output goes to, in the input's folder.
enum class Placement { WHOLE, DAMAGED, UNCHECKED, NESTED, REBUILT };
inline constexpr int PLACEMENTS = 5;

// A run of the input's bytes: `length` bytes from `offset`.
struct ByteRun {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// A time of the file an image was, and where it was read: the file system's record of the
// file or the photo's own Exif block. Seconds since 1970-01-01; a local time (a camera's clock,
// FAT's dates) counts them as if it were UTC.
enum class TimeOrigin { NONE, RECORD, EXIF };
struct FileTime {
  TimeOrigin origin = TimeOrigin::NONE;
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool local = false;
};

inline constexpr std::size_t DIGEST_SIZE = 32;  // SHA-256

struct Row {
  std::uint32_t input = 0;   // its input's place on the command line, from 0
  std::uint64_t offset = 0;  // of its SOI in the input
  std::uint64_t length = 0;  // from its SOI to just past its EOI
  ImageState state = ImageState::WHOLE;
  bool has_dimensions = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t failed_at = 0;  // DAMAGED: how far into the image the decoder had read
  std::string message;          // DAMAGED and UNCHECKED: what the decoder said
  bool nested = false;
  std::uint64_t nested_in = 0;  // the offset of the innermost image holding it
  std::string digest;           // SHA-256 of its bytes, DIGEST_SIZE bytes
  std::string filename;         // the output that holds its bytes, relative to the report
  bool duplicate = false;       // that output is an earlier image's, with the same bytes
  // A photo rebuilt from pieces: its bytes are those of these runs, in order (`offset` is the
  // first one's, `length` their sum). Empty for an image stored in one piece.
  std::vector<ByteRun> pieces;
  std::uint64_t joins_tried = 0;  // rebuilt: the joins decoded to find its pieces
  // Its output's path in its class folder, which may hold folders: "" for the name its offset
  // and dimensions give.
  std::string name;
  std::string original;  // the path its file system's record gave it, raw; "" when none did
  FileTime modified;
  FileTime created;
};
