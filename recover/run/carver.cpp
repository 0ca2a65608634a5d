#include "recover/run/carver.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "carving/image_copy.h"
#include "carving/input_stream.h"
#include "carving/scanner.h"
#include "carving/workspace.h"
#include "platform/folders.h"
#include "recover/check/digest.h"
#include "recover/cli/console.h"
#include "recover/output/layout.h"
#include "recover/rebuild/units.h"
#include "recover/records/assemble.h"
#include "recover/records/volumes.h"
#include "recover/run/range.h"

namespace {

constexpr char CANNOT_OPEN[] = "cannot open: %s";
constexpr char CHANGED[] = "replaced by another file while it was opened";
constexpr char SHRANK[] = "shrank to %s bytes while it was read: its scan ended there";
constexpr char READ_FAILED[] = "read failed at offset %" PRIu64;
// After a failure a run again may not meet (a read error, too many files open, no memory):
// the same command again scans the input again.
constexpr char RETRY[] = ": run the same command again to retry it";
constexpr char CANNOT_SAVE[] = "cannot save the checkpoint: %s";
constexpr char CANNOT_SYNC[] = "cannot make the images written durable: %s";
constexpr char NO_GALLERY[] =
    "cannot write the gallery: %s: the images and the report go on without it";

// Images the lookback before a range finds: those whose end lies past the range's start.
struct Lookback {
  std::uint64_t limit;
  std::vector<Span>* spans;
};

// The stream stands just past the image's end here. With a range starting at 1000, an image ending
// at 1000 is left out, since nothing in the range lies inside it; one ending at 1001 is kept.
void note_container(FileScan& scan, void* context) {
  auto* lookback = static_cast<Lookback*>(context);
  const std::uint64_t end = scan.input.offset();
  if (end > lookback->limit) lookback->spans->push_back(Span{scan.image_start, end});
}

// The buffer has room to spare: 22 characters of text, at most 20 digits and the terminator.
std::string read_failed(std::uint64_t offset) {
  char reason[128];
  std::snprintf(reason, sizeof reason, READ_FAILED, offset);
  return reason;
}

std::string reason_of(const OutputError& error) {
  return console::fill(error.message, error.cause);
}

// Only images that start on a sector can start on a file system's unit.
constexpr std::uint64_t GRID_SECTOR = 512;

// The grids photos were rebuilt on, as the summary names them, in the order tried; where none
// was, the first one their first pieces were looked for on.
std::string grids_used(const std::vector<UnitGrid>& grids, const InputRebuilt& rebuilt) {
  std::vector<bool> used(grids.size(), false);
  for (const PhotoRebuilt& photo : rebuilt.photos) {
    if (photo.photo.grid < used.size()) used[photo.photo.grid] = true;
  }
  std::string names;
  for (std::size_t i = 0; i < grids.size(); ++i) {
    if (!used[i]) continue;
    const std::string name = grid_name(grids[i]);
    if (names.find(name) != std::string::npos) continue;
    names += (names.empty() ? "" : " and ") + name;
  }
  return names.empty() && !grids.empty() ? grid_name(grids.front()) : names;
}

// The search from a first piece as the journal holds it, and back.
Entry first_piece_entry(std::uint32_t input, const FirstPieceDone& done) {
  Entry entry;
  entry.kind = Entry::Kind::FIRST_PIECE;
  entry.row.input = input;
  entry.row.offset = done.start;
  entry.row.joins_tried = done.trials;
  entry.pass = done.pass;
  entry.rebuilt = done.rebuilt;
  entry.data_at = done.photo.data_at;
  entry.first_reach = done.photo.first_reach;
  // A photo given up is known by where its data begins and its first piece decoded to alone.
  if (done.rebuilt) {
    entry.row.pieces = done.photo.runs;
    entry.row.width = done.photo.width;
    entry.row.height = done.photo.height;
    entry.grid = static_cast<std::uint32_t>(done.photo.grid);
  }
  return entry;
}

FirstPieceDone first_piece_done(const Entry& entry) {
  FirstPieceDone done;
  done.pass = entry.pass;
  done.start = entry.row.offset;
  done.rebuilt = entry.rebuilt;
  done.trials = entry.row.joins_tried;
  done.photo.data_at = entry.data_at;
  done.photo.first_reach = entry.first_reach;
  done.photo.runs = entry.row.pieces;
  done.photo.width = entry.row.width;
  done.photo.height = entry.row.height;
  done.photo.grid = entry.grid;
  return done;
}

}  // namespace

