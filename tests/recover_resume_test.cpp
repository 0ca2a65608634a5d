// An interrupted run, killed at any moment or stopped by Ctrl-C, resumes from its checkpoint
// when run again, and ends with the same report, files and summary as a run never interrupted.
// What it leaves behind meanwhile is a report up to its last checkpoint.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "tests/recover_support.h"

namespace {

using namespace test;
namespace fs = std::filesystem;

using Args = std::vector<std::string>;
// Most cases leave rebuilding out, as it comes after the scan they interrupt; two keep it, so
// that a resumed run is seen to know every photo found whole before it was stopped, which
// rebuilding needs.
const Args ARGS = {"--no-rebuild", "--checkpoint=0", "-j", "2", "-o", "out", "disk.img"};
const Args REBUILDING = {"--checkpoint=0", "-j", "2", "-o", "out", "disk.img"};

Bytes input() { return disk_like(21, 6 << 20, test_photos()); }

// The entries of the journal at `path`: its lines after the one that names its format.
std::size_t lines_in(const std::string& path) {
  std::error_code missing;
  if (!fs::exists(path, missing)) return 0;
  const Bytes text = read_file(path);
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return lines > 0 ? lines - 1 : 0;
}

// The journal's searches from first pieces: its lines "piece ...", without their links.
std::vector<std::string> searches_in(const std::string& path) {
  std::error_code missing;
  if (!fs::exists(path, missing)) return {};
  const Bytes text = read_file(path);
  std::vector<std::string> searches;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    if (line.rfind("piece ", 0) == 0) searches.push_back(line.substr(0, line.rfind(' ')));
    at = end + 1;
  }
  return searches;
}

struct Reference {
  RunResult run;
  Files files;
};

// What a run with `args` never interrupted gives.
const Reference& reference(const Args& args = ARGS) {
  static std::map<Args, Reference> made;
  const auto known = made.find(args);
  if (known != made.end()) return known->second;
  TempDir dir;
  write_file(dir / "disk.img", input());
  Reference& reference = made[args];
  reference.run = run_recover(args, dir.path());
  reference.files = tree(dir / "out");
  return reference;
}

// Starts the run, waits for its journal to hold `lines` lines, then sends it `signal_number`.
RunResult interrupted_run(const TempDir& dir, std::size_t lines, int signal_number,
                          const Args& args = ARGS) {
  BackgroundRun run(KAVREL_RECOVER_BINARY, recover_words(args), dir.path());
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (lines_in(dir / "out/.kavrel-recover/journal") < lines &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  ::kill(run.pid(), signal_number);
  return run.wait();
}

void expect_resumes_to_the_same_end(const TempDir& dir, const Args& args = ARGS) {
  const RunResult resumed = run_recover(args, dir.path());
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.err, "");
  EXPECT_EQ(resumed.out, reference(args).run.out);
  EXPECT_EQ(tree(dir / "out"), reference(args).files);
}

class RecoverKilled : public testing::TestWithParam<std::size_t> {};

TEST_P(RecoverKilled, ResumesToTheSameEnd) {
  ASSERT_EQ(reference().run.status, 0) << reference().run.err;
  TempDir dir;
  write_file(dir / "disk.img", input());
  const RunResult killed = interrupted_run(dir, GetParam(), SIGKILL);
  EXPECT_EQ(killed.signal, SIGKILL) << "the run ended before it could be killed";
  // What a crash leaves is the report as far as it had been written: the same bytes as the
  // finished one's, cut short.
  const Bytes report =
      fs::exists(dir / "out/report.xml") ? read_file(dir / "out/report.xml") : Bytes();
  const Bytes& finished = reference().files.at("report.xml");
  EXPECT_LT(report.size(), finished.size());
  if (GetParam() > 0) {
    EXPECT_NE(report.find("<fileobject>"), std::string::npos);
  }
  EXPECT_EQ(report, finished.substr(0, report.size()));
  expect_resumes_to_the_same_end(dir);
}

INSTANTIATE_TEST_SUITE_P(AfterLines, RecoverKilled, testing::Values(0, 1, 3, 10, 30, 60),
                         [](const auto& param) {
                           return "After" + std::to_string(param.param) + "Lines";
                         });

