#include "recover/run/carver.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <thread>

#include "carving/image_copy.h"
#include "carving/input_stream.h"
#include "carving/output_file.h"
#include "carving/scanner.h"
#include "carving/workspace.h"
#include "platform/folders.h"
#include "recover/check/digest.h"
#include "recover/cli/console.h"
#include "recover/output/layout.h"
#include "recover/rebuild/rebuilder.h"
#include "recover/rebuild/units.h"

namespace {

constexpr char CANNOT_OPEN[] = "cannot open: %s";
constexpr char CHANGED[] = "replaced by another file while it was opened";
constexpr char READ_FAILED[] = "read failed at offset %" PRIu64;
constexpr char CANNOT_CREATE[] = "cannot create: %s";
constexpr char CANNOT_WRITE[] = "cannot write: %s";
constexpr char CANNOT_MOVE[] = "cannot move the image here: %s";
constexpr char NAME_TAKEN[] = "exists already with other bytes: left as it is";
constexpr char CANNOT_SAVE[] = "cannot save the checkpoint: %s";
constexpr char CANNOT_MAKE_FOLDER[] = "cannot create the folder: %s";
constexpr char CANNOT_SYNC[] = "cannot make the images written durable: %s";
// The stretches of the input searched for photos' first pieces start on multiples of this.
constexpr std::uint64_t STRETCH_ALIGNMENT = std::uint64_t{1} << 20;

// Images the lookback before a range finds: those whose end lies past the range's start.
struct Lookback {
  std::uint64_t limit;
  std::vector<Span>* spans;
};

void note_container(FileScan& scan, void* context) {
  auto* lookback = static_cast<Lookback*>(context);
  const std::uint64_t end = scan.input.offset();
  if (end > lookback->limit) lookback->spans->push_back(Span{scan.image_start, end});
}

}  // namespace

Carver::Carver(const Settings& settings, const RunInfo& run, RunState& state, Report& report,
               platform::Folder out, Progress& progress)
    : settings_(settings),
      run_(run),
      state_(state),
      report_(report),
      out_(out),
      progress_(progress),
      checkers_(settings.jobs, settings.min_pixels),
      tallies_(run.inputs.size()),
      whole_(run.inputs.size()) {}

Carver::~Carver() { close_folders(); }

void Carver::close_folders() {
  for (platform::Folder& fd : class_folders_) {
    if (fd != platform::NO_FOLDER) platform::close_folder(fd);
    fd = platform::NO_FOLDER;
  }
  if (input_folder_ != platform::NO_FOLDER) platform::close_folder(input_folder_);
  input_folder_ = platform::NO_FOLDER;
}

