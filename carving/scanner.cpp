#include "carving/scanner.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "carving/extraction.h"
#include "carving/markers.h"
#include "carving/walk_memo.h"
#include "carving/workspace.h"

namespace {

constexpr char START_LINE[] = "\nProcessing file \"%s\"...\n";
constexpr char OPEN_ERROR[] = "error: couldn't open input file\n";
constexpr char READ_ERROR[] = "error: couldn't read input file\n";
constexpr char SUMMARY_LINE[] = "-> done, %i JPEG file(s) found\n";

// The safety valve. Every candidate that comes to nothing is searched again from two bytes
// into it, and its walk may have read far past that point; the remembered walks keep what walks
// read again linear in the input, as long as their tables hold what the input asks of them.
// Input crafted to hold more than that could still make walks read the same bytes over and
// over, so what they read again, behind the furthest offset reached, is counted: each byte read
// one by one or searched through (not those a length field passed over), and FAR_LANDING for
// each segment whose length lands that far past its SOI, where the reader holds those bytes no
// more. Once the count exceeds REWORK_PER_BYTE times the furthest offset reached and
// REWORK_ALLOWANCE more, a candidate that comes to nothing is no longer searched again: the
// search goes on from where its walk stopped.
constexpr std::uint64_t REWORK_PER_BYTE = 4;
constexpr std::uint64_t REWORK_ALLOWANCE = std::uint64_t{64} << 20;
constexpr std::uint64_t FAR_LANDING = std::uint64_t{1} << 20;

constexpr std::uint64_t CHECKPOINT = WalkMemo::CHECKPOINT_SPACING;

// Whether the scan goes on after one step of the state machine.
enum class Next { GO_ON, STOP };

// Stretches of entropy-coded data that walks have passed, ahead of the search for SOIs: every FF
// in one is followed by a stuffed zero or a restart marker, or the data would have ended there,
// so no FF D8 starts inside it and the search passes over it unread. The stretches of the
// image just written make most of its bytes, which the search goes through again for the
// images stored inside it. Kept in order, apart, and at most STRETCHES of them: one more is
// simply not kept.
class Stretches {
 public:
  static constexpr std::size_t STRETCHES = 64;

  // [from, to) is entropy-coded data a walk passed, from where it began to the FF of the marker
  // that ended it.
  void add(std::uint64_t from, std::uint64_t to) {
    if (to <= from) return;
    std::size_t at = 0;
    while (at < count_ && spans_[at].to < from) ++at;
    // Two stretches that meet end at the same marker: one holds the other's start.
    if (at < count_ && spans_[at].from <= to) {
      spans_[at].from = std::min(spans_[at].from, from);
      spans_[at].to = std::max(spans_[at].to, to);
      return;
    }
    if (count_ == STRETCHES) return;
    for (std::size_t i = count_; i > at; --i) spans_[i] = spans_[i - 1];
    spans_[at] = {from, to};
    ++count_;
  }

  // Where the search at `offset` goes on: past the stretch it stands in, if any. Sets `next` to
  // the start of the next stretch after that, or NONE.
  std::uint64_t pass(std::uint64_t offset, std::uint64_t& next) {
    std::size_t gone = 0;
    while (gone < count_ && spans_[gone].to <= offset) ++gone;
    if (gone < count_ && spans_[gone].from <= offset) offset = spans_[gone++].to;
    for (std::size_t i = gone; i < count_; ++i) spans_[i - gone] = spans_[i];
    count_ -= gone;
    next = count_ > 0 ? spans_[0].from : NONE;
    return offset;
  }

  static constexpr std::uint64_t NONE = UINT64_MAX;