Carver::Carver(const Settings& settings, const RunInfo& run, RunState& state, Report& report,
               platform::Folder out, Progress& progress)
    : settings_(settings),
      run_(run),
      state_(state),
      report_(report),
      progress_(progress),
      checkers_(settings.jobs, settings.min_pixels, names::Namer::head_wanted),
      folder_(out, state.work(), settings.jobs),
      pieces_(settings.jobs),
      gallery_(run),
      out_(out),
      namer_(settings.original_names),
      tallies_(run.inputs.size()),
      whole_(run.inputs.size()),
      offsets_(run.inputs.size()),
      assembled_(run.inputs.size()),
      searched_(run.inputs.size()) {}

// A stop request counts only once stop_ has left RUNNING: one that comes after the last test for
// it does not make a completed run an interrupted one.
bool Carver::interrupted() const { return stop_ != Stop::RUNNING && platform::interrupted(); }

void Carver::replay(const std::vector<Entry>& entries, const Checkpoint& checkpoint) {
  std::size_t next = 0;
  const std::size_t open_input = checkpoint.at_frontier ? checkpoint.input + 1 : checkpoint.input;
  for (std::size_t input = 0; input < open_input && input < run_.inputs.size(); ++input) {
    report_.begin_input(input);
    for (; next < entries.size() && entries[next].row.input == input; ++next) {
      const Entry& entry = entries[next];
      if (entry.kind == Entry::Kind::ERROR) {
        report_.add_error(entry.error);
        if (settings_.gallery) gallery_.add_error(static_cast<std::uint32_t>(input), entry.error);
        tallies_[input].failed = true;
        continue;
      }
      if (entry.kind == Entry::Kind::NESTED) {
        const auto held = held_at_.find(entry.row.offset);
        if (held != held_at_.end() && !held_[held->second].nested)
          nest(held_[held->second], entry.row.nested_in,
               entry.moved && !held_[held->second].duplicate);
        continue;
      }
      if (entry.kind == Entry::Kind::FIRST_PIECE) {
        searched_[input].push_back(first_piece_done(entry));
        continue;
      }
      if (entry.kind == Entry::Kind::REBUILDING) {
        tallies_[input].joins_tried += entry.joins_tried;
        tallies_[input].first_pieces += entry.first_pieces;
        tallies_[input].grids = entry.grids;
        continue;
      }
      if (!entry.row.duplicate) folder_.known(entry.row.digest, entry.row.filename);
      count(entry.row);
    }
    if (input != checkpoint.input) {
      report_held();
      report_.end_input();
    }
  }
}

