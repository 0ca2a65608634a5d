// --merge: the folders of runs over the ranges of some inputs, merged, are the folder of one
// --no-rebuild run over them, every file of it, its report but for its command line, its
// messages and its summary; and a part whose saved state is not what kavrel-recover writes is
// refused, by a merge as by a run that would resume it, with nothing written.
#include <algorithm>
#include <filesystem>
#include <functional>

#include "tests/recover_support.h"

namespace {

using namespace test;
namespace fs = std::filesystem;

// The report's text without the line of its command line, and that line's text apart.
std::pair<std::string, std::string> without_command_line(const Bytes& report) {
  const std::size_t start = report.find("<command_line>");
  const std::size_t end = report.find("</command_line>");
  if (start == std::string::npos || end == std::string::npos) return {report, ""};
  const std::size_t line_start = report.rfind('\n', start) + 1;
  const std::size_t line_end = report.find('\n', end) + 1;
  return {report.substr(0, line_start) + report.substr(line_end),
          report.substr(start + 14, end - start - 14)};
}

// The runs over the ranges [cuts[i], cuts[i + 1]) of `input`, the last one open, each into
// parts/NAME_I; returns their --part words for the input at `place`.
std::vector<std::string> run_parts(const TempDir& dir, const std::string& input, int place,
                                   const std::vector<std::uint64_t>& cuts) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    const std::string folder = "parts/" + std::to_string(place) + "_" + std::to_string(i);
    const std::string end = i + 1 < cuts.size() ? std::to_string(cuts[i + 1]) : "";
    const RunResult run =
        run_recover({"--no-rebuild", "-j", "2", "--checkpoint=0",
                     "--range=" + std::to_string(cuts[i]) + ":" + end, "-o", folder, input},
                    dir.path());
    EXPECT_LE(run.status, 1) << run.err;
    parts.push_back("--part=" + std::to_string(place) + ":" + folder);
  }
  return parts;
}

// Cuts of an input of 3 MiB: at the image at `at` and just past its first byte, and elsewhere.
std::vector<std::uint64_t> cuts_at(std::uint64_t at) {
  std::vector<std::uint64_t> cuts = {0, 1 << 19, at, at + 1, (2 << 20) + 5};
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

TEST(RecoverMerge, TheRangesMergedAreOneRun) {
  TempDir dir(memory_folder());
  const std::vector<Bytes> photos = test_photos();
  write_file(dir / "disk.img", disk_like(7, 3 << 20, photos));
  // The same photos again, in another input: duplicates of the first one's files.
  write_file(dir / "other.img", disk_like(8, 1 << 20, photos));
  fs::create_directories(dir / "parts");
  const std::vector<std::string> inputs = {"disk.img", "other.img", "missing", "disk.img"};
  std::vector<std::string> single_args = {"--no-rebuild", "-j", "2", "-o", "single"};
  single_args.insert(single_args.end(), inputs.begin(), inputs.end());
  const RunResult single = run_recover(single_args, dir.path());
  ASSERT_EQ(single.status, 1) << single.err;
  const ReportContents report = read_report(dir / "single/report.xml");
  ASSERT_GT(report.rows.size(), 20u);
  const std::uint64_t at = report.rows[report.rows.size() / 4].offset;
  std::vector<std::string> merge_args = {"--merge", "-o", "merged", "--command-line=a b & <c>"};
  for (const std::vector<std::string>& parts :
       {run_parts(dir, "disk.img", 1, cuts_at(at)), run_parts(dir, "other.img", 2, {0, 1 << 19}),
        run_parts(dir, "missing", 3, {0}), run_parts(dir, "disk.img", 4, {0, 3 << 19})})
    merge_args.insert(merge_args.end(), parts.begin(), parts.end());
  merge_args.insert(merge_args.end(), inputs.begin(), inputs.end());
  const RunResult merged = run_recover(merge_args, dir.path());

  EXPECT_EQ(merged.status, single.status);
  EXPECT_EQ(merged.out, single.out);
  EXPECT_EQ(merged.err, single.err);
  Files files = tree(dir / "merged");
  Files expected = tree(dir / "single");
  const auto [merged_report, command_line] = without_command_line(files["report.xml"]);
  EXPECT_EQ(merged_report, without_command_line(expected["report.xml"]).first);
  EXPECT_EQ(command_line, "a b &amp; &lt;c&gt;");
  files.erase("report.xml");
  expected.erase("report.xml");
  EXPECT_EQ(files, expected);
}

// How a part's state is changed, and what a merge and a resumed run say of it.
struct Tampering {
  const char* name;
  const char* file;  // in the state folder
  // Changes the file's text.
  std::function<void(Bytes&)> change;
  std::string where;  // the file, and the line, as the message names them
  bool other_version;
  // Whether the state's checksums are made to match the change, so that what is checked is
  // the change itself and not the checksums.
  bool reseal = true;
};

// The line `line` (from 1) of `text`, split at its spaces.
std::vector<std::string> words_of_line(const Bytes& text, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t i = 1; i < line; ++i) start = text.find('\n', start) + 1;
  const std::string whole = text.substr(start, text.find('\n', start) - start);
  std::vector<std::string> words(1);
  for (char c : whole) {
    if (c == ' ') {
      words.emplace_back();
    } else {
      words.back() += c;
    }
  }
  return words;
}

