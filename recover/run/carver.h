// The run's thread: takes the images of each input in the order the scan's threads found them,
// hands every image it keeps to the checkers, and takes their outcomes back in that order: it
// keeps each in the output folder, records every image in the journal and the report, and
// saves checkpoints. Once an input's scan is done, it rebuilds the photos stored in pieces.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "carving/file_scan.h"
#include "recover/check/checkers.h"
#include "recover/cli/progress.h"
#include "recover/output/gallery.h"
#include "recover/output/names.h"
#include "recover/output/output_folder.h"
#include "recover/output/report.h"
#include "recover/rebuild/rebuild_input.h"
#include "recover/run/parallel_scan.h"
#include "recover/state/run_state.h"

struct Settings {
  std::uint64_t min_size = 0;
  std::uint64_t min_pixels = 0;
  bool no_nested = false;
  bool rebuild = true;
  unsigned jobs = 1;
  unsigned checkpoint_seconds = 30;
  bool gallery = true;  // thumbnails, and the gallery page at each checkpoint
  // Name the outputs by the file systems' records and the photos' Exif blocks, not only by
  // their offsets.
  bool original_names = true;
  bool any_order = false;  // pieces also looked for out of order (rebuild/rebuild_input.h)
};

// What one input gave, for the summary.
struct Tally {
  std::uint64_t images = 0;
  std::uint64_t by_placement[PLACEMENTS] = {};  // indexed by Placement
  std::uint64_t duplicates = 0;
  std::uint64_t joins_tried = 0;   // decoded to rebuild photos stored in pieces
  std::uint64_t first_pieces = 0;  // of photos stored in pieces, tried
  std::string grids;  // the grids the photos were rebuilt on, as the summary names them
  bool failed = false;
};

class Carver {
 public:
  // How far back from the start of a range the scan looks for the images holding those in it.
  static constexpr std::uint64_t LOOKBACK = std::uint64_t{64} << 20;
  // The scan goes through its input in chunks this long, saving a checkpoint between them. The
  // chunks are scanned by `jobs` threads at once, each as a run over a range of it alone would,
  // and their images taken in order: the same images, whatever the number of threads.
  static constexpr std::uint64_t CHUNK = std::uint64_t{8} << 20;
  // The gallery page, written whole, is written again at a checkpoint only this long after the
  // last time (checkpoints may come after every image).
  static constexpr int GALLERY_SECONDS = 10;

  // Why the run stops, if it does.
  enum class Stop {
    RUNNING,
    // An interrupt asked it to: the checkpoint is saved where the run stands.
    INTERRUPTED,
    // An output, the run's state or an image of the input could not be written or read, also
    // while stopping for an interrupt: nothing more is recorded.
    FAILED,
  };

  Carver(const Settings& settings, const RunInfo& run, RunState& state, Report& report,
         platform::Folder out, Progress& progress);
  Carver(const Carver&) = delete;
  Carver& operator=(const Carver&) = delete;

  // Takes the journal's entries of an earlier run into the report, the tallies and the outputs
  // known, as if they had been found now.
  void replay(const std::vector<Entry>& entries, const Checkpoint& checkpoint);

  // Scans input `index` from the start of the range, or from `resume` when it is this input's
  // own checkpoint. Returns false when the run must stop: interrupted, or an output could not
  // be written.
  bool scan_input(std::size_t index, const Checkpoint* resume);

  // Records that every input is done. Returns false when that cannot be saved.
  bool finish();

  const std::vector<Tally>& tallies() const { return tallies_; }
  // Whether the run stopped when an interrupt asked it to, even if a failure followed: it ends
  // by that interrupt.
  bool interrupted() const;

 private:
  struct Pending {
    std::uint64_t job;
    std::uint64_t offset;
    std::uint64_t length;
    bool nested;
    std::uint64_t nested_in;
  };