bool Carver::scan_input(std::size_t index, const Checkpoint* resume) {
  const InputInfo& info = run_.inputs[index];
  input_ = index;
  if (resume == nullptr) report_.begin_input(index);
  span_ = scanned_span(run_, index);
  done_before_ = scanned_before(run_, index);
  // Every input has its folder, also when nothing is written into it.
  OutputError error;
  if (!folder_.begin_input(info.folder, error)) {
    halt(error.file, reason_of(error));
    return false;
  }
  Workspace& space = workspace();
  InputStream input(space.block_capacity, ReadPath::FAST, space.read_blocks);
  FileScan scan(info.path.c_str(), input);
  bool retry = false;
  const std::string reason = open_input(info, input, retry);
  if (!reason.empty()) {
    input_failed(reason, retry);
    report_held();
    report_.end_input();
    folder_.end_input();
    close_reader();
    pieces_.finish();
    return true;
  }
  input_stream_ = &input;
  // What the input's file systems remember of their files: the photos' names, and the pieces
  // of those stored in pieces.
  namer_.begin_input(records::read_records(reader_, info.size));
  scan_span(scan, resume);
  commit_all();
  // An input that shrank meanwhile ends its scan early, as if at its end: that is a failure.
  if (const std::uint64_t now = platform::file_size(reader_);
      stop_ == Stop::RUNNING && !input.failed() && now < span_.end)
    input_failed(console::fill(SHRANK, std::to_string(now)));
  // Rebuilding needs every image found whole in the input, which a range does not see: it is
  // left to a run over the whole input.
  const bool whole_input = run_.range_start == 0 && run_.range_end == UINT64_MAX;
  if (stop_ == Stop::RUNNING && !input.failed() && settings_.rebuild && whole_input) {
    assemble_from_records();
    if (stop_ == Stop::RUNNING) rebuild();
  }
  if (stop_ == Stop::RUNNING && input.failed()) input_failed(read_failed(input.offset()), true);
  // The images held go to the report, nested where rebuilding found them in a photo's first
  // piece; as they stand where the run stops.
  report_held();
  input_stream_ = nullptr;
  input.close();
  close_reader();
  // The folders of this input close: what was written in them is made durable first.
  if (!folder_.sync({}) && stop_ != Stop::FAILED)
    halt(info.folder, console::fill(CANNOT_SYNC, folder_.sync_error()));
  folder_.end_input();
  if (stop_ != Stop::RUNNING) return false;
  report_.end_input();
  return true;
}

std::string Carver::open_input(const InputInfo& info, InputStream& input, bool& retry) {
  if (!info.unreadable.empty()) return info.unreadable;
  // The checkers read the input through a descriptor of their own, by offsets: the same file
  // as the scan's, which is opened after it.
  reader_ = platform::open_for_reading(info.path.c_str());
  if (reader_ == platform::NO_FILE || !input.open(info.path.c_str()) ||
      !pieces_.open(info.path.c_str())) {
    // It could be opened when the run began.
    retry = true;
    return console::fill(CANNOT_OPEN, platform::last_error());
  }
  // It must still be the file described: a FIFO or another file in its place is not read (a
  // FIFO could block the run for good).
  if (!platform::same_file(reader_, info.path) || platform::file_size(reader_) != info.size)
    return CHANGED;
  return "";
}

void Carver::scan_span(FileScan& scan, const Checkpoint* resume) {
  std::uint64_t position = span_.start;
  if (resume != nullptr) {
    position = resume->frontier;
    containers_ = resume->containers;
  } else {
    containers_ = containers_before(scan, span_.start);
  }
  // The chunks are scanned by the threads of `pieces_`, and their images taken here in order.
  // The scan's threads check images while they have no piece to scan.
  sois_.clear();
  unsearched_.clear();
  if (position > span_.start) unsearched_.push_back(Span{span_.start, position});
  pieces_.start(position, span_.end, CHUNK, [this] { return checkers_.help(); });
  ScanPiece piece;
  while (stop_ == Stop::RUNNING && pieces_.next(piece)) {
    sois_.insert(sois_.end(), piece.sois.begin(), piece.sois.end());
    unsearched_.insert(unsearched_.end(), piece.unsearched.begin(), piece.unsearched.end());
    for (const Span& image : piece.images) {
      take_image(image.start, image.end);
      if (stop_ != Stop::RUNNING) break;
    }
    take_outcomes_ready();
    if (stop_ != Stop::RUNNING) break;
    if (piece.failed) {
      // The scan's reader fails where the chunk's did, as if it had read the chunk itself.
      scan.input.seek(piece.failed_at);
      scan.input.fail();
      break;
    }
    position = piece.end;
    progress_.set_done(done_before_ + position - span_.start);
    if (stop_ != Stop::RUNNING) break;
    if (platform::interrupted()) {
      interrupt(position);
      break;
    }
    drop_ended_containers(position);
    checkpoint_if_due(position);
  }
  pieces_.finish();
  // What the scan did not reach (it stopped early) it told nothing of.
  if (position < span_.end) unsearched_.push_back(Span{position, span_.end});
}