bool Carver::sync_outputs(bool with_state) {
  // The outputs named since the last checkpoint, the folders that hold them and, for a
  // checkpoint, the journal and the report: in threads of their own, as the file system writes
  // out many files in one commit of its journal faster than one after another.
  std::vector<platform::FileHandle> files;
  std::vector<platform::FileHandle> opened;
  bool synced = true;
  for (const auto& [folder, name] : unsynced_) {
    const platform::FileHandle fd = platform::open_in_folder(folder, name);
    synced = synced && fd != platform::NO_FILE;
    if (fd != platform::NO_FILE) opened.push_back(fd);
  }
  files = opened;
  if (!unsynced_.empty()) {
    for (platform::Folder fd : class_folders_) {
      if (fd != platform::NO_FOLDER) files.push_back(fd);
    }
    if (input_folder_ != platform::NO_FOLDER) files.push_back(input_folder_);
    files.push_back(out_);
  }
  if (with_state) {
    files.push_back(state_.journal_fd());
    files.push_back(report_.fd());
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> all_synced{true};
  const auto sync_some = [&] {
    for (std::size_t i; (i = next++) < files.size();) {
      if (!platform::sync_file(files[i])) all_synced = false;
    }
  };
  std::vector<std::thread> threads;
  const std::size_t count = std::min<std::size_t>(settings_.jobs, files.size());
  for (std::size_t i = 1; i < count; ++i) threads.emplace_back(sync_some);
  sync_some();
  for (std::thread& thread : threads) thread.join();
  for (platform::FileHandle fd : opened) platform::close_file(fd);
  unsynced_.clear();
  return synced && all_synced;
}

void Carver::replay(const std::vector<Entry>& entries, const Checkpoint& checkpoint) {
  std::size_t next = 0;
  const std::size_t open_input = checkpoint.at_frontier ? checkpoint.input + 1 : checkpoint.input;
  for (std::size_t input = 0; input < open_input && input < run_.inputs.size(); ++input) {
    report_.begin_input(input);
    for (; next < entries.size() && entries[next].row.input == input; ++next) {
      const Entry& entry = entries[next];
      if (entry.kind == Entry::Kind::ERROR) {
        report_.add_error(entry.error);
        tallies_[input].failed = true;
        continue;
      }
      if (entry.kind == Entry::Kind::REBUILDING) {
        tallies_[input].joins_tried += entry.joins_tried;
        continue;
      }
      if (!entry.row.duplicate) outputs_[entry.row.digest] = entry.row.filename;
      count(entry.row);
    }
    if (input != checkpoint.input) report_.end_input();
  }
}

bool Carver::scan_input(std::size_t index, const Checkpoint* resume) {
  const InputInfo& info = run_.inputs[index];
  input_ = index;
  if (resume == nullptr) report_.begin_input(index);

  const std::uint64_t span_end = std::min(run_.range_end, info.size);
  span_start_ = std::min(run_.range_start, span_end);
  // Every input has its folder, also when nothing is written into it.
  if (!open_input_folder()) return false;
  done_before_ = 0;
  Workspace& space = workspace();
  InputStream input(space.block_capacity, ReadPath::FAST, space.read_blocks);
  FileScan scan(info.path.c_str(), input);
  for (std::size_t i = 0; i < index; ++i) {
    const InputInfo& before = run_.inputs[i];
    done_before_ += std::min(run_.range_end, before.size) -
                    std::min(run_.range_start, std::min(run_.range_end, before.size));
  }
  // The checkers read the input through a descriptor of their own, by offsets: the same file
  // as the scan's, which is opened after it.
  std::string reason = info.unreadable;
  if (reason.empty()) {
    reader_ = platform::open_for_reading(info.path.c_str());
    if (reader_ == platform::NO_FILE || !input.open(info.path.c_str())) {
      reason = console::fill(CANNOT_OPEN, platform::last_error());
    } else if (!platform::same_file(reader_, info.path)) {
      reason = CHANGED;
    }
  }
  if (!reason.empty()) {
    console::error(info.path, reason);
    add_error(reason);
    report_.add_error(reason);
    tallies_[index].failed = true;
    report_.end_input();
    close_folders();
    close_reader();
    return true;
  }
  input_stream_ = &input;

  std::uint64_t position = span_start_;
  if (resume != nullptr) {
    position = resume->frontier;
    containers_ = resume->containers;
  } else {
    containers_ = containers_before(scan, span_start_);
  }
  while (position < span_end && !stopping_) {
    const std::uint64_t chunk_end = std::min(span_end, position + CHUNK);
    input.seek(position);
    scan_images(scan, ImageSink{take, this}, chunk_end);
    if (input.failed()) break;
    position = chunk_end;
    progress_.set_done(done_before_ + position - span_start_);
    if (stopping_) break;
    if (platform::interrupted()) {
      interrupted_ = stopping_ = true;
      drop_ended_containers(position);
      save_checkpoint(position);
      break;
    }
    drop_ended_containers(position);
    checkpoint_if_due(position);
  }
  commit_all();
  // Rebuilding needs every image found whole in the input, which a range does not see: it is
  // left to a run over the whole input.
  const bool whole_input = run_.range_start == 0 && run_.range_end == UINT64_MAX;
  if (!stopping_ && !input.failed() && settings_.rebuild && whole_input) rebuild_photos(span_end);
  if (!stopping_ && input.failed()) {
    char failure[128];
    std::snprintf(failure, sizeof failure, READ_FAILED, input.offset());
    console::error(info.path, failure);
    add_error(failure);
    report_.add_error(failure);
    tallies_[index].failed = true;
  }
  input_stream_ = nullptr;
  input.close();
  close_reader();
  // The folders of this input close: what was written in them is made durable first.
  if (!sync_outputs(false) && !failed_)
    halt_on_failure(info.folder, console::fill(CANNOT_SYNC, platform::last_error()));
  close_folders();
  if (stopping_) return false;
  report_.end_input();
  return true;
}

bool Carver::finish() {
  commit_all();
  if (failed_) return false;
  input_ = run_.inputs.size();
  containers_.clear();
  save_checkpoint(0);
  return !failed_;
}

std::vector<Span> Carver::containers_before(FileScan& scan, std::uint64_t start) {
  std::vector<Span> spans;
  if (start == 0) return spans;
  Lookback lookback{start, &spans};
  scan.input.seek(start > LOOKBACK ? start - LOOKBACK : 0);
  scan_images(scan, ImageSink{note_container, &lookback}, start);
  return spans;
}

void Carver::take(FileScan& scan, void* context) {
  static_cast<Carver*>(context)->take_image(scan);
}

void Carver::take_image(FileScan& scan) {
  if (stopping_) return;
  const std::uint64_t start = scan.image_start;
  const std::uint64_t end = scan.input.offset();
  drop_ended_containers(start);
  if (platform::interrupted()) {
    interrupted_ = stopping_ = true;
    save_checkpoint(start);
    return;
  }
  checkpoint_if_due(start);
  if (stopping_) return;
  progress_.set_done(done_before_ + start - span_start_);

  Pending pending{next_job_, start, end - start, !containers_.empty(), 0};
  for (const Span& span : containers_) pending.nested_in = std::max(pending.nested_in, span.start);
  containers_.push_back(Span{start, end});
  if (pending.length < settings_.min_size || (settings_.no_nested && pending.nested)) return;
  submit(pending);
  // The outcomes waiting are taken; past the window, the scan waits for the oldest.
  while (!pending_.empty() && checkers_.done(pending_.front().job)) commit_next();
  while (pending_.size() >= 4 * std::size_t{settings_.jobs} + 4) commit_next();
}

void Carver::submit(const Pending& pending) {
  ++next_job_;
  pending_.push_back(pending);
  checkers_.submit(pending.job, reader_, pending.offset, pending.length);
}

void Carver::close_reader() {
  if (reader_ != platform::NO_FILE) platform::close_file(reader_);
  reader_ = platform::NO_FILE;
}

void Carver::commit_next() {
  const Pending pending = pending_.front();
  pending_.pop_front();
  const CheckOutcome outcome = checkers_.take(pending.job);
  if (failed_ || input_stream_->failed()) return;
  if (!outcome.read) {
    char reason[128];
    std::snprintf(reason, sizeof reason, READ_FAILED, pending.offset);
    halt_on_failure(run_.inputs[input_].path, reason);
    return;
  }
  if (outcome.check.too_few_pixels) return;
  place(pending, outcome.check);
}

void Carver::commit_all() {
  while (!pending_.empty()) commit_next();
}

void Carver::rebuild_photos(std::uint64_t span_end) {
  const InputInfo& info = run_.inputs[input_];
  const std::vector<UnitGrid> grids = find_unit_grids(reader_, info.size);
  // The first pieces are looked for in as many stretches of the input as there are threads,
  // each read by its own: the input is read once more, outside the images found whole.
  const Rebuilder finder(reader_, info.size, grids, whole_[input_]);
  const std::size_t stretches = std::max<std::size_t>(1, settings_.jobs);
  const std::uint64_t stretch =
      ((span_end - span_start_) / stretches + STRETCH_ALIGNMENT) & ~(STRETCH_ALIGNMENT - 1);
  std::vector<std::vector<std::uint64_t>> found(stretches);
  {
    std::vector<std::thread> finders;
    for (std::size_t i = 0; i < stretches; ++i) {
      const std::uint64_t from = std::min(span_end, span_start_ + i * stretch);
      const std::uint64_t to = std::min(span_end, from + stretch);
      finders.emplace_back(
          [&finder, &found, i, from, to] { found[i] = finder.first_pieces(from, to); });
    }
    for (std::thread& thread : finders) thread.join();
  }
  std::vector<std::uint64_t> starts;
  for (const std::vector<std::uint64_t>& some : found)
    starts.insert(starts.end(), some.begin(), some.end());
  if (starts.empty()) return;
  // A checkpoint where the scan ends: a run stopped while rebuilding goes on from there.
  save_checkpoint(span_end);
  if (failed_) return;

  struct Outcome {
    bool rebuilt = false;
    Rebuilt photo;
    std::uint64_t trials = 0;
  };
  std::vector<Outcome> outcomes(starts.size());
  const std::uint64_t most_trials = Rebuilder::trials_per_photo(info.size, starts.size());
  // Rebuilds the photos of `which` in as many threads as the checkers, with the units of
  // `held` taken.
  const auto rebuild_all = [&](const std::vector<std::size_t>& which,
                               const std::vector<Span>& held) {
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
      Rebuilder rebuilder(reader_, info.size, grids, held);
      rebuilder.limit_trials(most_trials);
      for (std::size_t n; (n = next++) < which.size();) {
        if (platform::interrupted()) return;
        Outcome& outcome = outcomes[which[n]];
        std::uint64_t trials = 0;
        outcome.photo = Rebuilt{};
        outcome.rebuilt = rebuilder.rebuild(starts[which[n]], outcome.photo, trials);
        outcome.trials += trials;
      }
    };
    std::vector<std::thread> threads;
    const std::size_t count = std::min<std::size_t>(settings_.jobs, which.size());
    for (std::size_t i = 1; i < count; ++i) threads.emplace_back(work);
    work();
    for (std::thread& thread : threads) thread.join();
  };
  std::vector<std::size_t> all(starts.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  rebuild_all(all, whole_[input_]);
  // Each photo was rebuilt without knowing the others' pieces. Where a later piece of a photo
  // rebuilt starts in bytes that another photo's first piece was decoded through (the two
  // interleaved, or a wrong join of the other's), that photo is rebuilt again with those pieces
  // taken: its first piece ends where they begin, and its next piece lies elsewhere.
  std::vector<std::uint64_t> joined_at;  // where the later pieces of photos rebuilt start
  for (const Outcome& outcome : outcomes) {
    if (!outcome.rebuilt) continue;
    for (std::size_t r = 1; r < outcome.photo.runs.size(); ++r)
      joined_at.push_back(outcome.photo.runs[r].offset);
  }
  std::sort(joined_at.begin(), joined_at.end());
  std::vector<std::size_t> again;
  for (std::size_t i = 0; i < outcomes.size() && !platform::interrupted(); ++i) {
    const Rebuilt& photo = outcomes[i].photo;
    const auto first = std::upper_bound(joined_at.begin(), joined_at.end(), photo.data_at);
    if (first == joined_at.end() || *first >= photo.first_reach) continue;
    // Its own later pieces do not count.
    bool other = false;
    for (auto at = first; at != joined_at.end() && *at < photo.first_reach && !other; ++at) {
      other = !outcomes[i].rebuilt ||
              std::none_of(photo.runs.begin() + 1, photo.runs.end(),
                           [&](const ByteRun& run) { return run.offset == *at; });
    }
    if (other) again.push_back(i);
  }
  if (!again.empty() && !platform::interrupted()) {
    std::vector<Span> held = whole_[input_];
    std::vector<bool> redone(outcomes.size(), false);
    for (const std::size_t i : again) redone[i] = true;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (!outcomes[i].rebuilt || redone[i]) continue;
      for (const ByteRun& run : outcomes[i].photo.runs)
        held.push_back(Span{run.offset, run.offset + run.length});
    }
    rebuild_all(again, held);
  }
  if (platform::interrupted()) {
    interrupted_ = stopping_ = true;
    return;
  }

  Entry note;
  note.kind = Entry::Kind::REBUILDING;
  note.row.input = static_cast<std::uint32_t>(input_);
  note.first_pieces = starts.size();
  for (const Outcome& outcome : outcomes) note.joins_tried += outcome.trials;
  state_.add(note);
  tallies_[input_].joins_tried += note.joins_tried;
  for (const Outcome& outcome : outcomes) {
    if (!outcome.rebuilt || failed_) continue;
    Row row;
    row.input = static_cast<std::uint32_t>(input_);
    row.offset = outcome.photo.runs.front().offset;
    for (const ByteRun& run : outcome.photo.runs) row.length += run.length;
    row.has_dimensions = true;
    row.width = outcome.photo.width;
    row.height = outcome.photo.height;
    row.pieces = outcome.photo.runs;
    row.joins_tried = outcome.trials;
    place_rebuilt(row);
  }
}