void set_line(Bytes& text, std::size_t line, const std::vector<std::string>& words) {
  std::size_t start = 0;
  for (std::size_t i = 1; i < line; ++i) start = text.find('\n', start) + 1;
  std::string joined;
  for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
  text.replace(start, text.find('\n', start) - start, joined);
}

// Sets word `word` of the journal's first entry, an image's row.
std::function<void(Bytes&)> first_row_word(std::size_t word, std::string value) {
  return [word, value](Bytes& text) {
    std::vector<std::string> words = words_of_line(text, 2);
    ASSERT_EQ(words[0], "row");
    words[word] = value;
    set_line(text, 2, words);
  };
}

void PrintTo(const Tampering& tampering, std::ostream* os) { *os << tampering.name; }

class RecoverTamperedState : public testing::TestWithParam<Tampering> {};

TEST_P(RecoverTamperedState, IsRefusedByAMergeAndByAResume) {
  TempDir dir(memory_folder());
  write_file(dir / "disk.img", disk_like(9, 2 << 20, test_photos()));
  fs::create_directories(dir / "parts");
  std::vector<std::string> args = {"--merge", "-o", "merged"};
  for (const std::string& part : run_parts(dir, "disk.img", 1, {0, 1 << 20})) args.push_back(part);
  args.push_back("disk.img");
  // The last part, changed; its checkpoint still covers its whole journal.
  const std::string state = dir / "parts/1_1/.kavrel-recover/";
  Bytes text = read_file(state + GetParam().file);
  GetParam().change(text);
  write_file(state + GetParam().file, text);
  if (std::string(GetParam().file) == "journal" && GetParam().reseal) {
    Bytes checkpoint = read_file(state + "checkpoint");
    std::vector<std::string> words = words_of_line(checkpoint, 2);
    words[1] = std::to_string(text.size());
    set_line(checkpoint, 2, words);
    write_file(state + "checkpoint", checkpoint);
  }
  if (GetParam().reseal) reseal_state(state);
  const std::string where = "parts/1_1/.kavrel-recover/" + GetParam().where;

  const RunResult merge = run_recover(args, dir.path());
  EXPECT_EQ(merge.status, 1);
  EXPECT_EQ(merge.out, "");
  EXPECT_EQ(merge.err,
            "kavrel-recover: " + where + ": " +
                (GetParam().other_version
                     ? "saved by another version of kavrel-recover: run its range again with "
                       "this one\n"
                     : "not as kavrel-recover writes it: run its range again in a new folder\n"));
  EXPECT_FALSE(fs::exists(dir / "merged"));

  const Files before = tree(dir / "parts/1_1", true);
  const RunResult resume = run_recover({"--no-rebuild", "-j", "2", "--checkpoint=0",
                                        "--range=1048576:", "-o", "parts/1_1", "disk.img"},
                                       dir.path());
  EXPECT_EQ(resume.status, 1);
  EXPECT_EQ(resume.out, "");
  EXPECT_EQ(resume.err, "kavrel-recover: " + where + ": " +
                            (GetParam().other_version
                                 ? "saved by another version of kavrel-recover: start in a new "
                                   "folder\n"
                                 : "not as kavrel-recover writes it: start in a new folder\n"));
  EXPECT_EQ(tree(dir / "parts/1_1", true), before);
}