// To be called once every input is scanned to its end: the checkpoint names an input past the last
// one, so replaying it closes them all and leaves none to scan.
bool Carver::finish() {
  commit_all();
  if (stop_ == Stop::FAILED) return false;
  input_ = run_.inputs.size();
  containers_.clear();
  save_checkpoint(0);
  return stop_ != Stop::FAILED;
}

// Finds the images that start before the range, at most LOOKBACK bytes back, and reach into it.
// They are not submitted; they only tell which images of the range are nested.
std::vector<Span> Carver::containers_before(FileScan& scan, std::uint64_t start) {
  std::vector<Span> spans;
  if (start == 0) return spans;
  Lookback lookback{start, &spans};
  scan.input.seek(start > LOOKBACK ? start - LOOKBACK : 0);
  scan_images(scan, ImageSink{note_container, &lookback}, start);
  return spans;
}

void Carver::take_image(std::uint64_t start, std::uint64_t end) {
  if (stop_ != Stop::RUNNING) return;
  drop_ended_containers(start);
  if (platform::interrupted()) {
    interrupt(start);
    return;
  }
  checkpoint_if_due(start);
  if (stop_ != Stop::RUNNING) return;
  progress_.set_done(done_before_ + start - span_.start);

  Pending pending{next_job_, start, end - start, !containers_.empty(), 0};
  for (const Span& span : containers_) pending.nested_in = std::max(pending.nested_in, span.start);
  containers_.push_back(Span{start, end});
  if (pending.length < settings_.min_size || (settings_.no_nested && pending.nested)) return;
  submit(pending);
  // Past the window, the scan waits for the oldest outcome (the outcomes waiting are taken after
  // each chunk). It is wide enough that a photo slow to decode, with the images after it
  // waiting to be taken, leaves the scan's thread other images to hand out meanwhile.
  while (pending_.size() >= 256 * std::size_t{settings_.jobs} + 256) commit_next();
}

void Carver::take_outcomes_ready() {
  checkers_.start();
  while (!pending_.empty() && checkers_.done(pending_.front().job)) commit_next();
}

void Carver::submit(const Pending& pending) {
  ++next_job_;
  pending_.push_back(pending);
  // Nested images are folded under their holder on the gallery page: no thumbnail of their own.
  // The checkers read the Exif facts of the images not nested, which the namer needs, from the
  // first bytes they hash.
  checkers_.submit(pending.job, reader_, pending.offset, pending.length,
                   settings_.gallery && !pending.nested,
                   settings_.original_names && !pending.nested);
}

void Carver::close_reader() {
  if (reader_ != platform::NO_FILE) platform::close_file(reader_);
  reader_ = platform::NO_FILE;
}

void Carver::commit_next() {
  const Pending pending = pending_.front();
  pending_.pop_front();
  const CheckOutcome outcome = checkers_.take(pending.job);
  if (stop_ == Stop::FAILED || input_stream_->failed()) return;
  if (!outcome.read) {
    halt(run_.inputs[input_].path, read_failed(pending.offset) + RETRY);
    return;
  }
  if (outcome.check.too_few_pixels) return;
  place(pending, outcome);
}

// Leaves no check waiting, whatever fails, so that none still needs reader_ when it is closed.
void Carver::commit_all() {
  while (!pending_.empty()) commit_next();
}