void Carver::place_rebuilt(const Row& rebuilt) {
  Row row = rebuilt;
  Digest hash;
  std::vector<unsigned char> chunk(256 * 1024);
  for (const ByteRun& run : row.pieces) {
    for (std::uint64_t done = 0; done < run.length;) {
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(run.length - done, chunk.size()));
      const std::ptrdiff_t got = platform::read_at(reader_, chunk.data(), want, run.offset + done);
      if (got <= 0) {
        char reason[128];
        std::snprintf(reason, sizeof reason, READ_FAILED, run.offset + done);
        halt_on_failure(run_.inputs[input_].path, reason);
        return;
      }
      hash.add(chunk.data(), static_cast<std::size_t>(got));
      done += static_cast<std::uint64_t>(got);
    }
  }
  row.digest = hash.finish();
  keep(row, row.pieces);
}

void Carver::keep(Row& row, const std::vector<ByteRun>& runs) {
  const auto earlier = outputs_.find(row.digest);
  if (earlier != outputs_.end()) {
    // The same bytes are written once: this image is listed with the output that holds them.
    row.duplicate = true;
    row.filename = earlier->second;
    record(row);
    return;
  }
  const std::string name = layout::image_name(row);
  store(row, name, [&](const std::string& work_name) { return write_work_copy(runs, work_name); });
}

