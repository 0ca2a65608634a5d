// The run's own state in the output folder, which lets an interrupted run resume:
//   run          what the run is: its inputs (path, size, time of change) and the options that
//                shape its results, and the command line that started it
//   journal      one line per image written or input failed, as the run goes
//   checkpoint   how much of the journal, and of the inputs, is done and on disk
//   work/        outputs being written, before they are moved to their names
// Every file read back is checked line by line: a state that does not parse is refused whole.
// Each carries checksums, so that one edited, cut short, or taken from another run is refused
// rather than trusted: `run` and `checkpoint` end with a line "sha256 HEX" of the lines before;
// each line of the journal, which only grows, ends with its link, the first 16 bytes of
// SHA-256 of the link before it and of its own words, the first made from the `run` file (and
// so from its nonce, random). A checkpoint names the link of the last line it covers: lines
// past it, as a power cut may leave them torn, are dropped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "recover/row.h"

// An image, as a stretch of its input: from its SOI to just past its EOI.
struct Span {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct Checkpoint {
  std::uint64_t journal_size = 0;  // the bytes of the journal it covers
  std::uint32_t input = 0;         // the input being scanned; past the last when all are done
  // Every image of that input whose SOI lies before the frontier is done.
  std::uint64_t frontier = 0;
  bool at_frontier = false;      // false: the input's scan has not started
  std::vector<Span> containers;  // images holding the frontier: SOI before it, end past it
  std::string journal_link;      // the link of the journal's last line it covers
};

// A line of the journal: an image, the error that ended an input's scan, what rebuilding
// photos from pieces tried in an input, an image found in the first piece of a photo
// rebuilt: nested in it from then on, or the search from one first piece, ended.
struct Entry {
  enum class Kind { ROW, ERROR, REBUILDING, NESTED, FIRST_PIECE };
  Kind kind = Kind::ROW;
  Row row;            // row.input for all
  std::string error;  // for an error
  // For an error: one a run again may not meet (a read error, too many files open, no
  // memory). A run resumed scans the input again, from where its scan began.
  bool retry = false;
  std::uint64_t first_pieces = 0;  // rebuilding: the photos' first pieces looked at
  std::uint64_t joins_tried = 0;   // rebuilding: the joins decoded for them
  std::string grids;               // rebuilding: the grids used, as the summary names them
  // Nested: the image at row.offset is nested in the photo rebuilt at row.nested_in; `moved`
  // when its output went to the nested folder with it.
  bool moved = false;
  // First piece: the search from the first piece at row.offset ended in pass `pass` (1 to 3),
  // with row.joins_tried joins decoded; `rebuilt` with the pieces row.pieces, of row.width by
  // row.height, on the grid `grid`, else given up (no pieces). Either way where its data
  // begins and where its first piece alone decoded to.
  std::uint32_t pass = 0;
  bool rebuilt = false;
  std::uint64_t data_at = 0;
  std::uint64_t first_reach = 0;
  std::uint32_t grid = 0;
};

// What a run is, as its `run` file records it before the command line.
struct RunIdentity {
  struct Input {
    bool known = false;  // its size is known
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // nanoseconds since the epoch, 0 when it has none
    std::string path;           // as the run was given it
  };
  std::vector<Input> inputs;
  // The options that shape the results, in their order: each its name and its value.
  std::vector<std::pair<std::string, std::string>> settings;
};

// The identity as the `run` file holds it, up to its command line.
std::string identity_text(const RunIdentity& identity);

// A run's state as saved, read without taking it over.
struct SavedRun {
  std::string identity;  // its text, as identity_text() writes it
  RunIdentity parsed;
  std::string command_line;
  std::string first_link;       // the link a journal of this run starts from
  bool has_checkpoint = false;  // false: it was stopped before its first one
  Checkpoint checkpoint;
  std::vector<Entry> entries;  // the journal's, up to the checkpoint
  // Where each entry's line starts in the journal, and the link of the line before it.
  std::vector<std::pair<std::uint64_t, std::string>> places;
};

enum class Loaded {
  LOADED,
  NO_RUN,         // the state folder holds no run
  OTHER_VERSION,  // a file of it has another format's signature, or none
  DAMAGED,        // a file of it does not parse, or contradicts another
  FAILED,         // a file of it cannot be read
};

// Reads the state in the folder `state`. Sets `error` for all but LOADED: the file at fault
// and, when it is DAMAGED, its line.
Loaded load_run(platform::Folder state, SavedRun& run, std::string& error);

// The first entry that does not lie where the run's inputs and range put it, described: an
// entry of no input, a row outside [range_start, range_end) or past its input's end (an
// unreadable input, size 0, has none). "" when each lies there.
std::string misplaced_entry(const std::vector<Entry>& entries,
                            const std::vector<std::uint64_t>& input_sizes,
                            std::uint64_t range_start, std::uint64_t range_end);

class RunState {
 public:
  enum class Opened { STARTED, RESUMED, OTHER_RUN, OTHER_VERSION, DAMAGED, BUSY, FAILED };