void Carver::place(const Pending& pending, const CheckOutcome& outcome) {
  const Check& check = outcome.check;
  Row row;
  row.input = static_cast<std::uint32_t>(input_);
  row.offset = pending.offset;
  row.length = pending.length;
  row.state = check.state;
  row.has_dimensions = check.has_dimensions;
  row.width = check.width;
  row.height = check.height;
  row.failed_at = check.failed_at;
  row.message = check.message;
  row.nested = pending.nested;
  row.nested_in = pending.nested_in;
  row.digest = check.digest;
  namer_.name(row, run_.inputs[input_].folder, reader_, run_.inputs[input_].size,
              outcome.has_exif ? &outcome.exif : nullptr);
  const std::vector<ByteRun> runs = {ByteRun{pending.offset, pending.length}};
  keep(row, runs, [&] {
    // Its bytes were decoded for another image, by a decode that made no thumbnail (that image
    // is nested): the thumbnail is made now, the first image with these bytes being this one.
    if (outcome.known && outcome.thumbnail.empty() && settings_.gallery && !pending.nested &&
        row.state != ImageState::UNCHECKED)
      return thumbnail_of(reader_, runs);
    return outcome.thumbnail;
  });
}

void Carver::assemble_from_records() {
  const StopToken stop = [] { return platform::interrupted(); };
  const std::vector<PhotoRebuilt> photos =
      records::assemble_photos(reader_, run_.inputs[input_].size, namer_.records(),
                               assembled_[input_], stop, settings_.jobs);
  // Their thumbnails made on the run's threads, as for the photos rebuilt.
  std::vector<const std::vector<ByteRun>*> runs;
  for (const PhotoRebuilt& photo : photos) runs.push_back(&photo.photo.runs);
  const std::vector<std::vector<unsigned char>> thumbnails =
      settings_.gallery ? thumbnails_of(reader_, runs, settings_.jobs)
                        : std::vector<std::vector<unsigned char>>(runs.size());
  for (std::size_t i = 0; i < photos.size(); ++i) {
    if (stop_ != Stop::RUNNING) break;
    place_rebuilt(photos[i], thumbnails[i]);
  }
}

// The search sits in a function of its own so that each of its early returns still sets the phase
// back.
void Carver::rebuild() {
  progress_.set_phase(Progress::Phase::FINDING);
  rebuild_photos_in_pieces();
  progress_.set_phase(Progress::Phase::SCANNING);
}

void Carver::rebuild_photos_in_pieces() {
  const InputInfo& info = run_.inputs[input_];
  InputToRebuild input{reader_,
                       info.size,
                       fit_unit_grids(find_unit_grids(reader_, info.size), offsets_[input_]),
                       whole_[input_],
                       settings_.jobs,
                       {}};
  input.done = [this](std::uint64_t count) { progress_.set_pieces_done(count); };
  input.any_order = settings_.any_order;
  const StopToken stop = [] { return platform::interrupted(); };
  std::sort(sois_.begin(), sois_.end());
  sois_.erase(std::unique(sois_.begin(), sois_.end()), sois_.end());
  std::vector<std::uint64_t> starts = find_first_pieces(input, span_, sois_, unsearched_, stop);
  // Those whose record shows a live file took their later bytes are not searched from.
  const std::set<std::uint64_t> lost = records::overwritten_first_pieces(namer_.records());
  std::erase_if(starts, [&lost](std::uint64_t at) { return lost.count(at) != 0; });
  if (starts.empty() && !stop()) return;
  // A checkpoint where the scan ends: a run stopped while rebuilding goes on from there.
  save_checkpoint(span_.end);
  if (stop_ == Stop::RUNNING && stop()) stop_ = Stop::INTERRUPTED;
  if (stop_ != Stop::RUNNING) return;
  progress_.set_pieces(starts.size());
  progress_.set_phase(Progress::Phase::REBUILDING);
  // Each search from a first piece is journaled as it ends, with checkpoints as during the scan:
  // a run stopped goes on from the first pieces not yet searched.
  input.known = std::move(searched_[input_]);
  searched_[input_].clear();
  std::mutex journaling;
  std::atomic<bool> failed{false};
  input.finished = [this, &journaling, &failed](const FirstPieceDone& done) {
    const std::lock_guard<std::mutex> lock(journaling);
    if (stop_ != Stop::RUNNING) return;
    record_search(done);
    if (stop_ != Stop::RUNNING) failed = true;
  };
  const StopToken stop_rebuilding = [&failed] { return failed || platform::interrupted(); };
  const InputRebuilt rebuilt = rebuild_photos(input, starts, stop_rebuilding);
  if (rebuilt.stopped) {
    // What was searched until now is made durable, unless writing has failed.
    if (stop_ == Stop::RUNNING) {
      stop_ = Stop::INTERRUPTED;
      save_checkpoint(span_.end);
    }
    return;
  }
  Entry note;
  note.kind = Entry::Kind::REBUILDING;
  note.row.input = static_cast<std::uint32_t>(input_);
  note.first_pieces = starts.size();
  note.joins_tried = rebuilt.joins_tried;
  note.grids = grids_used(input.grids, rebuilt);
  state_.add(note);
  tallies_[input_].joins_tried += note.joins_tried;
  tallies_[input_].first_pieces += note.first_pieces;
  tallies_[input_].grids = note.grids;
  // The thumbnails of the photos rebuilt, decoded again from their pieces, in threads.
  std::vector<const std::vector<ByteRun>*> runs;
  for (const PhotoRebuilt& photo : rebuilt.photos) runs.push_back(&photo.photo.runs);
  const std::vector<std::vector<unsigned char>> thumbnails =
      settings_.gallery ? thumbnails_of(reader_, runs, settings_.jobs)
                        : std::vector<std::vector<unsigned char>>(runs.size());
  for (std::size_t i = 0; i < rebuilt.photos.size(); ++i) {
    if (stop_ != Stop::RUNNING) break;
    place_rebuilt(rebuilt.photos[i], thumbnails[i]);
  }
  if (stop_ == Stop::RUNNING) nest_in_rebuilt(rebuilt);
}

