/*
 * Checks the folders of earlier range runs against the merge's options and inputs, then moves
 * their images into one folder and writes a report and, if asked for, a gallery over them.
 * run_merge drives a Merger in two phases: read_parts fills parts_ from the parts' journals, and
 * write turns parts_ into files if that succeeded. While reading, take_entries rewrites the rows
 * in place to carry merged names and duplicates. outputs_ and taken_ span the inputs, so an image
 * can be a duplicate of one from an earlier input. While writing, failed_ stops the moves, but
 * trouble with thumbnails or the gallery is printed and the merge goes on.
 */
#include "recover/merge/merge.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "platform/folders.h"
#include "recover/cli/console.h"
#include "recover/cli/summary.h"
#include "recover/output/gallery.h"
#include "recover/output/layout.h"
#include "recover/output/names.h"
#include "recover/output/output_folder.h"
#include "recover/state/run_state.h"

namespace {

// Messages with %s go through console::fill; those with PRIu64 go through snprintf, into buffers
// that must have room for 20 digits a number.
constexpr char CANNOT_USE_FOLDER[] = "cannot use the folder: %s";
constexpr char NOT_A_PART[] = "holds no run of kavrel-recover";
constexpr char PART_OTHER_VERSION[] =
    "saved by another version of kavrel-recover: run its range again with this one";
constexpr char PART_DAMAGED[] =
    "not as kavrel-recover writes it: run its range again in a new folder";
constexpr char UNFINISHED[] = "holds a run that has not ended: run its command again to end it";
constexpr char NOT_ONE_INPUT[] = "holds a run over more inputs than one";
constexpr char OTHER_OPTIONS[] =
    "holds a run with other options than the merge's: give the same --min-size, --min-pixels "
    "and --no-nested to both, and --no-rebuild to the ranges";
// At its longest this comes to 100 characters, with two numbers of 20 digits, so the buffer of 128
// in read_part holds it.
constexpr char NOT_NEXT[] =
    "its range starts at %" PRIu64 ", not at %" PRIu64 ", where the part before it ends";
// Takes two texts, the part's size first and then the merge's; size_text gives "none" for a size
// that is not known.
constexpr char OTHER_SIZE[] = "a part saw it with another size (%s) than the merge (%s)";
constexpr char NOT_COVERED[] = "its parts end at %" PRIu64 ", before its end";
constexpr char NO_PART[] = "no part covers it";
constexpr char LINE[] = "%s: line %s";
// This and the three after it start with a colon because take_entries appends them to the place
// at_line gives; PART_DAMAGED then follows as the reason.
constexpr char NOT_ITS_FILE[] = ": an image that is not in its own file";
constexpr char DUPLICATE_OF_NONE[] = ": a duplicate of no image before it";
constexpr char REBUILT[] = ": a photo rebuilt from pieces, which no range has";
constexpr char AFTER_ERROR[] = ": an entry after the error that ended the scan";
constexpr char NOT_EMPTY[] = "not empty: give a new folder, or one that holds only .kavrel-recover";
constexpr char BUSY[] = "another kavrel-recover is running in it";
constexpr char CANNOT_MAKE_FOLDER[] = "cannot create the folder: %s";
constexpr char CANNOT_MOVE[] = "cannot move the image here: %s";
constexpr char NAME_TAKEN[] = "exists already with other bytes: left as it is";
constexpr char OTHER_BYTES[] =
    "holds other bytes than its range's journal says: the range's folder was changed";
constexpr char CANNOT_SYNC[] = "cannot make the images written durable: %s";
constexpr char CANNOT_WRITE_REPORT[] = "cannot write the report: %s";
constexpr char JOURNAL[] = "journal";
// Printed without setting failed_, so a gallery that cannot be made does not change the exit
// status.
constexpr char NO_GALLERY[] =
    "cannot write the gallery: %s: the images and the report go on without it";

// A part taken into the merge, read and checked.
struct TakenRange {
  std::string folder;        // as given
  // Worked out from the path the part's own run was given, so it may differ from the folder the
  // merge gives the same input.
  std::string input_folder;  // the folder of its input in it
  // take_entries changes these rows in place: after it, `filename`, `duplicate`, `name` and
  // `input` are the merged run's and no longer the part's.
  std::vector<Entry> entries;
  // Of its rows, those whose files are moved into the merged folder: their places in
  // `entries`, in order.
  std::vector<std::size_t> moved;
  // Runs parallel to `moved`: sources[i] is the name on disk of the row at moved[i]. It is kept
  // apart because the row's own name may have been changed for the merge.
  std::vector<std::string> sources;  // their names in their class folders in the part
};

// Lowers ASCII letters and leaves other bytes alone. The names in taken_ pass through it, so
// "IMG_1.JPG" and "img_1.jpg" count as one name, as they would on a file system that ignores case.
std::string folded(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The folder `path` (components joined by '/') in `base`, made first when `make` is set; the
// caller closes it. NO_FOLDER when it cannot be opened.
platform::Folder open_path(platform::Folder base, const std::string& path, bool make) {
  // Walks one component at a time: for "a/b" it opens "a" in `base`, then "b" in "a", and closes
  // "a". `base` itself is never closed here, since it stays the caller's.
  platform::Folder folder = base;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string name = path.substr(at, slash - at);
    // The result is not looked at: a folder that could not be made shows when the open below
    // fails.
    if (make) platform::make_folder(folder, name);
    const platform::Folder next = platform::open_folder(folder, name);
    if (folder != base) platform::close_folder(folder);
    if (next == platform::NO_FOLDER) return platform::NO_FOLDER;
    folder = next;
    // After the last component `slash` is path.size(), so this goes one past it and ends the loop.
    at = slash + 1;
  }
  return folder;
}

std::string at_line(const std::string& part, std::size_t entry) {
  char text[64];
  std::snprintf(text, sizeof text, LINE, JOURNAL, std::to_string(entry + 2).c_str());
  return part + "/" + layout::STATE + "/" + text;
}

std::string size_text(bool known, std::uint64_t size) {
  return known ? std::to_string(size) : std::string("none");
}

// Holds the state of one merge. It keeps references to the options and the run, so both must
// outlive it, and it is used once: read_parts, then write if that returned true.
class Merger {
 public:
  Merger(const Options& options, const RunInfo& run)
      : options_(options), run_(run), parts_(run.inputs.size()), tallies_(run.inputs.size()) {}
  // The destructor closes the folders held, so a copy would close them a second time.
  Merger(const Merger&) = delete;
  Merger& operator=(const Merger&) = delete;
  ~Merger() {
    for (platform::Folder fd : {state_, thumbnails_, out_}) {
      if (fd != platform::NO_FOLDER) platform::close_folder(fd);
    }
  }