void Carver::place(const Pending& pending, const Check& check) {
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
  keep(row, {ByteRun{pending.offset, pending.length}});
}

void Carver::store(Row& row, const std::string& name,
                   const std::function<bool(const std::string&)>& write) {
  const Placement placement = layout::placement_of(row);
  row.filename = run_.inputs[input_].folder + "/" + layout::folder_of(placement) + "/" + name;
  const platform::Folder folder = class_folder(placement);
  if (folder == platform::NO_FOLDER) return;
  const std::string work_name = std::to_string(next_job_++) + ".jpg";
  if (!write(work_name)) return;
  switch (platform::move_without_replacing(state_.work(), work_name, folder, name)) {
    case platform::Moved::MOVED:
      break;
    case platform::Moved::NAME_TAKEN:
      // Only a run cut short before it could save its checkpoint leaves an output there: the
      // same bytes, which stay. Nothing else is ever replaced.
      if (!same_bytes(folder, name, row.digest)) {
        halt_on_failure(
            run_.inputs[input_].folder + "/" + layout::folder_of(placement) + "/" + name,
            NAME_TAKEN);
        return;
      }
      platform::remove_name(state_.work(), work_name);
      break;
    case platform::Moved::FAILED:
      halt_on_failure(row.filename, console::fill(CANNOT_MOVE, platform::last_error()));
      return;
  }
  outputs_[row.digest] = row.filename;
  unsynced_.emplace_back(folder, name);
  record(row);
}