void Carver::record_search(const FirstPieceDone& done) {
  state_.add(first_piece_entry(static_cast<std::uint32_t>(input_), done));
  checkpoint_if_due(span_.end);
}

void Carver::nest_in_rebuilt(const InputRebuilt& rebuilt) {
  std::vector<std::size_t> order(held_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [this](std::size_t a, std::size_t b) { return held_[a].offset < held_[b].offset; });
  // In its first piece, or in the next, where a first piece that ends in its headers leaves
  // the rest of its Exif block.
  for (const PhotoRebuilt& photo : rebuilt.photos) {
    const ByteRun& first = photo.photo.runs.front();
    for (const ByteRun& piece : photo.photo.runs) {
      const auto from = std::upper_bound(
          order.begin(), order.end(), piece.offset,
          [this](std::uint64_t at, std::size_t i) { return at < held_[i].offset; });
      for (auto at = from; at != order.end(); ++at) {
        Row& row = held_[*at];
        if (row.offset >= piece.offset + piece.length) break;
        if (row.nested || row.length > piece.offset + piece.length - row.offset) continue;
        const bool moved = !row.duplicate && !held_shared_[*at];
        if (moved) {
          Row nested = row;
          nested.nested = true;
          nested.nested_in = first.offset;
          OutputError error;
          if (!folder_.move(row, nested, error)) {
            halt(error.file, reason_of(error));
            return;
          }
        }
        Entry note;
        note.kind = Entry::Kind::NESTED;
        note.row.input = static_cast<std::uint32_t>(input_);
        note.row.offset = row.offset;
        note.row.nested_in = first.offset;
        note.moved = moved;
        state_.add(note);
        nest(row, first.offset, moved);
      }
    }
  }
}

void Carver::nest(Row& row, std::uint64_t photo, bool moved) {
  Tally& tally = tallies_[row.input];
  --tally.by_placement[static_cast<int>(layout::placement_of(row))];
  row.nested = true;
  row.nested_in = photo;
  ++tally.by_placement[static_cast<int>(layout::placement_of(row))];
  if (!moved) return;
  row.filename = run_.inputs[row.input].folder + "/" +
                 layout::folder_of(layout::placement_of(row)) + "/" + layout::image_name(row);
  folder_.known(row.digest, row.filename);
}

