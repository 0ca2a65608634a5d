/*
 * Drives one run from the command line to the exit status. The options become a RunInfo and, index
 * for index beside it, the facts of the inputs; from these comes the identity that decides whether
 * the state in the output folder is started, resumed or refused. A Carver then replays the saved
 * entries and scans on from the checkpoint, and its tallies go to the summary. The order matters:
 * the output is checked against the inputs before any folder is made, and the state is accepted
 * before the report is opened for writing.
 */
#include "recover/cli/program.h"

#include <algorithm>
#include <cstdio>

#include "carving/workspace.h"
#include "platform/folders.h"
#include "platform/platform.h"
#include "recover/cli/console.h"
#include "recover/cli/options.h"
#include "recover/cli/progress.h"
#include "recover/cli/summary.h"
#include "recover/merge/merge.h"
#include "recover/output/layout.h"
#include "recover/output/report.h"
#include "recover/run/carver.h"
#include "recover/run/range.h"
#include "recover/state/run_state.h"

namespace {

// Messages go to console::error after the path they concern. A pattern with two "%s" is filled by
// two(), one with a single "%s" by console::fill.
constexpr char NOT_A_RUN[] = "not empty, and holds no run of kavrel-recover";
constexpr char OTHER_RUN[] =
    "holds a run of other inputs or options (%s), started by: %s: run that to resume it, or "
    "give a new folder";
// What differs between the run in the folder and this command's: there, then here.
constexpr char OTHER_INPUT_COUNT[] = "%s inputs there, %s here";
constexpr char OTHER_INPUT[] = "input %s there, %s here";
constexpr char OTHER_SETTING[] = "%s there, %s here";
constexpr char INPUT_GONE[] =
    "holds a run of %s, which cannot be opened now: once it can, the same command resumes it";
constexpr char NOTHING_TO_READ[] = "nothing done: no input can be read";
constexpr char INPUT_CHANGED[] =
    "holds a run of %s as it was before it changed (its size or time of change): it cannot "
    "resume; give a new folder";
constexpr char BUSY[] = "another kavrel-recover is running in it";
constexpr char OTHER_VERSION[] =
    "saved by another version of kavrel-recover: start in a new folder";
constexpr char DAMAGED[] = "not as kavrel-recover writes it: start in a new folder";
constexpr char CANNOT_USE_FOLDER[] = "cannot use the folder: %s";
constexpr char CANNOT_WRITE_REPORT[] = "cannot write the report: %s";
constexpr char NOT_SEEKABLE[] = "not a regular file or block device";
constexpr char DEVICE_REFUSED[] = "cannot open: %s";
const char* const NEEDS_ROOT = platform::DEVICE_NEEDS_RIGHTS;
constexpr char ON_THE_INPUT[] =
    "lies on the input %s, which writing there would change: give a folder on another disk";
constexpr char NO_SUCH_INPUT[] = "cannot open: %s";
constexpr char INTERRUPTED[] = "interrupted: run the same command again to resume";

// What the run is: its inputs and the options that shape its results. A folder holding a run
// of the same identity resumes it.
RunIdentity identity_of(const Options& options, const RunInfo& run,
                        const std::vector<platform::InputFacts>& facts) {
  RunIdentity identity;
  for (std::size_t i = 0; i < run.inputs.size(); ++i) {
    identity.inputs.push_back(RunIdentity::Input{run.inputs[i].known, run.inputs[i].size,
                                                 facts[i].modified, run.inputs[i].path});
  }
  // The command line itself stays out of the identity, so a run can be resumed with another value
  // of an option that shaping_settings leaves out.
  identity.settings = shaping_settings(options);
  return identity;
}

// The path of the input that alone makes `saved` differ from `now`, the same input with
// another size or time of change; "" when they differ otherwise.
std::string changed_input(const RunIdentity& saved, const RunIdentity& now) {
  if (saved.settings != now.settings || saved.inputs.size() != now.inputs.size()) return "";
  std::string changed;
  for (std::size_t i = 0; i < saved.inputs.size(); ++i) {
    const RunIdentity::Input& was = saved.inputs[i];
    const RunIdentity::Input& is = now.inputs[i];
    if (was.path != is.path) return "";
    if (was.known == is.known && was.size == is.size && was.modified == is.modified) continue;
    // With a second changed input, no single one explains the difference. For a and b saved at
    // sizes 100 and 50, finding 120 and 50 gives "a", finding 120 and 60 gives "".
    if (!changed.empty()) return "";
    changed = was.path;
  }
  return changed;
}

// What makes `saved` another run than `now`, as OTHER_RUN names it: the first input or option
// that differs.
// `pattern` with its two "%s" replaced by `first` and `second`.
std::string two(const char* pattern, const std::string& first, const std::string& second) {
  // Both places are found in the pattern before anything is put in, so a "%s" inside `first`,
  // which may be a path, stays as it is. In "%s there, %s here" the places are 0 and 10, and the 8
  // characters between them are kept.
  const std::string text = pattern;
  const std::size_t one = text.find("%s");
  const std::size_t other = text.find("%s", one + 2);
  return text.substr(0, one) + first + text.substr(one + 2, other - one - 2) + second +
         text.substr(other + 2);
}

// Goes from the number of inputs to their paths and then to the settings, and tells the first
// difference. Paths are compared by position, so the same inputs in another order count as other
// inputs.
std::string difference(const RunIdentity& saved, const RunIdentity& now) {
  if (saved.inputs.size() != now.inputs.size())
    return two(OTHER_INPUT_COUNT, std::to_string(saved.inputs.size()),
               std::to_string(now.inputs.size()));
  for (std::size_t i = 0; i < saved.inputs.size(); ++i) {
    if (saved.inputs[i].path != now.inputs[i].path)
      return two(OTHER_INPUT, saved.inputs[i].path, now.inputs[i].path);
  }
  for (std::size_t i = 0; i < saved.settings.size() && i < now.settings.size(); ++i) {
    const auto& [name, value] = saved.settings[i];
    // Name and value are compared together: a saved range of "0 100" against "0 200" gives "range
    // 0 100 there, range 0 200 here".
    if (saved.settings[i] != now.settings[i])
      return two(OTHER_SETTING, name + " " + value,
                 now.settings[i].first + " " + now.settings[i].second);
  }
  return "other options";
}

// Appends to `facts` in step with run.inputs, so `facts` must come in empty for the indexes to
// agree. An input that cannot be read is no failure here: its reason is kept in `unreadable` and
// the caller decides whether to go on.
RunInfo describe_run(const Options& options, std::vector<platform::InputFacts>& facts) {
  RunInfo run;
  run.command_line = options.command_line;
  run.range_start = options.range_start;
  run.range_end = options.range_end;
  const std::vector<std::string> folders = layout::input_folders(options.inputs);
  for (std::size_t i = 0; i < options.inputs.size(); ++i) {
    InputInfo input;
    input.path = options.inputs[i];
    input.folder = folders[i];
    facts.push_back(platform::input_facts(input.path));
    if (!facts.back().exists) {
      // The reason is read at once, before another platform call can replace it.
      input.unreadable = console::fill(NO_SUCH_INPUT, platform::last_error());
    } else if (facts.back().device && !facts.back().refused.empty()) {
      input.unreadable = console::fill(facts.back().needs_root ? NEEDS_ROOT : DEVICE_REFUSED,
                                       facts.back().refused);
    } else if (!facts.back().seekable) {
      input.unreadable = NOT_SEEKABLE;
    } else {
      input.known = true;
      input.size = facts.back().size;
    }
    run.inputs.push_back(input);
  }
  return run;
}

// Opens the output folder, creating it when it is missing. `fresh` tells whether it holds
// nothing yet. Returns NO_FOLDER, the error printed, when it cannot be used.
platform::Folder open_output(const std::string& path, bool& fresh) {
  const platform::Made made = platform::make_named_folder(path);
  const platform::Folder out =
      made == platform::Made::FAILED ? platform::NO_FOLDER : platform::open_named_folder(path);
  std::vector<std::string> names;
  if (out == platform::NO_FOLDER) {
    console::error(path, console::fill(CANNOT_USE_FOLDER, platform::last_error()));
    return platform::NO_FOLDER;
  }
  // The lock comes before any look inside: of two runs started together on one folder, the
  // second finds it held, whatever the first has written yet.
  if (!platform::lock_folder(out)) {
    console::error(path, BUSY);
    // From here on a failing path closes the folder before it returns; on success the folder is
    // returned open and still locked.
    platform::close_folder(out);
    return platform::NO_FOLDER;
  }
  if (!platform::list_folder(out, names)) {
    console::error(path, console::fill(CANNOT_USE_FOLDER, platform::last_error()));
    platform::close_folder(out);
    return platform::NO_FOLDER;
  }
  fresh = names.empty();
  // A folder with content is accepted only when the state's entry is among its names, which keeps
  // a run out of a folder of other files. Whether that state can be used is left to
  // RunState::open.
  if (!fresh && std::find(names.begin(), names.end(), std::string(layout::STATE)) == names.end()) {
    console::error(path, NOT_A_RUN);
    platform::close_folder(out);
    return platform::NO_FOLDER;
  }
  return out;
}

}  // namespace

