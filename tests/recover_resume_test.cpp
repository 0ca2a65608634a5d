// An interrupted run, killed at any moment or stopped by Ctrl-C, resumes from its checkpoint
// when run again, and ends with the same report, files and summary as a run never interrupted.
// What it leaves behind meanwhile is a report up to its last checkpoint.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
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
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(1));
  EXPECT_EQ(stopped.signal, SIGINT);
  EXPECT_EQ(stopped.err,
            "kavrel-recover: out: interrupted: run the same command again to resume\n");
  const RunResult resumed = run_recover(args, dir.path());
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.out, uninterrupted.out);
  EXPECT_EQ(tree(dir / "out"), tree(whole / "out"));
}

}  // namespace
