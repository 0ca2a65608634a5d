// The record of one input file's scan, shared by the scanner, which fills it, and the
// extraction, which writes the images it finds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "carving/input_stream.h"
#include "platform/platform.h"

enum class ScanState {
  SEEK_SOI,    // no candidate open: looking for FF D8
  IN_HEADERS,  // a candidate is open and we stand at a segment boundary: FF and a marker code
  IN_SCAN,     // inside entropy-coded data, after the header of an SOS segment
};

// Width, height and bits per pixel, "%ix%ix%i": at most 5 + 1 + 5 + 1 + 5 characters.
inline constexpr std::size_t DIMS_TEXT_SIZE = 18;

// Everything about one input file's scan, from the opening of the input to the end of its scan.
struct FileScan {
  FileScan(const char* input_path, InputStream& input_stream)
      : input(input_stream), path(input_path) {}

  InputStream& input;
  const char* path;  // exactly as given on the command line
  ScanState state = ScanState::SEEK_SOI;
  std::uint64_t image_start = 0;        // offset of the FF of the current candidate's SOI
  char dims_text[DIMS_TEXT_SIZE] = {};  // from the last SOF0/SOF1/SOF2 header of this input
  int image_count = 0;                  // images written from this input
  int name_counter = 0;                 // trailing number of output names; never lowered

  // The folder the outputs go to, the input's own, opened once with the input so that they
  // land there even if a folder on the input's path is renamed or replaced meanwhile.
  platform::Folder folder = platform::NO_FOLDER;
  // Where the input's own name starts in `path`, past its last folder separator: an output's
  // name within `folder` is the input's name and a suffix.
  std::size_t name_start = 0;
};
