// The names and times of the outputs: a photo whose bytes a file system's record points at is
// named by the record's path (its folders kept, every component made safe), one with an Exif
// date by that date and its camera ("2024-06-11_14-03-22_Canon_EOS_80D.jpg"), any other by its
// offset as layout::image_name gives it. Two photos that would share a name both take their
// offset in it where the records show it ahead; otherwise the later one does. Names are
// derived from the input's bytes and the rows named before, and so again the same on resume.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/platform.h"
#include "recover/records/exif.h"
#include "recover/records/record.h"
#include "recover/row.h"

namespace names {

// `path` made a relative path that names nothing outside the folder it is taken in: no empty,
// "." or ".." component, no control character, backslash or byte that is no UTF-8 text (each
// written "%XX"), at most 16 components of at most 200 bytes each. "" when nothing is left.
std::string safe_path(const std::string& path);

// "2024-06-11_14-03-22_Canon_EOS_80D.jpg" from the Exif facts; "" without a date.
std::string exif_name(const records::ExifFacts& facts);

// `name` with "_OFFSET" (16 upper-case hexadecimal digits) before its extension.
std::string with_offset(const std::string& name, std::uint64_t offset);

// The seconds since 1970 UTC to give a file for `time`: a local time is taken in the zone of
// the machine that runs.
std::int64_t file_seconds(const FileTime& time);

class Namer {
 public:
  // Names by the records and Exif when `original` is set, else every image by its offset.
  explicit Namer(bool original) : original_(original) {}

  // A new input, whose file systems gave `found`.
  void begin_input(std::vector<records::FileRecord> found);
  // Sets the row's name, original path and times: its state, placement and runs are set, its
  // input's folder is `input_folder`. Reads its first bytes from `fd` (the input, `size`
  // bytes) for its Exif block.
  void name(Row& row, const std::string& input_folder, platform::FileHandle fd, std::uint64_t size);
  // The same, with the image's Exif facts `exif` when they were read already (by the checkers,
  // from the bytes they hash: read_exif() of as many first bytes as head_wanted() gives);
  // without them, they are read from `fd`.
  void name(Row& row, const std::string& input_folder, platform::FileHandle fd, std::uint64_t size,
            const records::ExifFacts* exif);
  // How many of an image's first bytes name() reads, given `first`, its first `got` bytes, and
  // its `length`: its first 4 KiB, or 80 KiB where its APP1 segment runs on past them and holds
  // no date within them; at most its length. More than `got` when those are too few to tell.
  static std::size_t head_wanted(const unsigned char* first, std::size_t got, std::uint64_t length);
  // The records of the input.
  const std::vector<records::FileRecord>& records() const { return records_; }
  // Notes that `filename` (relative to the output folder) names an output.
  void taken(const std::string& filename);

 private:
  // The record that points at the row's bytes, where exactly one does; null otherwise.
  const records::FileRecord* record_of(const Row& row) const;
  std::string unique(const std::string& folder, const std::string& name, std::uint64_t offset,
                     bool shared) const;

  bool original_;
  std::vector<records::FileRecord> records_;
  std::vector<std::string> safe_;  // each record's safe path
  std::vector<bool> shared_;       // another record's safe path is the same
  std::unordered_multimap<std::uint64_t, std::size_t> by_start_;
  std::unordered_set<std::string> taken_;  // the outputs' file names, in lower case
};

}  // namespace names