 private:
  struct Span {
    std::uint64_t from;
    std::uint64_t to;
  };
  Span spans_[STRETCHES] = {};
  std::size_t count_ = 0;
};

// One input's scan: the shared record, and the scanner's own bookkeeping beside it.
struct Scanner {
  FileScan& scan;
  WalkMemo& memo;
  ImageSink sink;
  std::uint64_t soi_limit;
  std::uint64_t furthest;        // the furthest offset the scan has reached
  std::uint64_t rework = 0;      // what walks read again behind it, as the valve counts
  std::uint64_t boundary = 0;    // the segment boundary the walk stood at last
  std::uint64_t data_start = 0;  // where the entropy-coded data being passed began
  Stretches passed{};            // entropy-coded data ahead of the search
  SoiNotes notes{nullptr, nullptr, nullptr};
};

// The walk has read every byte from `from` to where the input stands now.
void count_read(Scanner& s, std::uint64_t from) {
  const std::uint64_t to = s.scan.input.offset();
  if (from < s.furthest) s.rework += std::min(to, s.furthest) - from;
  s.furthest = std::max(s.furthest, to);
}

// A length field has carried the walk to where the input stands now, passing bytes unread.
void count_landing(Scanner& s) {
  const std::uint64_t to = s.scan.input.offset();
  if (to <= s.furthest && to - s.scan.image_start > FAR_LANDING) s.rework += FAR_LANDING;
  s.furthest = std::max(s.furthest, to);
}

// The candidate came to nothing: a byte broke its structure, or the input ended inside it. Its
// bytes are searched again from two bytes in: a false FF D8 in random data can read a length
// that skips far ahead, and a real image may start anywhere in what it skipped.
Next drop_candidate(Scanner& s) {
  FileScan& scan = s.scan;
  scan.state = ScanState::SEEK_SOI;
  // A read failure ends the scan of this input at once.
  if (scan.input.failed()) return Next::STOP;
  s.memo.finish_walk(WalkMemo::NO_IMAGE);
  if (s.rework <= REWORK_PER_BYTE * s.furthest + REWORK_ALLOWANCE) {
    scan.input.seek(scan.image_start + 2);
  } else if (s.notes.unsearched != nullptr) {
    s.notes.unsearched(scan.image_start + 2, scan.input.offset(), s.notes.context);
  }
  return Next::GO_ON;
}

// The input stands just past the FF D9 of a complete image: hand it over, then search on from
// two bytes into it, so that the images stored inside it (thumbnails in its APP segments) are
// found too.
Next take_image(Scanner& s) {
  FileScan& scan = s.scan;
  s.furthest = std::max(s.furthest, scan.input.offset());
  s.sink.take(scan, s.sink.context);
  if (scan.input.failed()) return Next::STOP;
  scan.input.seek(scan.image_start + 2);
  scan.state = ScanState::SEEK_SOI;
  return Next::GO_ON;
}

// FF D9 closed the candidate.
Next complete_image(Scanner& s) {
  s.memo.finish_walk(s.scan.input.offset());
  return take_image(s);
}

// The walk landed where a remembered one passed: it ends as that one did.
Next end_as_remembered(Scanner& s, std::uint64_t image_end, const char* dims_text) {
  if (dims_text != nullptr) std::memcpy(s.scan.dims_text, dims_text, DIMS_TEXT_SIZE);
  if (image_end == WalkMemo::NO_IMAGE) return drop_candidate(s);
  s.scan.input.seek(image_end);
  return take_image(s);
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
Next pass_over_segment(Scanner& s, int code) {
  FileScan& scan = s.scan;
  const int high = scan.input.read_byte();
  if (high < 0) return drop_candidate(s);
  const int low = scan.input.read_byte();
  if (low < 0) return drop_candidate(s);
  const auto length = static_cast<unsigned>(high * 256 + low);
  // The length counts its own two bytes (and the frame header's six): less cannot be a segment.
  if (length < marker::minimum_length(code)) return drop_candidate(s);
  unsigned skip_count = length - 2;
  if (marker::is_frame_header(code)) {
    if (!read_frame_header(scan)) return drop_candidate(s);
    s.memo.note_frame_header(s.boundary, scan.dims_text);
    skip_count -= marker::FRAME_HEADER_SIZE;
  }
  count_read(s, s.boundary);
  if (!scan.input.skip(skip_count)) return drop_candidate(s);
  count_landing(s);
  if (scan.state == ScanState::IN_SCAN) s.data_start = scan.input.offset();
  return Next::GO_ON;
}

// Extra FFs are fill bytes, allowed before any marker; the first other byte, read into `code`,
// is the marker's code. From any of them the code is reached the same way, so the run is
// remembered. Returns true, with `run_end` where the code stands, when a remembered run is met.
bool pass_fill_bytes(Scanner& s, int& code, std::uint64_t& run_end) {
  InputStream& input = s.scan.input;
  const std::uint64_t from = s.boundary + 1;  // the first byte after the boundary's own FF
  while (code == marker::PREFIX) {
    const std::uint64_t at = input.offset();
    // Beyond the furthest offset reached, no run can be remembered: the fill bytes are passed
    // at once. Behind it, the runs are looked for at each checkpoint.
    if (at >= s.furthest) {
      code = input.skip_past(marker::PREFIX);
      break;
    }
    if (at % CHECKPOINT == 0 && s.memo.recall_run(WalkMemo::Run::FILL_BYTES, at, run_end)) {
      s.memo.note_run(WalkMemo::Run::FILL_BYTES, from, at - 1, run_end);
      count_read(s, s.boundary);
      return true;
    }
    code = input.skip_past(marker::PREFIX, at - at % CHECKPOINT + CHECKPOINT);
    if (code == InputStream::LIMIT_REACHED) code = marker::PREFIX;
  }
  // Only a run of fill bytes can be entered anywhere but at its start.
  if (code >= 0) {
    const std::uint64_t code_at = input.offset() - 1;
    if (code_at > from) s.memo.note_run(WalkMemo::Run::FILL_BYTES, from, code_at, code_at);
  } else if (code == InputStream::END_OF_INPUT) {
    s.memo.note_run(WalkMemo::Run::FILL_BYTES, from, input.offset(), WalkMemo::END_OF_INPUT);
  }
  return false;
}

// Entropy-coded data ends where a remembered run of it ended, `run_end`: the walk goes on
// from there. `checkpoint` is where the run was met.
Next leave_data_as_remembered(Scanner& s, std::uint64_t run_end, std::uint64_t checkpoint) {
  s.memo.note_run(WalkMemo::Run::SCAN_DATA, s.data_start, checkpoint - 1, run_end);
  // The input ends inside this data: the candidate is dropped, as at the end itself.
  if (run_end == WalkMemo::END_OF_INPUT) return drop_candidate(s);
  s.passed.add(s.data_start, run_end);
  s.scan.input.seek(run_end);
  s.scan.state = ScanState::IN_HEADERS;
  return Next::GO_ON;
}

// The input ended or failed inside entropy-coded data.
Next end_inside_data(Scanner& s) {
  InputStream& input = s.scan.input;
  if (!input.failed()) {
    s.memo.note_run(WalkMemo::Run::SCAN_DATA, s.data_start, input.offset(), WalkMemo::END_OF_INPUT);
  }
  return drop_candidate(s);
}

Next seek_soi(Scanner& s) {
  FileScan& scan = s.scan;
  // FF D8, where in a run of FF bytes (erased flash is all FF) the last one may start it. No
  // SOI at or past the limit is this scan's: the search stops there.
  for (;;) {
    std::uint64_t stretch = Stretches::NONE;
    scan.input.seek(s.passed.pass(scan.input.offset(), stretch));
    const std::uint64_t limit = std::min(stretch, s.soi_limit);
    const int found = scan.input.skip_to_pair(marker::PREFIX, marker::STARTS_IMAGE.ends, limit);
    if (found == InputStream::LIMIT_REACHED && limit < s.soi_limit) continue;
    if (found < 0) return Next::STOP;
    break;
  }
  scan.image_start = scan.input.offset() - 2;
  if (s.notes.soi != nullptr) s.notes.soi(scan.image_start, s.notes.context);
  scan.state = ScanState::IN_HEADERS;
  s.memo.start_walk(scan.image_start);
  s.furthest = std::max(s.furthest, scan.input.offset());
  return Next::GO_ON;
}

Next in_headers(Scanner& s) {
  FileScan& scan = s.scan;
  s.boundary = scan.input.offset();
  std::uint64_t image_end = 0;
  const char* dims_text = nullptr;
  // Only where walks have been can one be remembered.
  if (s.boundary < s.furthest && s.memo.recall_boundary(s.boundary, image_end, dims_text))
    return end_as_remembered(s, image_end, dims_text);
  s.memo.note_boundary(s.boundary);

  const int byte = scan.input.read_byte();
  // A byte other than FF at a segment boundary breaks the structure.
  if (byte != marker::PREFIX) return drop_candidate(s);
  int code = scan.input.read_byte();
  std::uint64_t run_end = 0;
  if (pass_fill_bytes(s, code, run_end)) {
    if (run_end == WalkMemo::END_OF_INPUT) return drop_candidate(s);
    // The walk goes on from the FF just before the code, a boundary like this one.
    scan.input.seek(run_end - 1);
    return Next::GO_ON;
  }
  if (code < 0) return drop_candidate(s);
  if (code == marker::EOI) {
    count_read(s, s.boundary);
    return complete_image(s);
  }
  if (code == marker::SOS) scan.state = ScanState::IN_SCAN;
  // Every other code, SOI and RSTn included, is taken as a segment with a length field.
  return pass_over_segment(s, code);
}

// The entropy-coded data ends at the marker just read. Only data passed a second time, behind
// the furthest offset reached, is remembered: the first walk through it is the only one in all
// but crafted input, and a later one that enters it elsewhere reads it once more and notes it.
Next leave_data(Scanner& s, bool behind) {
  InputStream& input = s.scan.input;
  const std::uint64_t marker_at = input.offset() - 2;
  if (behind) s.memo.note_run(WalkMemo::Run::SCAN_DATA, s.data_start, marker_at, marker_at);
  s.passed.add(s.data_start, marker_at);
  // Read the marker again as a segment boundary.
  input.seek(marker_at);
  s.scan.state = ScanState::IN_HEADERS;
  return Next::GO_ON;
}

Next in_scan(Scanner& s) {
  InputStream& input = s.scan.input;
  const std::uint64_t at = input.offset();
  // Beyond the furthest offset reached no walk has been: the data is passed at once up to the
  // marker that ends it.
  const std::uint64_t reached = s.furthest;
  if (at >= reached) {
    const int code = input.skip_to_pair(marker::PREFIX, marker::ENDS_SCAN_DATA.ends);
    count_read(s, at);
    if (code < 0) return end_inside_data(s);
    return leave_data(s, false);
  }
  // Behind it an earlier walk may have passed this data: its runs are looked for at each
  // checkpoint, one stretch between two checkpoints at a time.
  std::uint64_t run_end = 0;
  if (at % CHECKPOINT == 0 && s.memo.recall_run(WalkMemo::Run::SCAN_DATA, at, run_end))
    return leave_data_as_remembered(s, run_end, at);
  const std::uint64_t limit = at - at % CHECKPOINT + CHECKPOINT;
  const int found = input.skip_to(marker::PREFIX, limit);
  count_read(s, at);
  if (found == InputStream::LIMIT_REACHED) return Next::GO_ON;
  if (found < 0) return end_inside_data(s);
  const int code = input.read_byte();
  if (code < 0) return end_inside_data(s);
  // A stuffed zero or a restart marker belongs to the entropy-coded data.
  if (code == marker::STUFFED || marker::is_restart(code)) {
    // The data goes on after it as from that byte itself, which may be a checkpoint.
    const std::uint64_t code_at = input.offset() - 1;
    if (code_at % CHECKPOINT == 0 && code_at < reached &&
        s.memo.recall_run(WalkMemo::Run::SCAN_DATA, code_at, run_end))
      return leave_data_as_remembered(s, run_end, code_at);
    return Next::GO_ON;
  }
  // Any other marker ends the scan data.
  return leave_data(s, true);
}

Next step(Scanner& s) {
  switch (s.scan.state) {
    case ScanState::SEEK_SOI:
      return seek_soi(s);
    case ScanState::IN_HEADERS:
      return in_headers(s);
    case ScanState::IN_SCAN:
      return in_scan(s);
  }
  return Next::STOP;
}

void write_beside_input(FileScan& scan, void*) { extract_image(scan); }

}  // namespace

std::uint64_t scan_images(FileScan& scan, ImageSink sink, std::uint64_t soi_limit) {
  return scan_images(scan, sink, soi_limit, workspace().memo);
}

std::uint64_t scan_images(FileScan& scan, ImageSink sink, std::uint64_t soi_limit, WalkMemo& memo) {
  return scan_images(scan, sink, soi_limit, memo, SoiNotes{nullptr, nullptr, nullptr});
}

std::uint64_t scan_images(FileScan& scan, ImageSink sink, std::uint64_t soi_limit, WalkMemo& memo,
                          const SoiNotes& notes) {
  memo.start_input();
  Scanner s{scan, memo, sink, soi_limit, scan.input.offset()};
  s.notes = notes;
  scan.state = ScanState::SEEK_SOI;
  std::uint64_t steps = 1;
  while (step(s) == Next::GO_ON) ++steps;
  return steps;
}

void scan_input_file(const char* path) { scan_input_file(path, ScanOptions{}); }

void scan_input_file(const char* path, const ScanOptions& options) {
  std::printf(START_LINE, path);
  Workspace& space = workspace();
  InputStream input(std::min(options.buffer_capacity, space.block_capacity), options.read_path,
                    space.read_blocks);
  FileScan scan(path, input);
  // A longer path than the system opens has no room for its outputs' names either.
  if (std::strlen(path) > LONGEST_PATH || !input.open(path)) {
    std::fputs(OPEN_ERROR, stdout);
    return;
  }
  scan.folder = platform::open_folder_of(path, &scan.name_start);
  const std::uint64_t steps = scan_images(scan, ImageSink{write_beside_input, nullptr});
  if (options.stats != nullptr) *options.stats = ScanStats{steps, input.bytes_read()};
  if (input.failed()) std::fputs(READ_ERROR, stdout);
  input.close();
  platform::close_folder(scan.folder);
  std::printf(SUMMARY_LINE, scan.image_count);
}