  // Reads and checks every part, and works out what the merged run holds. Returns false, the
  // error printed, when a part does not hold.
  bool read_parts();
  // Writes the merged folder. Returns the exit status.
  int write();

 private:
  // `next` comes in as the place where the range must start and goes out as the place where it
  // ends. `ended` becomes true when the part's last entry is an error. Both keep their values when
  // the part is refused.
  bool read_part(std::size_t input, const RangeFolder& given, std::uint64_t& next, bool& ended);
  // Takes the checked entries of a part of `input` into the merge.
  bool take_entries(std::size_t input, TakenRange& part);
  bool open_output();
  void write_input(std::size_t input);
  bool move_image(platform::Folder from, platform::Folder to, const std::string& from_name,
                  const std::string& name, const Row& row);
  platform::Folder class_folder(std::size_t input, Placement placement);
  // Moves the thumbnail of `row` from the part's thumbnails `from` into the merged folder's,
  // when it is there and a JPEG file; a gallery left out says so, once.
  void move_thumbnail(platform::Folder from, const Row& row);
  void fail(const std::string& file, const std::string& reason);

  const Options& options_;
  const RunInfo& run_;
  // read_part appends a part here after its checks have passed; write then reports the entries in
  // this same order.
  std::vector<std::vector<TakenRange>> parts_;  // by input, in the order of their ranges
  // The file that holds each content, by its SHA-256: the first image with those bytes.
  std::unordered_map<std::string, std::string> outputs_;
  // Checked when a row has a name of its own, which another part may have given too. The names
  // include the input's folder, so equal names in two inputs do not clash.
  std::unordered_set<std::string> taken_;  // the outputs' file names, in lower case
  std::vector<Tally> tallies_;
  platform::Folder out_ = platform::NO_FOLDER;
  platform::Folder state_ = platform::NO_FOLDER;
  // This and class_folders_ belong to the input being written. write closes and resets them after
  // each input, and the destructor does not touch them.
  platform::Folder input_folder_ = platform::NO_FOLDER;
  // One slot for each placement, NO_FOLDER until class_folder opens it. A new placement needs one
  // more -1 here and in write_input, since slots left out of the list would start as 0 and pass
  // for open folders.
  platform::Folder class_folders_[PLACEMENTS] = {-1, -1, -1, -1, -1};
  platform::Folder thumbnails_ = platform::NO_FOLDER;
  // Set at the first thumbnail failure: later thumbnails are skipped and write leaves the gallery
  // out.
  bool gallery_failed_ = false;
  // Set by fail. The loops over images and inputs test it and stop, and the exit status becomes 1.
  bool failed_ = false;
};

// Follows each input from offset 0, with `next` as the end of what its parts cover so far. The
// parts are taken in the order options_.parts holds them, so for one input they must stand there
// in the order of their ranges.
bool Merger::read_parts() {
  for (std::size_t input = 0; input < run_.inputs.size(); ++input) {
    const InputInfo& info = run_.inputs[input];
    std::uint64_t next = 0;
    bool ended = false;
    bool any = false;
    for (const RangeFolder& given : options_.parts) {
      if (given.input != input) continue;
      any = true;
      // An input's scan ends at its first error, as one run's does: its later ranges are left
      // out.
      if (ended) continue;
      if (!read_part(input, given, next, ended)) return false;
    }
    if (!any) {
      console::error(info.path, NO_PART);
      return false;
    }
    // Parts 0 to 400 and 400 to 900 of an input of 1000 bytes leave `next` at 900, which is
    // refused. An end of UINT64_MAX passes whatever the size, and is the one end that passes when
    // the size is not known. After an error the rest need not be covered.
    if (!ended && next != UINT64_MAX && (!info.known || next < info.size)) {
      char reason[128];
      std::snprintf(reason, sizeof reason, NOT_COVERED, next);
      console::error(info.path, reason);
      return false;
    }
  }
  return true;
}

// Goes from the cheapest doubt to the deepest: the folder opens, its state loads, it is one
// finished run with the merge's options, over the same size, starting at `next`, with its entries
// inside its range. The entries go to take_entries only after that, because that step changes
// outputs_ and taken_.
bool Merger::read_part(std::size_t input, const RangeFolder& given, std::uint64_t& next,
                       bool& ended) {
  const InputInfo& info = run_.inputs[input];
  const std::string& path = given.folder;
  const platform::Folder folder = platform::open_folder(platform::CURRENT_FOLDER, path);
  if (folder == platform::NO_FOLDER) {
    console::error(path, console::fill(CANNOT_USE_FOLDER, platform::last_error()));
    return false;
  }
  const platform::Folder state = platform::open_folder(folder, layout::STATE);
  platform::close_folder(folder);
  if (state == platform::NO_FOLDER) {
    console::error(path, NOT_A_PART);
    return false;
  }
  SavedRun saved;
  std::string error;
  const Loaded loaded = load_run(state, saved, error);
  // Built before the switch because load_run leaves in `error` the name to put after the state
  // folder's path.
  const std::string file = path + "/" + layout::STATE + "/" + error;
  platform::close_folder(state);
  switch (loaded) {
    case Loaded::LOADED:
      break;
    case Loaded::NO_RUN:
      console::error(path, NOT_A_PART);
      return false;
    case Loaded::OTHER_VERSION:
      console::error(file, PART_OTHER_VERSION);
      return false;
    case Loaded::DAMAGED:
      console::error(file, PART_DAMAGED);
      return false;
    case Loaded::FAILED:
      console::error(file, console::fill(CANNOT_USE_FOLDER, platform::last_error()));
      return false;
  }
  // Must come before the checks below: they compare the checkpoint with 1 and read inputs[0],
  // which holds for a run over one input.
  if (saved.parsed.inputs.size() != 1) {
    console::error(path, NOT_ONE_INPUT);
    return false;
  }
  // For a run over one input, a checkpoint that stands at input 1 is past input 0, the only one,
  // so the scan came to its end.
  if (!saved.has_checkpoint || saved.checkpoint.input != 1) {
    console::error(path, UNFINISHED);
    return false;
  }
  // Its options are the merge's, but for its range; it rebuilds nothing.
  const std::vector<std::pair<std::string, std::string>> expected = shaping_settings(options_);
  const auto& settings = saved.parsed.settings;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  // Names and values must match pair by pair and in the same order; the first difference ends the
  // loop. The range's value is the one allowed to differ.
  bool same = settings.size() == expected.size();
  for (std::size_t i = 0; same && i < settings.size(); ++i) {
    same = settings[i].first == expected[i].first;
    if (!same || settings[i].first != RANGE_SETTING) {
      same = same && settings[i].second == expected[i].second;
      continue;
    }
    const std::string& value = settings[i].second;
    const std::size_t space = value.find(' ');
    // The value is "start end": "400 900" gives 400 and 900. An empty or reversed range is
    // refused, and writing the numbers out again refuses other spellings of them, such as "0400
    // 900".
    same = space != std::string::npos && parse_size(value.substr(0, space).c_str(), start) &&
           parse_size(value.substr(space + 1).c_str(), end) && start < end &&
           value == std::to_string(start) + ' ' + std::to_string(end);
  }
  if (!same) {
    console::error(path, OTHER_OPTIONS);
    return false;
  }
  const RunIdentity::Input& seen = saved.parsed.inputs[0];
  if (seen.known != info.known || seen.size != info.size) {
    // The inner fill puts in the part's size and must leave the second %s standing for the outer
    // one, which puts in the merge's.
    console::error(
        info.path,
        console::fill(console::fill(OTHER_SIZE, size_text(seen.known, seen.size)).c_str(),
                      size_text(info.known, info.size)));
    return false;
  }
  // The ranges may leave no gap and may not overlap: after a part that ends at 400, one that
  // starts at 500 or at 300 is refused.
  if (start != next) {
    char reason[128];
    std::snprintf(reason, sizeof reason, NOT_NEXT, start, next);
    console::error(path, reason);
    return false;
  }
  // Needs `start` and `end` from the settings above, and must run before the entries are moved out
  // of `saved`.
  const std::string misplaced = misplaced_entry(saved.entries, {info.size}, start, end);
  if (!misplaced.empty()) {
    console::error(path + "/" + layout::STATE + "/" + misplaced, PART_DAMAGED);
    return false;
  }
  TakenRange part;
  part.folder = path;
  part.input_folder = layout::input_folders({seen.path})[0];
  part.entries = std::move(saved.entries);
  if (!take_entries(input, part)) return false;
  next = end;
  // Read before `part` is moved into parts_, which would leave its entries empty.
  ended = !part.entries.empty() && part.entries.back().kind == Entry::Kind::ERROR;
  parts_[input].push_back(std::move(part));
  return true;
}

// Checks each entry against what a range run can have written, then gives its row the name and the
// duplicate mark it has in the merged run. Parts must come here in the order of the inputs and
// ranges, because the first holder of some bytes keeps the file. Returns false, the line printed,
// at the first entry that does not hold.
bool Merger::take_entries(std::size_t input, TakenRange& part) {
  const std::string& folder = run_.inputs[input].folder;
  std::unordered_set<std::string> own;  // the contents the part wrote itself
  for (std::size_t i = 0; i < part.entries.size(); ++i) {
    Entry& entry = part.entries[i];
    const char* wrong = nullptr;
    switch (entry.kind) {
      case Entry::Kind::ERROR:
        if (i + 1 != part.entries.size()) wrong = AFTER_ERROR;
        break;
      case Entry::Kind::REBUILDING:
      case Entry::Kind::NESTED:
      case Entry::Kind::FIRST_PIECE:
        wrong = REBUILT;
        break;
      case Entry::Kind::ROW: {
        Row& row = entry.row;
        const std::string class_name = layout::folder_of(layout::placement_of(row));
        // A copy, since row.name may change below while the file in the part keeps this name.
        const std::string own_name = row.name.empty() ? layout::image_name(row) : row.name;
        const std::string name = class_name + "/" + own_name;
        if (!row.pieces.empty()) {
          wrong = REBUILT;
        } else if (row.duplicate) {
          // `own` holds the contents of the rows before this one that have a file in this part, so
          // a duplicate must come after its original.
          if (own.count(row.digest) == 0) wrong = DUPLICATE_OF_NONE;
        } else if (row.filename != part.input_folder + "/" + name ||
                   (!row.name.empty() && names::safe_path(row.name) != row.name) ||
                   !own.insert(row.digest).second) {
          wrong = NOT_ITS_FILE;
        }
        // Leaves the switch before anything is recorded in outputs_, taken_ or `part`.
        if (wrong != nullptr) break;
        // One run writes the first image with given bytes that it meets: a part's own file
        // whose bytes an earlier part holds is a duplicate of that part's.
        const auto earlier = outputs_.find(row.digest);
        // Say an earlier part wrote bytes D as its file and this one did too: this row becomes a
        // duplicate that points to the earlier file, is not added to `moved`, and its own file
        // stays in the part's folder. A row the part itself marked as a duplicate always finds its
        // content here, since its original passed through this code first.
        row.duplicate = earlier != outputs_.end();
        row.filename = row.duplicate ? earlier->second : folder + "/" + name;
        if (!row.duplicate) {
          // A name an earlier part gave takes the offset, as in one run over the input.
          if (!row.name.empty() && taken_.count(folded(row.filename)) != 0) {
            row.name = names::with_offset(row.name, row.offset);
            row.filename = folder + "/" + class_name + "/" + row.name;
          }
          taken_.insert(folded(row.filename));
          outputs_.emplace(row.digest, row.filename);
          part.moved.push_back(i);
          // Pushed together with `moved`, which keeps the two in step.
          part.sources.push_back(own_name);
        }
        break;
      }
    }
    if (wrong != nullptr) {
      console::error(at_line(part.folder, i) + wrong, PART_DAMAGED);
      return false;
    }
    // The part's run had a single input, so the index in its rows says nothing about the place of
    // this input in the merge.
    entry.row.input = static_cast<std::uint32_t>(input);
  }
  return true;
}

// Makes or opens the output folder, locks it, checks that it is empty but for the state folder,
// and then makes and locks that one. The listing has to come before the state folder is made.
// Returns false, the error printed, when a step fails; the folders opened are left to the
// destructor.
bool Merger::open_output() {
  const std::string& path = options_.output;
  if (platform::make_named_folder(path) == platform::Made::FAILED ||
      (out_ = platform::open_named_folder(path)) == platform::NO_FOLDER) {
    console::error(path, console::fill(CANNOT_USE_FOLDER, platform::last_error()));
    return false;
  }
  // The lock comes before any look inside, as a run's does.
  if (!platform::lock_folder(out_)) {
    console::error(path, BUSY);
    return false;
  }
  std::vector<std::string> names;
  if (!platform::list_folder(out_, names)) {
    console::error(path, console::fill(CANNOT_USE_FOLDER, platform::last_error()));
    return false;
  }
  if (names.size() > 1 || (names.size() == 1 && names[0] != layout::STATE)) {
    console::error(path, NOT_EMPTY);
    return false;
  }
  // The lock on the state folder, as a run takes it: one process at a time in the folder.
  if (platform::make_folder(out_, layout::STATE) == platform::Made::FAILED ||
      (state_ = platform::open_folder(out_, layout::STATE)) == platform::NO_FOLDER) {
    console::error(path + "/" + layout::STATE,
                   console::fill(CANNOT_USE_FOLDER, platform::last_error()));
    return false;
  }
  if (!platform::lock_folder(state_)) {
    console::error(path, BUSY);
    return false;
  }
  return true;
}

// For failures that must stop the merge. The caller still has to leave its own loop or return, and
// to close what it opened.
void Merger::fail(const std::string& file, const std::string& reason) {
  console::error(file, reason);
  failed_ = true;
}

platform::Folder Merger::class_folder(std::size_t input, Placement placement) {
  // A reference into the cache, so the open below also fills the slot for the next image of this
  // class. A class folder is thus made when the first image needs it, and not before.
  platform::Folder& fd = class_folders_[static_cast<int>(placement)];
  if (fd != platform::NO_FOLDER) return fd;
  const char* name = layout::folder_of(placement);
  if (platform::make_folder(input_folder_, name) == platform::Made::FAILED ||
      (fd = platform::open_folder(input_folder_, name)) == platform::NO_FOLDER) {
    fail(run_.inputs[input].folder + "/" + name,
         console::fill(CANNOT_MAKE_FOLDER, platform::last_error()));
  }
  return fd;
}

// Returns true when the image stands in `to` under `name`, be it moved now or there before.
// Otherwise the reason is printed and failed_ is set.
bool Merger::move_image(platform::Folder from, platform::Folder to, const std::string& from_name,
                        const std::string& name, const Row& row) {
  // The bytes moved are those the journal vouches for: a range's folder is input like any
  // other, and its files could have been changed since it was written.
  if (!same_bytes(from, from_name, row.digest)) {
    fail(row.filename, OTHER_BYTES);
    return false;
  }
  switch (platform::move_without_replacing(from, from_name, to, name)) {
    case platform::Moved::MOVED:
      return true;
    case platform::Moved::NAME_TAKEN:
      // Nothing is ever replaced: only the same bytes may stand there already.
      if (same_bytes(to, name, row.digest)) {
        // The target already holds these bytes, so taking the source away leaves the same result
        // as a move.
        platform::remove_name(from, from_name);
        return true;
      }
      fail(row.filename, NAME_TAKEN);
      return false;
    case platform::Moved::FAILED:
      fail(row.filename, console::fill(CANNOT_MOVE, platform::last_error()));
      return false;
  }
  return false;
}

// Called after the image itself was moved, so a row that became a duplicate brings no thumbnail.
// No failure in here reaches failed_.
void Merger::move_thumbnail(platform::Folder from, const Row& row) {
  if (from == platform::NO_FOLDER || gallery_failed_) return;
  const std::string name = layout::thumbnail_name(row);
  // A part's folder is input like any other: only a regular file that starts as a JPEG file
  // does, never a link, is taken.
  const platform::FileHandle fd = platform::open_in_folder(from, name);
  if (fd == platform::NO_FILE) return;
  unsigned char start[2] = {0, 0};
  // FF D8 is the marker that opens a JPEG file. A file of fewer than two bytes fails the count and
  // is left where it is.
  const bool jpeg = platform::read_some(fd, start, 2) == 2 && start[0] == 0xFF && start[1] == 0xD8;
  platform::close_file(fd);
  if (!jpeg) return;
  // Made at the first thumbnail worth moving and kept open for the later inputs, until the
  // destructor closes it.
  if (thumbnails_ == platform::NO_FOLDER &&
      (platform::make_folder(out_, layout::THUMBNAILS) == platform::Made::FAILED ||
       (thumbnails_ = platform::open_folder(out_, layout::THUMBNAILS)) == platform::NO_FOLDER)) {
    console::error(layout::THUMBNAILS, console::fill(NO_GALLERY, platform::last_error()));
    gallery_failed_ = true;
    return;
  }
  // A thumbnail there already was made from the same bytes: it stays.
  if (platform::move_without_replacing(from, name, thumbnails_, name) == platform::Moved::FAILED) {
    console::error(std::string(layout::THUMBNAILS) + "/" + name,
                   console::fill(NO_GALLERY, platform::last_error()));
    gallery_failed_ = true;
  }
}

// Moves the files of one input's parts into its folder, which stays open in input_folder_ for
// class_folder and for the sync in write. Stops at the first failure, after closing the folders it
// opened in the part.
void Merger::write_input(std::size_t input) {
  const InputInfo& info = run_.inputs[input];
  // Every input has its folder, also when nothing is written into it.
  if (platform::make_folder(out_, info.folder) == platform::Made::FAILED ||
      (input_folder_ = platform::open_folder(out_, info.folder)) == platform::NO_FOLDER) {
    fail(info.folder, console::fill(CANNOT_MAKE_FOLDER, platform::last_error()));
    return;
  }
  for (const TakenRange& part : parts_[input]) {
    // A part whose images are all duplicates, or that found none, is not opened again.
    if (part.moved.empty()) continue;
    const platform::Folder part_folder =
        platform::open_folder(platform::CURRENT_FOLDER, part.folder);
    const platform::Folder source = part_folder == platform::NO_FOLDER
                                        ? platform::NO_FOLDER
                                        : platform::open_folder(part_folder, part.input_folder);
    const platform::Folder part_thumbnails =
        part_folder == platform::NO_FOLDER || !options_.gallery
            ? platform::NO_FOLDER
            : platform::open_folder(part_folder, layout::THUMBNAILS);
    if (part_folder != platform::NO_FOLDER) platform::close_folder(part_folder);
    if (source == platform::NO_FOLDER) {
      if (part_thumbnails != platform::NO_FOLDER) platform::close_folder(part_thumbnails);
      fail(part.folder + "/" + part.input_folder,
           console::fill(CANNOT_USE_FOLDER, platform::last_error()));
      return;
    }
    // The part's class folders, opened when first needed; class_folder does the same on the merged
    // side.
    platform::Folder sources[PLACEMENTS] = {-1, -1, -1, -1, -1};

    for (std::size_t i = 0; i < part.moved.size() && !failed_; ++i) {
      const Row& row = part.entries[part.moved[i]].row;
      const Placement placement = layout::placement_of(row);
      platform::Folder& from = sources[static_cast<int>(placement)];
      if (from == platform::NO_FOLDER &&
          (from = platform::open_folder(source, layout::folder_of(placement))) ==
              platform::NO_FOLDER) {
        fail(part.folder + "/" + part.input_folder + "/" + layout::folder_of(placement),
             console::fill(CANNOT_USE_FOLDER, platform::last_error()));
        break;
      }
      const platform::Folder to = class_folder(input, placement);
      if (to == platform::NO_FOLDER) break;
      const std::string& source_name = part.sources[i];
      // The name in the merged folder, which has the offset in it when take_entries found the
      // plain name taken.
      const std::string target = row.name.empty() ? layout::image_name(row) : row.name;
      const std::size_t source_slash = source_name.find_last_of('/');
      const std::size_t target_slash = target.find_last_of('/');
      if (source_slash == std::string::npos && target_slash == std::string::npos) {
        if (move_image(from, to, source_name, target, row)) move_thumbnail(part_thumbnails, row);
        continue;
      }
      // A name with folders, as the records gave them: made in the class folder.
      const platform::Folder from_folder =
          source_slash == std::string::npos
              ? from
              : open_path(from, source_name.substr(0, source_slash), false);
      const platform::Folder to_folder = target_slash == std::string::npos
                                             ? to
                                             : open_path(to, target.substr(0, target_slash), true);
      if (from_folder == platform::NO_FOLDER || to_folder == platform::NO_FOLDER) {
        fail(row.filename, console::fill(CANNOT_MAKE_FOLDER, platform::last_error()));
      } else {
        // With no slash, npos + 1 wraps round to 0 and substr gives the whole name. For
        // "a/b/c.jpg" the folder opened above is "a/b" and the name here is "c.jpg".
        if (move_image(from_folder, to_folder, source_name.substr(source_slash + 1),
                       target.substr(target_slash + 1), row))
          move_thumbnail(part_thumbnails, row);
        // Synced here because this folder is closed just below, while write syncs the input's
        // folder and its class folders.
        if (!failed_ && !platform::sync_file(to_folder))
          fail(row.filename, console::fill(CANNOT_SYNC, platform::last_error()));
      }
      // When the name has no folders these are `from` and `to` themselves, which later images
      // still use.
      if (from_folder != from && from_folder != platform::NO_FOLDER)
        platform::close_folder(from_folder);
      if (to_folder != to && to_folder != platform::NO_FOLDER) platform::close_folder(to_folder);
    }
    if (part_thumbnails != platform::NO_FOLDER) platform::close_folder(part_thumbnails);
    for (platform::Folder fd : sources) {
      if (fd != platform::NO_FOLDER) platform::close_folder(fd);
    }
    platform::close_folder(source);
    if (failed_) return;
  }
}

// The report is opened before an image is moved, so a folder that cannot take one ends the merge
// with the parts still whole. Then, for each input, the files are moved first and its rows go to
// the report, the gallery and the tallies after.
int Merger::write() {
  if (!open_output()) return 1;
  const std::string report_path = options_.output + "/" + layout::REPORT;
  const platform::FileHandle report_fd = platform::open_for_writing(out_, layout::REPORT, 0);
  Report report;
  if (report_fd == platform::NO_FILE || !report.start(report_fd, run_)) {
    console::error(report_path, console::fill(CANNOT_WRITE_REPORT, platform::last_error()));
    return 1;
  }
  Gallery gallery(run_);
  for (std::size_t input = 0; input < run_.inputs.size() && !failed_; ++input) {
    report.begin_input(input);
    write_input(input);
    for (const TakenRange& part : parts_[input]) {
      for (const Entry& entry : part.entries) {
        if (entry.kind == Entry::Kind::ERROR) {
          // The error that ended the range's scan is told again, as the merged run's own. It makes
          // the exit status 1 through the tally but does not set failed_, so the next inputs are
          // still merged.
          console::error(run_.inputs[input].path, entry.error);
          report.add_error(entry.error);
          gallery.add_error(static_cast<std::uint32_t>(input), entry.error);
          tallies_[input].failed = true;
        } else {
          report.add(entry.row);
          gallery.add(entry.row);
          tally_row(tallies_[input], entry.row);
        }
      }
    }
    report.end_input();
    // The names given in the input's folders are made durable before it is closed.
    bool synced = input_folder_ != platform::NO_FOLDER && platform::sync_file(input_folder_);
    for (platform::Folder& fd : class_folders_) {
      if (fd == platform::NO_FOLDER) continue;
      // The sync stands before `&& synced` so that it runs for each open folder, even after one
      // has failed.
      synced = platform::sync_file(fd) && synced;
      platform::close_folder(fd);
      fd = platform::NO_FOLDER;
    }
    if (input_folder_ != platform::NO_FOLDER) platform::close_folder(input_folder_);
    input_folder_ = platform::NO_FOLDER;
    // When write_input has failed the reason is already printed, and input_folder_ may not even be
    // open; a second message would hide the first cause.
    if (!synced && !failed_)
      fail(run_.inputs[input].folder, console::fill(CANNOT_SYNC, platform::last_error()));
  }
  if (options_.gallery && !failed_ && !gallery_failed_ && !gallery.write(out_))
    console::error(layout::GALLERY, console::fill(NO_GALLERY, platform::last_error()));
  // finish is kept for a merge that did not fail; otherwise flush writes out the rows so far. The
  // output folder is synced last, after the report and the gallery were put in it.
  const bool reported = (failed_ ? report.flush() : report.finish()) &&
                        platform::sync_file(report_fd) && platform::sync_file(out_);
  // Kept out of the condition above, where a failed flush or sync would skip it and leave the file
  // open.
  const bool closed = platform::close_file(report_fd);
  if (!reported || !closed)
    console::error(report_path, console::fill(CANNOT_WRITE_REPORT, "I/O error"));
  print_summary(run_, tallies_);
  // The images, the report and the scans of the inputs each count. A missing gallery does not.
  bool failed = failed_ || !reported || !closed;
  for (const Tally& tally : tallies_) failed = failed || tally.failed;
  return failed ? 1 : 0;
}

}  // namespace

// No output folder is made until read_parts has accepted the parts, so a refused merge can be run
// again with the same folder.
int run_merge(const Options& options, const RunInfo& run) {
  Merger merger(options, run);
  if (!merger.read_parts()) return 1;
  return merger.write();
}
