// End-to-end checks: run the real binary in a fresh folder, then compare its whole standard
// output and every file in the folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/support.h"

namespace test {

// Every entry a folder should hold, by name, with its exact bytes (a folder: no bytes).
using Files = std::map<std::string, Bytes>;

inline void expect_files(const std::string& dir, const Files& files) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files) names.push_back(name);
  ASSERT_EQ(list_dir(dir), names);
  for (const auto& [name, bytes] : files) {
    if (std::filesystem::is_directory(dir + "/" + name)) continue;
    EXPECT_EQ(read_file(dir + "/" + name), bytes) << name;
  }
}

// The exif_thumbnail.jpg fixture: a 160x120 photo holding a 32x24 thumbnail at 0xCA.
inline const std::string PHOTO = "exif_thumbnail.jpg";
inline constexpr std::size_t THUMB_OFFSET = 0xCA;
inline constexpr std::size_t THUMB_SIZE = 853;
inline const std::string PHOTO_REPORT =
    "001: original JPEG @ 0x00000000 ->     160x120x24;      3kb\n";
inline const std::string THUMB_REPORT =
    "002: embedded JPEG @ 0x000000CA ->       32x24x24;      0kb\n";

inline Bytes photo_bytes() { return read_file(fixture_path(PHOTO)); }
inline Bytes thumb_bytes() { return photo_bytes().substr(THUMB_OFFSET, THUMB_SIZE); }

// The names the photo and its thumbnail are written under, from input `input`.
inline std::string photo_output(const std::string& input, int counter = 0) {
  return input + "_00000000_160x120x24_" + std::to_string(counter) + ".jpg";
}
inline std::string thumb_output(const std::string& input, int counter = 0) {
  return input + "_000000CA_32x24x24_" + std::to_string(counter) + ".jpg";
}

}  // namespace test