const Tampering TAMPERINGS[] = {
    {"AnotherJournalVersion", "journal",
     [](Bytes& text) { text.replace(0, text.find('\n'), "# kavrel-recover journal v1"); },
     "journal", true},
    {"AJournalWithoutSignature", "journal", [](Bytes& text) { text.erase(0, text.find('\n') + 1); },
     "journal", true},
    {"AnotherCheckpointVersion", "checkpoint",
     [](Bytes& text) { text.replace(0, text.find('\n'), "# kavrel-recover checkpoint v9"); },
     "checkpoint", true},
    {"ABadEscapeInAFileName", "journal", first_row_word(13, "disk.img/whole/%Z1.jpg"),
     "journal: line 2", false},
    {"AnEscapeCutShort", "journal", first_row_word(14, "=ends%4"), "journal: line 2", false},
    {"ABadHexDigitInADigest", "journal", first_row_word(12, std::string(63, 'a') + "g"),
     "journal: line 2", false},
    {"ADigestCutShort", "journal", first_row_word(12, std::string(62, 'a')), "journal: line 2",
     false},
    {"ANegativeLength", "journal", first_row_word(3, "-1"), "journal: line 2", false},
    {"ARowOutsideTheRange", "journal", first_row_word(2, "4096"),
     "journal: line 2: an image at offset 4096, outside its range", false},
    {"ARowOfNoInput", "journal", first_row_word(1, "1"), "journal: line 2", false},
    {"ACheckpointThatIsNoNumber", "checkpoint",
     [](Bytes& text) {
       std::vector<std::string> words = words_of_line(text, 2);
       words[1] = "12x";
       set_line(text, 2, words);
     },
     "checkpoint: line 2", false},
    // Changes that parse, caught by the checksums alone.
    {"AnEditedJournalLine", "journal",
     [](Bytes& text) {
       std::vector<std::string> words = words_of_line(text, 2);
       words[12][0] = words[12][0] == 'a' ? 'b' : 'a';  // a digest, as long as it was
       set_line(text, 2, words);
     },
     "journal: line 2: its checksum does not follow from the lines before (edited, moved, or of "
     "another run)",
     false, false},
    {"TwoJournalLinesSwapped", "journal",
     [](Bytes& text) {
       const std::size_t second = text.find('\n') + 1;
       const std::size_t third = text.find('\n', second) + 1;
       const std::size_t fourth = text.find('\n', third) + 1;
       text = text.substr(0, second) + text.substr(third, fourth - third) +
              text.substr(second, third - second) + text.substr(fourth);
     },
     "journal: line 2: its checksum does not follow from the lines before (edited, moved, or of "
     "another run)",
     false, false},
    {"AJournalCutShort", "journal", [](Bytes& text) { text.resize(text.size() - 10); },
     "journal: shorter than its checkpoint says", false, false},
    {"AnEditedCheckpoint", "checkpoint",
     [](Bytes& text) {
       std::vector<std::string> words = words_of_line(text, 2);
       words[2] = "0";  // the input done, not done
       set_line(text, 2, words);
     },
     "checkpoint: its checksum does not match its lines (edited or cut short)", false, false},
    {"ACheckpointCutShort", "checkpoint", [](Bytes& text) { text.resize(text.size() - 3); },
     "checkpoint: its checksum does not match its lines (edited or cut short)", false, false},
    {"AnEditedRunFile", "run", [](Bytes& text) { text.replace(text.find("input "), 7, "input 9"); },
     "run: its checksum does not match its lines (edited or cut short)", false, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, RecoverTamperedState, testing::ValuesIn(TAMPERINGS),
                         [](const auto& param) { return std::string(param.param.name); });

// What a merge refuses besides a state it cannot read: each case, with nothing written.
struct Refusal {
  const char* name;
  // The merge's arguments but the inputs and the output, with the folder of the parts.
  std::vector<std::string> args;
  std::string message;
};

void PrintTo(const Refusal& refusal, std::ostream* os) { *os << refusal.name; }

class RecoverMergeRefuses : public testing::TestWithParam<Refusal> {};

TEST_P(RecoverMergeRefuses, WritesNothing) {
  TempDir dir(memory_folder());
  write_file(dir / "disk.img", disk_like(10, 1 << 20, test_photos()));
  fs::create_directories(dir / "parts");
  run_parts(dir, "disk.img", 1, {0, 1 << 18, 1 << 19});
  ASSERT_EQ(
      run_recover({"--min-size=2K", "--no-rebuild", "-o", "parts/sized", "disk.img"}, dir.path())
          .status,
      0);
  ASSERT_EQ(run_recover({"-o", "parts/rebuilt", "disk.img"}, dir.path()).status, 0);
  fs::copy(dir / "parts/1_2", dir / "parts/unfinished", fs::copy_options::recursive);
  fs::remove(dir / "parts/unfinished/.kavrel-recover/checkpoint");
  std::vector<std::string> args = {"--merge", "-o", "merged"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  args.push_back("disk.img");
  const RunResult merge = run_recover(args, dir.path());
  EXPECT_EQ(merge.status, 1);
  EXPECT_EQ(merge.out, "");
  EXPECT_EQ(merge.err, "kavrel-recover: " + GetParam().message + "\n");
  EXPECT_FALSE(fs::exists(dir / "merged"));
}

const Refusal REFUSALS[] = {
    {"AGap",
     {"--part=1:parts/1_0", "--part=1:parts/1_2"},
     "parts/1_2: its range starts at 524288, not at 262144, where the part before it ends"},
    {"AMissingEnd",
     {"--part=1:parts/1_0", "--part=1:parts/1_1"},
     "disk.img: its parts end at 524288, before its end"},
    {"NoRangeGiven", {}, "disk.img: no part covers it"},
    {"AnUnfinishedRange",
     {"--part=1:parts/1_0", "--part=1:parts/1_1", "--part=1:parts/unfinished"},
     "parts/unfinished: holds a run that has not ended: run its command again to end it"},
    {"OtherFilters",
     {"--part=1:parts/sized"},
     "parts/sized: holds a run with other options than the merge's: give the same --min-size, "
     "--min-pixels and --no-nested to both, and --no-rebuild to the ranges"},
    {"ARangeThatRebuilds",
     {"--part=1:parts/rebuilt"},
     "parts/rebuilt: holds a run with other options than the merge's: give the same "
     "--min-size, --min-pixels and --no-nested to both, and --no-rebuild to the ranges"},
    {"NoRun", {"--part=1:parts"}, "parts: holds no run of kavrel-recover"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RecoverMergeRefuses, testing::ValuesIn(REFUSALS),
                         [](const auto& param) { return std::string(param.param.name); });

// The input the parts were run over has changed since.
TEST(RecoverMerge, AnInputOfAnotherSizeIsRefused) {
  TempDir dir(memory_folder());
  write_file(dir / "disk.img", disk_like(11, 1 << 20, test_photos()));
  fs::create_directories(dir / "parts");
  const std::vector<std::string> parts = run_parts(dir, "disk.img", 1, {0});
  write_file(dir / "disk.img", disk_like(11, (1 << 20) + 1, test_photos()));
  const RunResult merge =
      run_recover({"--merge", "-o", "merged", parts[0], "disk.img"}, dir.path());
  EXPECT_EQ(merge.status, 1);
  EXPECT_EQ(merge.err,
            "kavrel-recover: disk.img: a part saw it with another size (1048576) than the merge "
            "(1048577)\n");
  EXPECT_FALSE(fs::exists(dir / "merged"));
}

}  // namespace

namespace {

// An image changed in a range's folder after its run is not moved: its bytes are not those the
// journal vouches for, and the merge stops rather than report a digest its file does not have.
TEST(RecoverMerge, AnImageChangedInItsRangeIsNotMoved) {
  TempDir dir(memory_folder());
  write_file(dir / "photo.jpg", photo_bytes());
  fs::create_directories(dir / "parts");
  const std::vector<std::string> parts = run_parts(dir, "photo.jpg", 1, {0});
  const std::string image = dir / "parts/1_0/photo.jpg/whole/0000000000000000_160x120.jpg";
  Bytes changed = read_file(image);
  changed[changed.size() / 2] ^= 1;
  write_file(image, changed);
  const RunResult merge =
      run_recover({"--merge", "-o", "merged", parts[0], "photo.jpg"}, dir.path());
  EXPECT_EQ(merge.status, 1);
  EXPECT_EQ(merge.err,
            "kavrel-recover: photo.jpg/whole/0000000000000000_160x120.jpg: holds other bytes "
            "than its range's journal says: the range's folder was changed\n");
  EXPECT_FALSE(fs::exists(dir / "merged/photo.jpg/whole/0000000000000000_160x120.jpg"));
  EXPECT_EQ(read_file(image), changed);
}

}  // namespace
