// The marker scanner: finds JPEG images in one input file by following the marker structure
// (ITU-T T.81) just far enough to tell where each image starts and ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "carving/input_stream.h"

enum class ScanState {
  SEEK_SOI,    // no candidate open: looking for FF D8
  IN_HEADERS,  // a candidate is open and we stand at a segment boundary: FF and a marker code
  IN_SCAN,     // inside entropy-coded data, after the header of an SOS segment
};

// Width, height and bits per pixel, "%ix%ix%i": at most 5 + 1 + 5 + 1 + 5 characters.
inline constexpr std::size_t DIMS_TEXT_SIZE = 18;

// Everything about one input file's scan, from the opening of the input to the end of its scan.
struct FileScan {
  FileScan(const char* input_path, std::size_t buffer_capacity, ReadPath read_path = ReadPath::FAST)
      : input(buffer_capacity, read_path), path(input_path) {}

  InputStream input;
  const char* path;  // exactly as given on the command line
  ScanState state = ScanState::SEEK_SOI;
  std::uint64_t image_start = 0;        // offset of the FF of the current candidate's SOI
  char dims_text[DIMS_TEXT_SIZE] = {};  // from the last SOF0/SOF1/SOF2 header of this input
  int image_count = 0;                  // images written from this input
  int name_counter = 0;                 // trailing number of output names; never lowered
  std::uint64_t furthest = 0;           // largest offset the scan itself has reached
  std::uint64_t reread = 0;             // bytes searched again after candidates came to nothing
};

struct ScanOptions {
  std::size_t buffer_capacity = InputStream::DEFAULT_CAPACITY;
  ReadPath read_path = ReadPath::FAST;
};

// Scans the file at `path`: prints the start line, writes every image found beside the input
// (with its report line) and prints the summary, or the open error. Always returns.
void scan_input_file(const char* path);
void scan_input_file(const char* path, const ScanOptions& options);