bool Carver::holds(const Row& row) const {
  // With --no-nested, an image kept is never nested afterwards: it stays as the scan found it.
  // An image named by a record or its Exif date keeps that name where it is.
  return settings_.rebuild && !settings_.no_nested && row.name.empty() && run_.range_start == 0 &&
         run_.range_end == UINT64_MAX && row.pieces.empty() && !row.nested &&
         row.offset % GRID_SECTOR != 0 && held_.size() < MOST_HELD;
}

void Carver::report_held() {
  for (const Row& row : held_) publish(row);
  held_.clear();
  held_shared_.clear();
  held_at_.clear();
  held_files_.clear();
}

void Carver::place_rebuilt(const PhotoRebuilt& rebuilt,
                           const std::vector<unsigned char>& thumbnail) {
  Row row;
  row.input = static_cast<std::uint32_t>(input_);
  row.offset = rebuilt.photo.runs.front().offset;
  for (const ByteRun& run : rebuilt.photo.runs) row.length += run.length;
  row.has_dimensions = true;
  row.width = rebuilt.photo.width;
  row.height = rebuilt.photo.height;
  row.pieces = rebuilt.photo.runs;
  row.joins_tried = rebuilt.joins_tried;
  Digest hash;
  std::vector<unsigned char> chunk(256 * 1024);
  for (const ByteRun& run : row.pieces) {
    for (std::uint64_t done = 0; done < run.length;) {
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(run.length - done, chunk.size()));
      const std::ptrdiff_t got = platform::read_at(reader_, chunk.data(), want, run.offset + done);
      if (got <= 0) {
        halt(run_.inputs[input_].path, read_failed(run.offset + done) + RETRY);
        return;
      }
      hash.add(chunk.data(), static_cast<std::size_t>(got));
      done += static_cast<std::uint64_t>(got);
    }
  }
  row.digest = hash.finish();
  namer_.name(row, run_.inputs[input_].folder, reader_, run_.inputs[input_].size);
  keep(row, row.pieces, [&] { return thumbnail; });
}

void Carver::keep(Row& row, const std::vector<ByteRun>& runs,
                  const std::function<std::vector<unsigned char>()>& thumbnail) {
  const auto write = [&](OutputFile& output) {
    for (const ByteRun& run : runs) {
      if (!copy_image(*input_stream_, run.offset, run.length, output)) return false;
    }
    return true;
  };
  OutputError error;
  switch (folder_.keep(row, next_job_, write, error)) {
    case OutputFolder::Kept::NEW:
      if (const std::vector<unsigned char> bytes =
              settings_.gallery && !gallery_failed_ ? thumbnail() : std::vector<unsigned char>{};
          !bytes.empty() && !folder_.keep_thumbnail(row, bytes, next_job_, error)) {
        console::error(error.file, console::fill(NO_GALLERY, reason_of(error)));
        gallery_failed_ = true;
      }
      record(row);
      return;
    case OutputFolder::Kept::DUPLICATE:
      record(row);
      return;
    case OutputFolder::Kept::NOT_READ:
      // The scan reports the input's read failure when it ends.
      return;
    case OutputFolder::Kept::FAILED:
      halt(error.file, reason_of(error));
      return;
  }
}

// Journals the row, then counts it. Replay calls count alone, as its entries are in the journal
// already.
void Carver::record(const Row& row) {
  Entry entry;
  entry.row = row;
  state_.add(entry);
  count(row);
}

void Carver::count(const Row& row) {
  Tally& tally = tallies_[row.input];
  ++tally.images;
  ++tally.by_placement[static_cast<int>(layout::placement_of(row))];
  if (row.duplicate) ++tally.duplicates;
  if (!row.duplicate) namer_.taken(row.filename);
  if (row.state == ImageState::WHOLE && row.pieces.empty())
    whole_[row.input].push_back(Span{row.offset, row.offset + row.length});
  // A photo assembled from its record's pieces (no join tried): they are no other photo's.
  if (!row.pieces.empty() && row.joins_tried == 0) {
    assembled_[row.input].insert(row.offset);
    for (const ByteRun& run : row.pieces)
      whole_[row.input].push_back(Span{run.offset, run.offset + run.length});
  }
  if (row.pieces.empty() && row.offset % GRID_SECTOR == 0)
    offsets_[row.input].push_back(row.offset);
  if (row.duplicate) {
    const auto held = held_files_.find(row.filename);
    if (held != held_files_.end()) held_shared_[held->second] = true;
  }
  if (holds(row)) {
    held_at_[row.offset] = held_.size();
    if (!row.duplicate) held_files_[row.filename] = held_.size();
    held_.push_back(row);
    held_shared_.push_back(false);
  } else {
    publish(row);
  }
  progress_.set_images(++images_);
}

