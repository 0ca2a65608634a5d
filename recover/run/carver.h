// The run's one scanning thread: scans each input with the carving library, hands every image it
// keeps to the checkers, and takes their outcomes back in the order the images were found: it
// keeps each in the output folder, records every image in the journal and the report, and
// saves checkpoints. Once an input's scan is done, it rebuilds the photos stored in pieces.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "carving/file_scan.h"
#include "recover/check/checkers.h"
#include "recover/cli/progress.h"
#include "recover/output/names.h"
#include "recover/output/output_folder.h"
#include "recover/output/report.h"
#include "recover/rebuild/rebuild_input.h"
#include "recover/state/run_state.h"

struct Settings {
  std::uint64_t min_size = 0;
  std::uint64_t min_pixels = 0;
  bool no_nested = false;
  bool rebuild = true;
  unsigned jobs = 1;
  unsigned checkpoint_seconds = 30;
  // Name the outputs by the file systems' records and the photos' Exif blocks, not only by
  // their offsets.
  bool original_names = true;
};

// What one input gave, for the summary.
struct Tally {
  std::uint64_t images = 0;
  std::uint64_t by_placement[PLACEMENTS] = {};  // indexed by Placement
  std::uint64_t duplicates = 0;
  std::uint64_t joins_tried = 0;  // decoded to rebuild photos stored in pieces
  bool failed = false;
};

class Carver {
 public:
  // How far back from the start of a range the scan looks for the images holding those in it.
  static constexpr std::uint64_t LOOKBACK = std::uint64_t{64} << 20;
  // The scan goes through its input in chunks this long, saving a checkpoint between them.
  static constexpr std::uint64_t CHUNK = std::uint64_t{64} << 20;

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
  std::string open_input(const InputInfo& info, InputStream& input);
  // Scans the input's span, from `resume` when it is given, in chunks, until it ends or the
  // run stops.
  void scan_span(FileScan& scan, const Checkpoint* resume);
  std::vector<Span> containers_before(FileScan& scan, std::uint64_t start);
  static void take(FileScan& scan, void* context);
  void take_image(FileScan& scan);
  void submit(const Pending& pending);
  void close_reader();
  // Takes the oldest outcome of the checkers, and keeps its image unless the run has failed.
  void commit_next();
  void commit_all();
  void place(const Pending& pending, const Check& check);
  // Rebuilds the photos of the input stored in pieces, once its scan is done, and keeps them
  // in the order of their first pieces, the progress line telling of it meanwhile.
  void rebuild();
  // Keeps the photos whose pieces the input's records give, where they decode whole from them.
  void assemble_from_records();
  void rebuild_photos_in_pieces();
  void place_rebuilt(const PhotoRebuilt& rebuilt);
  // Keeps the image of `row`, whose bytes are the input's `runs`, in the output folder and
  // records it.
  void keep(Row& row, const std::vector<ByteRun>& runs);
  // Journals the row, then counts it.
  void record(const Row& row);
  // Puts the row in the report and the tallies.
  void count(const Row& row);
  // The input's scan ends early for `reason`: on standard error, in the journal, the report
  // and the tally.
  void input_failed(const std::string& reason);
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
  names::Namer namer_;
  std::vector<Tally> tallies_;
  // The images found whole in each input, replayed ones too: their units hold no piece of a
  // photo stored in pieces.
  std::vector<std::vector<Span>> whole_;
  // The photos of each input assembled from their records' pieces, by their first offsets.
  std::vector<std::set<std::uint64_t>> assembled_;

  // The input being scanned.
  std::size_t input_ = 0;
  InputStream* input_stream_ = nullptr;              // the scan's reader, which copies the outputs
  platform::FileHandle reader_ = platform::NO_FILE;  // the checkers' descriptor of the input
  Span span_;                                        // its part that is scanned
  std::uint64_t done_before_ = 0;  // bytes scanned in the inputs before it, for the progress
  std::vector<Span> containers_;   // images found whose end lies past the last SOI
  std::deque<Pending> pending_;
  // The checkers' jobs and the work copies of the outputs are numbered from it.
  std::uint64_t next_job_ = 0;
  std::uint64_t images_ = 0;
  std::chrono::steady_clock::time_point last_checkpoint_ = std::chrono::steady_clock::now();
  Stop stop_ = Stop::RUNNING;
};