int run_recover(int argc, char** argv) {
  platform::fill_standard_descriptors();
  Options options;
  switch (parse_options(argc, argv, options)) {
    case ParseResult::RUN:
      break;
    case ParseResult::DONE:
      return 0;
    case ParseResult::USAGE_ERROR:
      return 2;
  }
  std::vector<platform::InputFacts> facts;
  RunInfo run = describe_run(options, facts);
  // Nothing is made on the evidence, not even the output folder.
  for (const std::string& input : options.inputs) {
    if (platform::lies_on_input(options.output, input)) {
      console::error(options.output, console::fill(ON_THE_INPUT, input));
      return 1;
    }
  }
  // A merge leaves here, after the check that its output does not lie on an input, but before the
  // workspace and the folder lock below.
  if (options.merge) return run_merge(options, run);
  // With no input to read there is nothing to do: no folder is made, none is changed. A run
  // over a range is a part of a larger one, which a merge needs whole: it records the failure.
  if (!options.range_given &&
      std::all_of(run.inputs.begin(), run.inputs.end(),
                  [](const InputInfo& input) { return !input.unreadable.empty(); })) {
    for (const InputInfo& input : run.inputs) console::error(input.path, input.unreadable);
    console::error(options.output, NOTHING_TO_READ);
    return 1;
  }
  platform::catch_interrupts();
  // All the memory the scan needs, taken now.
  workspace();
  bool fresh = false;
  const platform::Folder out = open_output(options.output, fresh);
  if (out == platform::NO_FOLDER) return 1;
  RunState state;
  // Its meaning depends on the result: for OTHER_VERSION and DAMAGED it is a name inside the state
  // folder, joined to the path below; for FAILED it is the reason.
  std::string error;
  const RunIdentity identity = identity_of(options, run, facts);
  switch (state.open(out, fresh, identity_text(identity), options.command_line, error)) {
    case RunState::Opened::STARTED:
    case RunState::Opened::RESUMED:
      break;
    case RunState::Opened::OTHER_RUN: {
      // The narrower explanation is tried first, a single input that changed or cannot be opened
      // now. When there is none, the first difference is named together with the command line
      // saved in the folder.
      const std::string changed = changed_input(state.saved_identity(), identity);
      const bool gone = std::any_of(run.inputs.begin(), run.inputs.end(), [&](const InputInfo& in) {
        return in.path == changed && !in.known;
      });
      if (changed.empty()) {
        const std::string what = difference(state.saved_identity(), identity);
        console::error(options.output, two(OTHER_RUN, what, state.command_line()));
      } else {
        console::error(options.output, console::fill(gone ? INPUT_GONE : INPUT_CHANGED, changed));
      }
      return 1;
    }
    case RunState::Opened::BUSY:
      console::error(options.output, BUSY);
      return 1;
    case RunState::Opened::OTHER_VERSION:
      console::error(options.output + "/" + layout::STATE + "/" + error, OTHER_VERSION);
      return 1;
    case RunState::Opened::DAMAGED:
      console::error(options.output + "/" + layout::STATE + "/" + error, DAMAGED);
      return 1;
    case RunState::Opened::FAILED:
      console::error(options.output + "/" + layout::STATE, console::fill(CANNOT_USE_FOLDER, error));
      return 1;
  }
  std::vector<std::uint64_t> sizes;
  for (const InputInfo& input : run.inputs) sizes.push_back(input.size);
  // Saved entries are checked against the inputs' sizes, in the order of the inputs, and the range
  // before any is replayed. One that does not fit ends the run before the report is opened.
  const std::string misplaced =
      misplaced_entry(state.entries(), sizes, options.range_start, options.range_end);
  if (!misplaced.empty()) {
    console::error(options.output + "/" + layout::STATE + "/" + misplaced, DAMAGED);
    return 1;
  }
  // The report names the command line that started the run, also when it resumes.
  run.command_line = state.command_line();

  const std::string report_path = options.output + "/" + layout::REPORT;
  const platform::FileHandle report_fd = platform::open_for_writing(out, layout::REPORT, 0);
  Report report;
  if (report_fd == platform::NO_FILE || !report.start(report_fd, run)) {
    console::error(report_path, console::fill(CANNOT_WRITE_REPORT, platform::last_error()));
    return 1;
  }

  const Checkpoint& checkpoint = state.checkpoint();
  const std::uint64_t total = scanned_before(run, run.inputs.size());
  const std::uint64_t base = scanned_at(run, checkpoint);
  bool stopped = false;
  std::vector<Tally> tallies;
  {
    // The enclosing braces end the Carver and then the Progress, whose destructor takes its line
    // away before the summary is printed. `tallies` is declared outside them to outlive the
    // Carver.
    Progress progress(total, base, console::is_terminal());
    Carver carver(Settings{options.min_size, options.min_pixels, options.no_nested, options.rebuild,
                           options.jobs, options.checkpoint_seconds, options.gallery,
                           options.original_names, options.any_order},
                  run, state, report, out, progress);
    carver.replay(state.entries(), checkpoint);
    // Inputs before the checkpoint's are not scanned again. With three inputs and a checkpoint in
    // input 1 that is at_frontier, input 0 is passed over, input 1 gets the checkpoint and input 2
    // gets nullptr.
    for (std::size_t i = checkpoint.input; i < run.inputs.size() && !stopped; ++i) {
      const bool resumes = i == checkpoint.input && checkpoint.at_frontier;
      stopped = !carver.scan_input(i, resumes ? &checkpoint : nullptr);
    }
    // This is asked before finish, so an interrupted run has its report flushed, not finished. The
    // progress line is cleared by hand because the Progress is still alive here.
    if (carver.interrupted()) {
      report.flush();
      platform::close_file(report_fd);
      console::clear_progress();
      console::error(options.output, INTERRUPTED);
      platform::end_by_interrupt();
    }
    // A false from finish counts like a stopped scan: the report is then flushed instead of
    // finished, and the status is 1.
    if (!stopped && !carver.finish()) stopped = true;
    tallies = carver.tallies();
  }
  const bool reported = stopped ? report.flush() : report.finish();
  const bool closed = platform::close_file(report_fd);
  platform::close_folder(out);
  if (!reported || !closed)
    console::error(report_path, console::fill(CANNOT_WRITE_REPORT, "I/O error"));
  print_summary(run, tallies);
  // A tally can carry a failure though no scan stopped the run, so both are asked.
  bool failed = stopped || !reported || !closed;
  for (const Tally& tally : tallies) failed = failed || tally.failed;
  return failed ? 1 : 0;
}