void Carver::publish(const Row& row) {
  report_.add(row);
  if (settings_.gallery) gallery_.add(row);
}

void Carver::input_failed(const std::string& reason, bool retry) {
  console::error(run_.inputs[input_].path, retry ? reason + RETRY : reason);
  Entry entry;
  entry.kind = Entry::Kind::ERROR;
  entry.row.input = static_cast<std::uint32_t>(input_);
  entry.error = reason;
  entry.retry = retry;
  state_.add(entry);
  report_.add_error(reason);
  if (settings_.gallery) gallery_.add_error(static_cast<std::uint32_t>(input_), reason);
  tallies_[input_].failed = true;
}

void Carver::halt(const std::string& file, const std::string& reason) {
  console::error(file, reason);
  // After finish, input_ is one past the last input: with 2 inputs, 2 becomes index 1.
  tallies_[std::min(input_, tallies_.size() - 1)].failed = true;
  stop_ = Stop::FAILED;
}

void Carver::interrupt(std::uint64_t frontier) {
  // Set before saving, so that a failure to save can still turn it into FAILED.
  stop_ = Stop::INTERRUPTED;
  drop_ended_containers(frontier);
  save_checkpoint(frontier);
}

void Carver::drop_ended_containers(std::uint64_t at) {
  containers_.erase(std::remove_if(containers_.begin(), containers_.end(),
                                   [at](const Span& span) { return span.end <= at; }),
                    containers_.end());
}

void Carver::checkpoint_if_due(std::uint64_t frontier) {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_checkpoint_ < std::chrono::seconds(settings_.checkpoint_seconds)) return;
  save_checkpoint(frontier);
}

void Carver::save_checkpoint(std::uint64_t frontier) {
  commit_all();
  if (stop_ == Stop::FAILED) return;
  Checkpoint checkpoint;
  checkpoint.journal_size = state_.journal_size();
  checkpoint.input = static_cast<std::uint32_t>(input_);
  checkpoint.frontier = frontier;
  checkpoint.at_frontier = true;
  checkpoint.containers = containers_;
  std::string error;
  if (!report_.flush() || !state_.write_journal()) {
    halt(layout::STATE, console::fill(CANNOT_SAVE, platform::last_error()));
    return;
  }
  if (!folder_.sync({state_.journal_fd(), report_.fd()})) {
    halt(run_.inputs[std::min(input_, run_.inputs.size() - 1)].folder,
         console::fill(CANNOT_SYNC, folder_.sync_error()));
    return;
  }
  if (!state_.save(checkpoint, error)) {
    halt(layout::STATE, console::fill(CANNOT_SAVE, error));
    return;
  }
  write_gallery();
  last_checkpoint_ = std::chrono::steady_clock::now();
}

void Carver::write_gallery() {
  if (!settings_.gallery || gallery_failed_) return;
  const auto now = std::chrono::steady_clock::now();
  const bool last = input_ >= run_.inputs.size() || stop_ != Stop::RUNNING;
  if (!last && gallery_written_ != std::chrono::steady_clock::time_point{} &&
      now - gallery_written_ < std::chrono::seconds(GALLERY_SECONDS))
    return;
  gallery_written_ = now;
  if (gallery_.write(out_)) return;
  console::error(layout::GALLERY, console::fill(NO_GALLERY, platform::last_error()));
  gallery_failed_ = true;
}
