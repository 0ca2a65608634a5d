// The run's one scanning thread: scans each input with the carving library, hands every image it
// keeps to the checkers, and takes their outcomes back in the order the images were found: it
// writes each new content once, through the work folder into its place, records every image in
// the journal and the report, and saves checkpoints.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "carving/file_scan.h"
#include "recover/check/checkers.h"
#include "recover/cli/progress.h"
#include "recover/output/report.h"
#include "recover/state/run_state.h"

struct Settings {
  std::uint64_t min_size = 0;
  std::uint64_t min_pixels = 0;
  bool no_nested = false;
  bool rebuild = true;
  unsigned jobs = 1;
  unsigned checkpoint_seconds = 30;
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

  Carver(const Settings& settings, const RunInfo& run, RunState& state, Report& report,
         platform::Folder out, Progress& progress);
  Carver(const Carver&) = delete;
  Carver& operator=(const Carver&) = delete;
  ~Carver();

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
  bool interrupted() const { return interrupted_; }

 private:
  struct Pending {
    std::uint64_t job;
    std::uint64_t offset;
    std::uint64_t length;
    bool nested;
    std::uint64_t nested_in;
  };

  static void take(FileScan& scan, void* context);
  void take_image(FileScan& scan);
  void submit(const Pending& pending);
  void close_reader();
  // Writes the input's bytes of `runs`, one after another, to the work file `name`.
  bool write_work_copy(const std::vector<ByteRun>& runs, const std::string& name);
  void commit_next();
  void commit_all();
  void place(const Pending& pending, const Check& check);
  // Journals the row, then counts it.
  void record(const Row& row);
  // Puts the row in the report and the tallies.
  void count(const Row& row);
  void add_error(const std::string& reason);
  void halt_on_failure(const std::string& file, const std::string& reason);
  void drop_ended_containers(std::uint64_t at);
  void checkpoint_if_due(std::uint64_t frontier);
  void save_checkpoint(std::uint64_t frontier);
  bool sync_outputs(bool with_state);
  void close_folders();
  platform::Folder class_folder(Placement placement);
  bool open_input_folder();
  std::vector<Span> containers_before(FileScan& scan, std::uint64_t start);
  bool same_bytes(platform::Folder folder, const std::string& name, const std::string& digest);
  // Rebuilds the photos of the input stored in pieces, once its scan is done: their first
  // pieces are looked for and rebuilt in the checkers' number of threads, then written in order.
  void rebuild_photos(std::uint64_t span_end);
  void place_rebuilt(const Row& rebuilt);
  // Records the row as a duplicate of the output with its bytes, or writes the input's `runs`
  // to an output of its own and records it.
  void keep(Row& row, const std::vector<ByteRun>& runs);
  // Gives the row its file name, has `write` write the file under a work name, moves it to its
  // name and records the row.
  void store(Row& row, const std::string& name,
             const std::function<bool(const std::string&)>& write);

  Settings settings_;
  const RunInfo& run_;
  RunState& state_;
  Report& report_;
  platform::Folder out_;
  Progress& progress_;
  Checkers checkers_;
  std::vector<Tally> tallies_;
  // Every output written, by the SHA-256 of its bytes: where a later image with the same bytes
  // finds them.
  std::unordered_map<std::string, std::string> outputs_;
  // The images found whole in each input, replayed ones too: their units hold no piece of a
  // photo stored in pieces.
  std::vector<std::vector<Span>> whole_;

  // The input being scanned.
  std::size_t input_ = 0;
  platform::Folder input_folder_ = platform::NO_FOLDER;
  InputStream* input_stream_ = nullptr;              // the scan's reader, which copies the outputs
  platform::FileHandle reader_ = platform::NO_FILE;  // the checkers' descriptor of the input
  platform::Folder class_folders_[PLACEMENTS] = {-1, -1, -1, -1, -1};
  std::uint64_t done_before_ = 0;  // bytes of the inputs before it, for the progress
  std::uint64_t span_start_ = 0;
  std::vector<Span> containers_;  // images found whose end lies past the last SOI
  std::deque<Pending> pending_;
  // Outputs given their names since the last checkpoint, in the class folders: their bytes and
  // those folders are made durable before the next one.
  std::vector<std::pair<platform::Folder, std::string>> unsynced_;
  std::uint64_t next_job_ = 0;
  std::uint64_t images_ = 0;
  std::chrono::steady_clock::time_point last_checkpoint_ = std::chrono::steady_clock::now();
  bool stopping_ = false;  // the images the scan still finds are not taken
  bool failed_ = false;    // an output could not be written: nothing more is recorded
  bool interrupted_ = false;
};