// A power cut can leave the journal's last line torn, past its checkpoint: the line is dropped,
// and the run resumes to the same end.
TEST(RecoverResume, AJournalLineTornPastTheCheckpointIsDropped) {
  TempDir dir;
  write_file(dir / "disk.img", input());
  interrupted_run(dir, 10, SIGKILL);
  const std::string journal = dir / "out/.kavrel-recover/journal";
  const Bytes text = read_file(journal);
  // Half of its last line again, with no end.
  const std::size_t last = text.rfind('\n', text.size() - 2) + 1;
  write_file(journal, text + text.substr(last, (text.size() - last) / 2));
  expect_resumes_to_the_same_end(dir);
}

// The journal and checkpoint of another run, even one of the same command over the same input,
// do not tell what this folder holds: they are refused, and nothing is changed.
TEST(RecoverResume, TheStateOfAnotherRunIsRefused) {
  TempDir dir;
  TempDir other;
  for (const TempDir* run : {&dir, &other}) {
    write_file(*run / "disk.img", input());
    interrupted_run(*run, 10, SIGKILL);
  }
  fs::rename(other / "out", dir / "other");
  struct Taken {
    std::vector<std::string> files;
    std::string message;
  };
  const std::string other_run =
      "kavrel-recover: out/.kavrel-recover/journal: line 2: its checksum does not follow from "
      "the lines before (edited, moved, or of another run): not as kavrel-recover writes it: "
      "start in a new folder\n";
  for (const Taken& taken :
       {Taken{{"journal", "checkpoint"}, other_run},
        Taken{{"checkpoint"},
              "kavrel-recover: out/.kavrel-recover/checkpoint: of another journal than the one "
              "beside it: not as kavrel-recover writes it: start in a new folder\n"}}) {
    SCOPED_TRACE(taken.files.size());
    TempDir copy;
    // The same input, with its time of change.
    fs::create_hard_link(dir / "disk.img", copy / "disk.img");
    for (const char* folder : {"out", "other"})
      fs::copy(dir / folder, copy / folder, fs::copy_options::recursive);
    for (const std::string& file : taken.files)
      fs::copy_file(copy / ("other/.kavrel-recover/" + file),
                    copy / ("out/.kavrel-recover/" + file), fs::copy_options::overwrite_existing);
    const Files before = tree(copy / "out", true);
    const RunResult resumed = run_recover(ARGS, copy.path());
    EXPECT_EQ(resumed.status, 1);
    EXPECT_EQ(resumed.err, taken.message);
    EXPECT_EQ(resumed.out, "");
    EXPECT_EQ(tree(copy / "out", true), before);
  }
}

// Killed again while it resumes, it still ends the same.
TEST(RecoverResume, KilledTwiceResumesToTheSameEnd) {
  TempDir dir;
  write_file(dir / "disk.img", input());
  interrupted_run(dir, 5, SIGKILL, REBUILDING);
  interrupted_run(dir, 25, SIGKILL, REBUILDING);
  expect_resumes_to_the_same_end(dir, REBUILDING);
}

// One process at a time runs in a folder; a second one leaves it alone.
TEST(RecoverResume, ASecondRunInTheSameFolderIsRefused) {
  TempDir dir;
  write_file(dir / "disk.img", input());
  BackgroundRun first(KAVREL_RECOVER_BINARY, recover_words(ARGS), dir.path());
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (lines_in(dir / "out/.kavrel-recover/journal") < 3 &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  const RunResult second = run_recover(ARGS, dir.path());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "kavrel-recover: out: another kavrel-recover is running in it\n");
  EXPECT_EQ(second.out, "");
  const RunResult finished = first.wait();
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(tree(dir / "out"), reference().files);
}

TEST(RecoverResume, CtrlCSavesACheckpointAndEndsByTheSignal) {
  TempDir dir;
  write_file(dir / "disk.img", input());
  const RunResult stopped = interrupted_run(dir, 8, SIGINT, REBUILDING);
  EXPECT_EQ(stopped.signal, SIGINT);
  EXPECT_EQ(stopped.err,
            "kavrel-recover: out: interrupted: run the same command again to resume\n");
  EXPECT_EQ(stopped.out, "");
  EXPECT_TRUE(fs::exists(dir / "out/.kavrel-recover/checkpoint"));
  expect_resumes_to_the_same_end(dir, REBUILDING);
}

