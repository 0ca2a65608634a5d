// The marker scanner: finds JPEG images in one input file by following the marker structure
// (ITU-T T.81) just far enough to tell where each image starts and ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "carving/file_scan.h"
#include "carving/input_stream.h"
#include "carving/walk_memo.h"

// What a scan cost, for the tests that hold it to linear time.
struct ScanStats {
  std::uint64_t steps = 0;       // steps of the state machine
  std::uint64_t bytes_read = 0;  // bytes read from the file
};

struct ScanOptions {
  std::size_t buffer_capacity = InputStream::DEFAULT_CAPACITY;
  ReadPath read_path = ReadPath::FAST;
  ScanStats* stats = nullptr;  // filled in when given
};

// What is done with each complete image. `take` is called with the scan's input just past the
// image's FF D9, `image_start` at its SOI and `dims_text` current; it may leave the input
// anywhere, and a read failure it meets ends the scan.
struct ImageSink {
  void (*take)(FileScan& scan, void* context);
  void* context;
};

// Told of every FF D8 the search for images stops at, and of the stretches it passes over
// unsearched (those the safety valve leaves behind a candidate that came to nothing): outside
// these and the entropy-coded data walks passed, where no FF D8 can stand, every FF D8 the scan
// reads is told to `soi`. Either may be null.
struct SoiNotes {
  void (*soi)(std::uint64_t at, void* context);
  void (*unsearched)(std::uint64_t from, std::uint64_t to, void* context);
  void* context;
};

// Runs the marker state machine over `scan.input`, open and standing where the search for
// images is to begin, to the end of the input: hands every complete image whose SOI starts
// before `soi_limit` to `sink`, in the order they are found. Images starting at or past the
// limit are left to whoever scans from there; those before it are walked as far as they go.
// Returns when the search for the next SOI reaches the limit, or when the input ends or fails
// (then scan.input.failed() is true), with the steps the state machine took.
std::uint64_t scan_images(FileScan& scan, ImageSink sink, std::uint64_t soi_limit = UINT64_MAX);
// The same with remembered walks of the caller's own, for scans of one input in several threads
// at once: each needs tables of its own. The workspace's are used above.
std::uint64_t scan_images(FileScan& scan, ImageSink sink, std::uint64_t soi_limit, WalkMemo& memo);
// The same, telling `notes` of the SOIs the search stops at.
std::uint64_t scan_images(FileScan& scan, ImageSink sink, std::uint64_t soi_limit, WalkMemo& memo,
                          const SoiNotes& notes);

// Scans the file at `path`: prints the start line, writes every image found beside the input
// (with its report line) and prints the summary, or the open error. Always returns.
void scan_input_file(const char* path);
void scan_input_file(const char* path, const ScanOptions& options);
