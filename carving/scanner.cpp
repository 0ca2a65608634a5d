#include "carving/scanner.h"

#include <algorithm>
#include <cstdio>

#include "carving/extraction.h"
#include "carving/markers.h"

namespace {

constexpr char START_LINE[] = "\nProcessing file \"%s\"...\n";
constexpr char OPEN_ERROR[] = "error: couldn't open input file\n";
constexpr char READ_ERROR[] = "error: couldn't read input file\n";
constexpr char SUMMARY_LINE[] = "-> done, %i JPEG file(s) found\n";

// Whether the scan goes on after one step of the state machine.
enum class Next { GO_ON, STOP };

void note_progress(FileScan& scan) { scan.furthest = std::max(scan.furthest, scan.input.offset()); }

// The candidate came to nothing: a byte broke its structure, or the input ended inside it. Its
// bytes are searched again from two bytes in: a false FF D8 in random data can read a length
// that skips far ahead, and a real image may start anywhere in what it skipped. The bytes
// searched again this way never exceed the bytes scanned, so crafted input cannot make the scan
// quadratic; past that bound the search goes on from here.
Next drop_candidate(FileScan& scan) {
  scan.state = ScanState::SEEK_SOI;
  // A read failure ends the scan of this input at once.
  if (scan.input.failed()) return Next::STOP;
  note_progress(scan);
  const std::uint64_t searched_again = scan.input.offset() - scan.image_start - 2;
  if (scan.reread + searched_again <= scan.furthest) {
    scan.reread += searched_again;
    scan.input.seek(scan.image_start + 2);
  }
  return Next::GO_ON;
}

// Reads P, Y, X and Nf of an SOF0/SOF1/SOF2 frame header into dims_text: width x height x bits
// per pixel. Returns false when the input ends or fails first.
bool read_frame_header(FileScan& scan) {
  unsigned char header[marker::FRAME_HEADER_SIZE];
  for (unsigned char& byte : header) {
    const int read = scan.input.read_byte();
    if (read < 0) return false;
    byte = static_cast<unsigned char>(read);
  }
  const int precision = header[0];
  const int lines = header[1] * 256 + header[2];
  const int samples_per_line = header[3] * 256 + header[4];
  const int components = header[5];
  std::snprintf(scan.dims_text, sizeof scan.dims_text, "%ix%ix%i", samples_per_line, lines,
                components * precision);
  return true;
}

// Passes over the segment of marker `code`, from its length field to its end.
Next pass_over_segment(FileScan& scan, int code) {
  const int high = scan.input.read_byte();
  if (high < 0) return drop_candidate(scan);
  const int low = scan.input.read_byte();
  if (low < 0) return drop_candidate(scan);
  const auto length = static_cast<unsigned>(high * 256 + low);
  // The length counts its own two bytes (and the frame header's six): less cannot be a segment.
  if (length < marker::minimum_length(code)) return drop_candidate(scan);
  unsigned skip_count = length - 2;
  if (marker::is_frame_header(code)) {
    if (!read_frame_header(scan)) return drop_candidate(scan);
    skip_count -= marker::FRAME_HEADER_SIZE;
  }
  if (!scan.input.skip(skip_count)) return drop_candidate(scan);
  return Next::GO_ON;
}

// FF D9 closed the candidate: write it out, then search on from two bytes into it, so that the
// images stored inside it (thumbnails in its APP segments) are found too.
Next complete_image(FileScan& scan) {
  note_progress(scan);
  extract_image(scan);
  if (scan.input.failed()) return Next::STOP;
  scan.input.seek(scan.image_start + 2);
  scan.state = ScanState::SEEK_SOI;
  return Next::GO_ON;
}

Next seek_soi(FileScan& scan) {
  int byte = scan.input.skip_to(marker::PREFIX);
  // In a run of FF bytes (erased flash is all FF) the last one may start the SOI.
  while (byte == marker::PREFIX) byte = scan.input.read_byte();
  if (byte < 0) return Next::STOP;
  if (byte == marker::SOI) {
    scan.image_start = scan.input.offset() - 2;
    scan.state = ScanState::IN_HEADERS;
  }
  return Next::GO_ON;
}

Next in_headers(FileScan& scan) {
  const int byte = scan.input.read_byte();
  // A byte other than FF at a segment boundary breaks the structure.
  if (byte != marker::PREFIX) return drop_candidate(scan);
  int code = scan.input.read_byte();
  // Extra FFs are fill bytes, allowed before any marker; the first other byte is the code.
  while (code == marker::PREFIX) code = scan.input.read_byte();
  if (code < 0) return drop_candidate(scan);
  if (code == marker::EOI) return complete_image(scan);
  if (code == marker::SOS) scan.state = ScanState::IN_SCAN;
  // Every other code, SOI and RSTn included, is taken as a segment with a length field.
  return pass_over_segment(scan, code);
}

Next in_scan(FileScan& scan) {
  if (scan.input.skip_to(marker::PREFIX) < 0) return drop_candidate(scan);
  const int code = scan.input.read_byte();
  if (code < 0) return drop_candidate(scan);
  // A stuffed zero or a restart marker belongs to the entropy-coded data.
  if (code == marker::STUFFED || marker::is_restart(code)) return Next::GO_ON;
  // Any other marker ends the scan data: read it again as a segment boundary.
  note_progress(scan);
  scan.input.seek(scan.input.offset() - 2);
  scan.state = ScanState::IN_HEADERS;
  return Next::GO_ON;
}

Next step(FileScan& scan) {
  switch (scan.state) {
    case ScanState::SEEK_SOI:
      return seek_soi(scan);
    case ScanState::IN_HEADERS:
      return in_headers(scan);
    case ScanState::IN_SCAN:
      return in_scan(scan);
  }
  return Next::STOP;
}

}  // namespace

void scan_input_file(const char* path) { scan_input_file(path, ScanOptions{}); }

void scan_input_file(const char* path, const ScanOptions& options) {
  std::printf(START_LINE, path);
  FileScan scan(path, options.buffer_capacity, options.read_path);
  if (!scan.input.open(path)) {
    std::fputs(OPEN_ERROR, stdout);
    return;
  }
  while (step(scan) == Next::GO_ON) {
  }
  if (scan.input.failed()) std::fputs(READ_ERROR, stdout);
  scan.input.close();
  std::printf(SUMMARY_LINE, scan.image_count);
}