// Ctrl-C while the photos stored in pieces are rebuilt is answered at once, within a join, and
// the run resumed rebuilds them to the same end as a run never interrupted.
TEST(RecoverResume, CtrlCWhileRebuildingIsAnsweredAtOnceAndResumes) {
  const std::vector<std::string> args = {"-j", "1", "-o", "out", "pieces.img"};
  const Bytes pieces = first_pieces_input(8 << 20);
  TempDir whole;
  write_file(whole / "pieces.img", pieces);
  const auto began = std::chrono::steady_clock::now();
  const RunResult uninterrupted = run_recover(args, whole.path());
  ASSERT_EQ(uninterrupted.status, 0) << uninterrupted.err;
  // The scan of so small an input takes no time: the rest is rebuilding.
  const auto rebuilding = std::chrono::steady_clock::now() - began;
  ASSERT_GT(rebuilding, std::chrono::milliseconds(1500))
      << "too fast to interrupt while rebuilding";

  TempDir dir;
  write_file(dir / "pieces.img", pieces);
  BackgroundRun run(KAVREL_RECOVER_BINARY, recover_words(args), dir.path());
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const auto signalled = std::chrono::steady_clock::now();
  ::kill(run.pid(), SIGINT);
  const RunResult stopped = run.wait();
  // Answered while rebuilding, not once it is done: fewer searches journaled than the run never
  // interrupted makes. How soon is bench/interrupt_bench.py's to measure; here only a bound a
  // loaded machine keeps, the checkpoint's outputs made durable first.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5));
  EXPECT_LT(searches_in(dir / "out/.kavrel-recover/journal").size(),
            searches_in(whole / "out/.kavrel-recover/journal").size());
  EXPECT_EQ(stopped.signal, SIGINT);
  EXPECT_EQ(stopped.err,
            "kavrel-recover: out: interrupted: run the same command again to resume\n");
  const RunResult resumed = run_recover(args, dir.path());
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.out, uninterrupted.out);
  EXPECT_EQ(tree(dir / "out"), tree(whole / "out"));
  // The first pieces given up before Ctrl-C are not searched again: each search is journaled
  // once over both runs, as in the run never interrupted.
  std::vector<std::string> searches = searches_in(dir / "out/.kavrel-recover/journal");
  std::vector<std::string> expected = searches_in(whole / "out/.kavrel-recover/journal");
  std::sort(searches.begin(), searches.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(searches, expected);
}

// Killed while rebuilding: after the search from the k-th first piece is journaled. Photos in
// two pieces among other files, as bench/make_cards.py lays them, some interleaved so that a
// second pass rebuilds them again; two threads, each first piece's search journaled as it ends,
// in the order they end.
const Args PIECES = {"--checkpoint=0", "-j", "2", "-o", "out", "disk.img"};

bool have_tool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The disk of photos in pieces; empty when the tools that make its photos are missing.
const Bytes& pieces_disk() {
  static const Bytes made = [] {
    for (const char* tool : {"jpegtran", "cjpeg"}) {
      if (!have_tool(tool)) return Bytes();
    }
    TempDir dir;
    const RunResult run =
        run_command("python3",
                    {"python3", std::string(KAVREL_SOURCE_DIR) + "/bench/make_cards.py", "pieces",
                     "disk.img", "truth.txt", "--seed", "1"},
                    dir.path());
    return run.status == 0 ? read_file(dir / "disk.img") : Bytes();
  }();
  return made;
}

class RecoverKilledWhileRebuilding : public testing::TestWithParam<std::size_t> {};