bool Carver::write_work_copy(const std::vector<ByteRun>& runs, const std::string& name) {
  Workspace& space = workspace();
  const std::string shown = std::string(layout::STATE) + '/' + layout::WORK + '/' + name;
  OutputFile output(space.output_buffer, space.output_capacity);
  if (output.create(state_.work(), shown.c_str(), name.c_str()) !=
      platform::CreateResult::CREATED) {
    halt_on_failure(shown, console::fill(CANNOT_CREATE, platform::last_error()));
    return false;
  }
  for (const ByteRun& run : runs) {
    // A read failure ends the input's scan, which reports it.
    if (!copy_image(*input_stream_, run.offset, run.length, output)) {
      output.discard();
      return false;
    }
  }
  if (!output.finish()) {
    halt_on_failure(shown, console::fill(CANNOT_WRITE, platform::last_error()));
    return false;
  }
  return true;
}

bool Carver::same_bytes(platform::Folder folder, const std::string& name,
                        const std::string& digest) {
  const platform::FileHandle fd = platform::open_in_folder(folder, name);
  if (fd == platform::NO_FILE) return false;
  Digest hash;
  unsigned char chunk[65536];
  std::ptrdiff_t got;
  while ((got = platform::read_some(fd, chunk, sizeof chunk)) > 0)
    hash.add(chunk, static_cast<std::size_t>(got));
  platform::close_file(fd);
  return got == 0 && hash.finish() == digest;
}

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
  if (row.state == ImageState::WHOLE && row.pieces.empty())
    whole_[row.input].push_back(Span{row.offset, row.offset + row.length});
  report_.add(row);
  progress_.set_images(++images_);
}