  RunState() = default;
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;
  ~RunState();

  // Opens the state in the output folder `out`, a descriptor: starts it anew when `fresh`, else
  // resumes it when it is a run of this `identity`. OTHER_RUN when it is another's; BUSY when
  // another process is running it; OTHER_VERSION and DAMAGED, with `error` naming the file and
  // what is wrong, when it cannot be read back; FAILED with `error` set when its files cannot
  // be read or written.
  Opened open(platform::Folder out, bool fresh, const std::string& identity,
              const std::string& command_line, std::string& error);

  const std::string& command_line() const { return command_line_; }
  // For a folder holding another run: what that run is.
  const RunIdentity& saved_identity() const { return saved_identity_; }
  const Checkpoint& checkpoint() const { return checkpoint_; }
  // The journal's entries up to the checkpoint, from an earlier run.
  const std::vector<Entry>& entries() const { return entries_; }
  // The folder for the files being made.
  platform::Folder work() const { return work_; }

  void add(const Entry& entry);
  std::uint64_t journal_size() const { return journal_size_; }
  // Writes out the journal's lines held back, so that its file can be made durable.
  bool write_journal();
  platform::FileHandle journal_fd() const { return journal_; }
  // Records `checkpoint`, the journal and everything it covers durable already. Returns false
  // with `error` set when that fails.
  bool save(const Checkpoint& checkpoint, std::string& error);

 private:
  bool start(const std::string& identity, const std::string& command_line);
  Opened resume(const std::string& identity, const std::string& command_line, std::string& error);
  // Opens the journal cut to `size` bytes; a new one starts with its signature.
  // `link` is the link of its last line, or its first.
  bool open_journal(std::uint64_t size, const std::string& link);
  bool empty_work();

  platform::Folder out_ = platform::NO_FOLDER;
  platform::Folder folder_ = platform::NO_FOLDER;
  platform::Folder work_ = platform::NO_FOLDER;
  platform::FileHandle journal_ = platform::NO_FILE;
  std::string pending_;  // journal lines not yet written
  std::uint64_t journal_size_ = 0;
  std::string link_;  // of the journal's last line
  std::string command_line_;
  RunIdentity saved_identity_;
  Checkpoint checkpoint_;
  std::vector<Entry> entries_;
};

// `text` with a last line "sha256 HEX", the SHA-256 of `text`.
std::string sealed(const std::string& text);
// The lines of a text sealed(), in `lines`; false when it does not end with a line that matches.
bool unsealed(const std::string& text, std::string& lines);
// The link of a journal line of `words` after a line of link `previous`.
std::string link_of(const std::string& previous, const std::string& words);
// The link the journal of a run whose `run` file holds `run_text` starts from.
std::string first_link(const std::string& run_text);

// Bytes as one word of a line: every byte that is not printable ASCII, and '%', as %XX.
std::string escaped(const std::string& bytes);
// The bytes of a word escaped(); false when it holds a '%' not followed by two hexadecimal
// digits.
bool unescaped(const std::string& word, std::string& bytes);