TEST_P(RecoverKilledWhileRebuilding, ResumesFromTheFirstPiecesNotDone) {
  if (pieces_disk().empty()) GTEST_SKIP() << "jpegtran and cjpeg make the photos in pieces";
  TempDir whole;
  write_file(whole / "disk.img", pieces_disk());
  const RunResult uninterrupted = run_recover(PIECES, whole.path());
  ASSERT_EQ(uninterrupted.status, 0) << uninterrupted.err;
  const std::vector<std::string> all = searches_in(whole / "out/.kavrel-recover/journal");
  ASSERT_GT(all.size(), GetParam()) << "too few first pieces to be killed among them";

  TempDir dir;
  write_file(dir / "disk.img", pieces_disk());
  {
    BackgroundRun run(KAVREL_RECOVER_BINARY, recover_words(PIECES), dir.path());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (searches_in(dir / "out/.kavrel-recover/journal").size() < GetParam() &&
           std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    ::kill(run.pid(), SIGKILL);
    EXPECT_EQ(run.wait().signal, SIGKILL) << "the run ended before it could be killed";
  }
  const RunResult resumed = run_recover(PIECES, dir.path());
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.err, "");
  EXPECT_EQ(resumed.out, uninterrupted.out);
  EXPECT_EQ(tree(dir / "out"), tree(whole / "out"));
  // Each search journaled once over both runs, the run resumed taking those the first had
  // done: the same searches with the same outcomes as a run never interrupted.
  std::vector<std::string> searches = searches_in(dir / "out/.kavrel-recover/journal");
  std::vector<std::string> expected = all;
  std::sort(searches.begin(), searches.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(searches, expected);
}

INSTANTIATE_TEST_SUITE_P(AfterSearches, RecoverKilledWhileRebuilding, testing::Values(1, 3, 6),
                         [](const auto& param) {
                           return "After" + std::to_string(param.param) + "Searches";
                         });

// A search from a first piece as the journal holds it is checked as every line is: one that
// could not have been written is refused, and nothing is changed.
struct BadSearch {
  const char* name;
  // Words of the line "piece INPUT PASS START REBUILT JOINS DATA FIRST GRID WIDTH HEIGHT PIECES"
  // and their new values, START in them standing for the first piece's offset.
  std::vector<std::pair<std::size_t, std::string>> words;
  std::string why;  // after "line N", START in it as in the words
};

void PrintTo(const BadSearch& bad, std::ostream* os) { *os << bad.name; }

std::string with_start(std::string text, const std::string& start) {
  const std::size_t at = text.find("START");
  return at == std::string::npos ? text : text.replace(at, 5, start);
}

class RecoverBadSearch : public testing::TestWithParam<BadSearch> {};

TEST_P(RecoverBadSearch, IsRefused) {
  if (pieces_disk().empty()) GTEST_SKIP() << "jpegtran and cjpeg make the photos in pieces";
  TempDir dir;
  write_file(dir / "disk.img", pieces_disk());
  ASSERT_EQ(run_recover(PIECES, dir.path()).status, 0);
  // The journal up to its first search, that search changed, its checkpoint covering it.
  const std::string state = dir / "out/.kavrel-recover/";
  const Bytes text = read_file(state + "journal");
  const std::size_t first = text.find("\npiece ") + 1;
  ASSERT_NE(first, 0u);
  const std::size_t end = text.find('\n', first);
  std::vector<std::string> words(1);
  for (const char c : text.substr(first, end - first)) {
    if (c == ' ') {
      words.emplace_back();
    } else {
      words.back() += c;
    }
  }
  ASSERT_EQ(words.size(), 13u);
  const std::string start = words[3];
  for (const auto& [word, value] : GetParam().words) words[word] = with_start(value, start);
  std::string line;
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;
  const std::string journal = text.substr(0, first) + line + "\n";
  write_file(state + "journal", journal);
  Bytes checkpoint = read_file(state + "checkpoint");
  const std::size_t size_at = checkpoint.find("\ncheckpoint ") + 12;
  checkpoint.replace(size_at, checkpoint.find(' ', size_at) - size_at,
                     std::to_string(journal.size()));
  write_file(state + "checkpoint", checkpoint);
  reseal_state(state);
  const auto number = static_cast<std::size_t>(std::count(
                          text.begin(), text.begin() + static_cast<std::ptrdiff_t>(first), '\n')) +
                      1;
  const Files before = tree(dir / "out", true);
  const RunResult resumed = run_recover(PIECES, dir.path());
  EXPECT_EQ(resumed.status, 1);
  EXPECT_EQ(resumed.out, "");
  EXPECT_EQ(resumed.err, "kavrel-recover: out/.kavrel-recover/journal: line " +
                             std::to_string(number) + with_start(GetParam().why, start) +
                             ": not as kavrel-recover writes it: start in a new folder\n");
  EXPECT_EQ(tree(dir / "out", true), before);
}

const BadSearch BAD_SEARCHES[] = {
    {"AFourthPass", {{2, "4"}}, ""},
    {"NoPass", {{2, "0"}}, ""},
    {"AFlagNeitherOneNorZero", {{4, "2"}}, ""},
    {"PiecesNotFromTheFirstPiece", {{11, "0:512,4096:512"}}, ""},
    {"GivenUpWithPieces", {{4, "0"}}, ""},
    {"RebuiltWithoutPieces", {{11, "-"}}, ""},
    {"APieceCutShort", {{11, "START:"}}, ""},
    {"AWordTooMany", {{11, "START:512 -"}}, ""},
    {"AFirstPiecePastTheEnd",
     {{3, "99999999"}, {4, "0"}, {11, "-"}},
     ": an image at offset 99999999, outside its range"},
    {"APiecePastTheEnd",
     {{11, "START:512,4644352:4096"}},
     ": an image at offset START, outside its range"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RecoverBadSearch, testing::ValuesIn(BAD_SEARCHES),
                         [](const auto& param) { return std::string(param.param.name); });

// A photo rebuilt as the journal says, its line well formed and its pieces within the input but
// not the photo's, is not taken: its pieces do not decode whole, and its first piece is searched
// again, to the end of a run never interrupted.
TEST(RecoverResume, APhotoTheJournalSaysWasRebuiltIsTakenOnlyWhereItDecodesWhole) {
  if (pieces_disk().empty()) GTEST_SKIP() << "jpegtran and cjpeg make the photos in pieces";
  TempDir whole;
  write_file(whole / "disk.img", pieces_disk());
  const RunResult uninterrupted = run_recover(PIECES, whole.path());
  ASSERT_EQ(uninterrupted.status, 0) << uninterrupted.err;
  TempDir dir;
  write_file(dir / "disk.img", pieces_disk());
  {
    BackgroundRun run(KAVREL_RECOVER_BINARY, recover_words(PIECES), dir.path());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (searches_in(dir / "out/.kavrel-recover/journal").size() < 2 &&
           std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    ::kill(run.pid(), SIGKILL);
    ASSERT_EQ(run.wait().signal, SIGKILL) << "the run ended before it could be killed";
  }
  // The journal as far as the checkpoint covers it, its first search's photo given a second
  // piece a sector later than its own.
  const std::string state = dir / "out/.kavrel-recover/";
  Bytes checkpoint = read_file(state + "checkpoint");
  const std::size_t size_at = checkpoint.find("\ncheckpoint ") + 12;
  const std::size_t size_end = checkpoint.find(' ', size_at);
  const Bytes text = read_file(state + "journal")
                         .substr(0, std::stoull(checkpoint.substr(size_at, size_end - size_at)));
  const std::size_t first = text.find("\npiece ") + 1;
  ASSERT_NE(first, 0u) << "no search within the checkpoint";
  std::string line = text.substr(first, text.find('\n', first) - first);
  const std::size_t comma = line.find(',');
  ASSERT_NE(comma, std::string::npos) << line;
  const std::size_t colon = line.find(':', comma);
  const std::uint64_t second = std::stoull(line.substr(comma + 1, colon - comma - 1));
  line.replace(comma + 1, colon - comma - 1, std::to_string(second + 512));
  const std::string changed = text.substr(0, first) + line + text.substr(text.find('\n', first));
  write_file(state + "journal", changed);
  checkpoint.replace(size_at, size_end - size_at, std::to_string(changed.size()));
  write_file(state + "checkpoint", checkpoint);
  reseal_state(state);
  const RunResult resumed = run_recover(PIECES, dir.path());
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.err, "");
  EXPECT_EQ(resumed.out, uninterrupted.out);
  EXPECT_EQ(tree(dir / "out"), tree(whole / "out"));
  // That first piece was searched again: its line is there twice, as changed and as found.
  const std::vector<std::string> searches = searches_in(state + "journal");
  EXPECT_EQ(searches.size(), searches_in(whole / "out/.kavrel-recover/journal").size() + 1);
}

}  // namespace