platform::Folder Carver::class_folder(Placement placement) {
  platform::Folder& fd = class_folders_[static_cast<int>(placement)];
  if (fd != platform::NO_FOLDER) return fd;
  const std::string& input_folder = run_.inputs[input_].folder;
  const char* name = layout::folder_of(placement);
  if (platform::make_folder(input_folder_, name) == platform::Made::FAILED ||
      (fd = platform::open_folder(input_folder_, name)) == platform::NO_FOLDER) {
    halt_on_failure(input_folder + "/" + name,
                    console::fill(CANNOT_MAKE_FOLDER, platform::last_error()));
  }
  return fd;
}

void Carver::add_error(const std::string& reason) {
  Entry entry;
  entry.kind = Entry::Kind::ERROR;
  entry.row.input = static_cast<std::uint32_t>(input_);
  entry.error = reason;
  state_.add(entry);
}

bool Carver::open_input_folder() {
  const std::string& name = run_.inputs[input_].folder;
  if (platform::make_folder(out_, name) == platform::Made::FAILED ||
      (input_folder_ = platform::open_folder(out_, name)) == platform::NO_FOLDER) {
    halt_on_failure(name, console::fill(CANNOT_MAKE_FOLDER, platform::last_error()));
    return false;
  }
  return true;
}

void Carver::halt_on_failure(const std::string& file, const std::string& reason) {
  console::error(file, reason);
  tallies_[std::min(input_, tallies_.size() - 1)].failed = true;
  failed_ = stopping_ = true;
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
  if (failed_) return;
  Checkpoint checkpoint;
  checkpoint.journal_size = state_.journal_size();
  checkpoint.input = static_cast<std::uint32_t>(input_);
  checkpoint.frontier = frontier;
  checkpoint.at_frontier = true;
  checkpoint.containers = containers_;
  std::string error;
  if (!report_.flush() || !state_.write_journal()) {
    halt_on_failure(layout::STATE, console::fill(CANNOT_SAVE, platform::last_error()));
    return;
  }
  if (!sync_outputs(true)) {
    halt_on_failure(run_.inputs[std::min(input_, run_.inputs.size() - 1)].folder,
                    console::fill(CANNOT_SYNC, platform::last_error()));
    return;
  }
  if (!state_.save(checkpoint, error)) {
    halt_on_failure(layout::STATE, console::fill(CANNOT_SAVE, error));
    return;
  }
  last_checkpoint_ = std::chrono::steady_clock::now();
}
