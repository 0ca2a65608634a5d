// What a photo says of itself in its Exif block (the APP1 segment after its SOI): when it was
// taken and by which camera. The bytes are hostile: every offset is checked against the block.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "recover/records/record.h"

namespace records {

struct ExifFacts {
  // DateTimeOriginal: the camera's clock, local time unless OffsetTimeOriginal gives the zone.
  std::optional<Timestamp> taken;
  std::int64_t wall_seconds = 0;  // the camera's clock as it showed, as if it were UTC
  std::string make;               // raw text, as the camera wrote it
  std::string model;
};

// The Exif facts of the JPEG whose first `size` bytes, from its SOI, are `bytes`.
ExifFacts read_exif(const unsigned char* bytes, std::size_t size);

// Whether the segments after the SOI in those bytes, before the first other than APPn, COM and
// tables, run on past them: more bytes may hold the Exif block.
bool exif_runs_past(const unsigned char* bytes, std::size_t size);

}  // namespace records