  // Opens the input for the scan's reader `input` and the checkers' descriptor. Returns why
  // it cannot be scanned, or "".
  std::string open_input(const InputInfo& info, InputStream& input, bool& retry);
  // Scans the input's span, from `resume` when it is given, in chunks, until it ends or the
  // run stops.
  void scan_span(FileScan& scan, const Checkpoint* resume);
  std::vector<Span> containers_before(FileScan& scan, std::uint64_t start);
  // The image from `start` to `end` is the next one the scan found.
  void take_image(std::uint64_t start, std::uint64_t end);
  void submit(const Pending& pending);
  // Wakes the checkers for the images handed to them, and takes the outcomes there in order.
  void take_outcomes_ready();
  void close_reader();
  // Takes the oldest outcome of the checkers, and keeps its image unless the run has failed.
  void commit_next();
  void commit_all();
  void place(const Pending& pending, const CheckOutcome& outcome);
  // Rebuilds the photos of the input stored in pieces, once its scan is done, and keeps them
  // in the order of their first pieces, the progress line telling of it meanwhile.
  void rebuild();
  // Keeps the photos whose pieces the input's records give, where they decode whole from them.
  void assemble_from_records();
  void rebuild_photos_in_pieces();
  void place_rebuilt(const PhotoRebuilt& rebuilt, const std::vector<unsigned char>& thumbnail);
  // Nests the images held that lie in the first piece of a photo rebuilt in it: the photo's
  // thumbnail is the photo's, not one of its own.
  void nest_in_rebuilt(const InputRebuilt& rebuilt);
  // The held image `row` lies in the photo rebuilt at `photo`: its row and the tallies say so,
  // and its output is in the nested folder when `moved`.
  void nest(Row& row, std::uint64_t photo, bool moved);
  // Whether the report takes `row` only once the input is rebuilt: an image not nested in
  // another, not on a sector, where photos are to be rebuilt and nested images kept (a
  // thumbnail found whole while the photo it is in is not).
  bool holds(const Row& row) const;
  // Puts the images held in the report, in the order they were found.
  void report_held();
  // Puts `row` in the report and on the gallery page.
  void publish(const Row& row);
  // Keeps the image of `row`, whose bytes are the input's `runs`, in the output folder and
  // records it.
  // `thumbnail` gives its thumbnail when it is kept as an output of its own.
  void keep(Row& row, const std::vector<ByteRun>& runs,
            const std::function<std::vector<unsigned char>()>& thumbnail);
  // Writes the gallery page, saying once when it or a thumbnail cannot be written.
  void write_gallery();
  // Journals the row, then counts it.
  void record(const Row& row);
  // Puts the row in the report and the tallies.
  void count(const Row& row);
  // The input's scan ends early for `reason`: on standard error, in the journal, the report
  // and the tally. `retry`: a failure a run again may not meet, which the same command retries.
  void input_failed(const std::string& reason, bool retry = false);
  // Prints the failure, and stops the run with nothing more recorded.
  void halt(const std::string& file, const std::string& reason);
  // Stops for an interrupt, saving the checkpoint at `frontier`.
  void interrupt(std::uint64_t frontier);
  void drop_ended_containers(std::uint64_t at);
  void checkpoint_if_due(std::uint64_t frontier);
  void save_checkpoint(std::uint64_t frontier);

  Settings settings_;
  const RunInfo& run_;
  RunState& state_;
  Report& report_;
  Progress& progress_;
  Checkers checkers_;
  OutputFolder folder_;
  ParallelScan pieces_;
  Gallery gallery_;
  platform::Folder out_;
  bool gallery_failed_ = false;  // said already: the gallery is left as it is
  // When the page was last written: at most every GALLERY_SECONDS, and at the end.
  std::chrono::steady_clock::time_point gallery_written_{};
  names::Namer namer_;
  std::vector<Tally> tallies_;
  // The images found whole in each input, replayed ones too: their units hold no piece of a
  // photo stored in pieces.
  std::vector<std::vector<Span>> whole_;
  // The sector-aligned offsets of the images found in each input: the grid they stand on is
  // the one photos stored in pieces may lie on.
  std::vector<std::vector<std::uint64_t>> offsets_;
  // The images of the input held from the report (holds()), at most MOST_HELD; whether another
  // image's row names its output; where each lies, by its offset and by its own output's name.
  static constexpr std::size_t MOST_HELD = std::size_t{1} << 16;
  std::vector<Row> held_;
  std::vector<bool> held_shared_;
  std::unordered_map<std::uint64_t, std::size_t> held_at_;
  std::unordered_map<std::string, std::size_t> held_files_;
  // The photos of each input assembled from their records' pieces, by their first offsets.
  std::vector<std::set<std::uint64_t>> assembled_;
  // The searches from first pieces an earlier run journaled, by input: a run resumed takes them
  // in place of searching again.
  std::vector<std::vector<FirstPieceDone>> searched_;
  // Journals the search from a first piece, ended, and saves a checkpoint when one is due; from
  // any of the rebuilding threads, one at a time.
  void record_search(const FirstPieceDone& done);

  // The input being scanned.
  std::size_t input_ = 0;
  InputStream* input_stream_ = nullptr;              // the scan's reader, which copies the outputs
  platform::FileHandle reader_ = platform::NO_FILE;  // the checkers' descriptor of the input
  Span span_;                                        // its part that is scanned
  std::uint64_t done_before_ = 0;  // bytes scanned in the inputs before it, for the progress
  std::vector<Span> containers_;   // images found whose end lies past the last SOI
  // The sector-aligned FF D8 pairs the scan of this run met in it, and the stretches
  // of it whose pairs it did not tell (before a resumed scan's frontier, and what the scan passed
  // over unsearched): where rebuilding looks for first pieces.
  std::vector<std::uint64_t> sois_;
  std::vector<Span> unsearched_;
  std::deque<Pending> pending_;
  // The checkers' jobs and the work copies of the outputs are numbered from it.
  std::uint64_t next_job_ = 0;
  std::uint64_t images_ = 0;
  std::chrono::steady_clock::time_point last_checkpoint_ = std::chrono::steady_clock::now();
  Stop stop_ = Stop::RUNNING;
};
