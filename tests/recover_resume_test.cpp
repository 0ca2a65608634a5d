// An interrupted run, killed at any moment or stopped by Ctrl-C, resumes from its checkpoint
// when run again, and ends with the same report, files and summary as a run never interrupted.
// What it leaves behind meanwhile is a report up to its last checkpoint.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/recover_support.h"

namespace {

using namespace test;
namespace fs = std::filesystem;

const std::vector<std::string> ARGS = {"--checkpoint=0", "-j", "2", "-o", "out", "disk.img"};

Bytes input() { return disk_like(21, 6 << 20, test_photos()); }

std::size_t lines_in(const std::string& path) {
  std::error_code missing;
  if (!fs::exists(path, missing)) return 0;
  const Bytes text = read_file(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct Reference {
  RunResult run;
  Files files;
};

const Reference& reference() {
  static const Reference made = [] {
    TempDir dir;
    write_file(dir / "disk.img", input());
    Reference reference;
    reference.run = run_recover(ARGS, dir.path());
    reference.files = tree(dir / "out");
    return reference;
  }();
  return made;
}

// Starts the run, waits for its journal to hold `lines` lines, then sends it `signal_number`.
RunResult interrupted_run(const TempDir& dir, std::size_t lines, int signal_number) {
  BackgroundRun run(KAVREL_RECOVER_BINARY, recover_words(ARGS), dir.path());
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (lines_in(dir / "out/.kavrel-recover/journal") < lines &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  ::kill(run.pid(), signal_number);
  return run.wait();
}

void expect_resumes_to_the_same_end(const TempDir& dir) {
  const RunResult resumed = run_recover(ARGS, dir.path());
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.err, "");
  EXPECT_EQ(resumed.out, reference().run.out);
  EXPECT_EQ(tree(dir / "out"), reference().files);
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

// Killed again while it resumes, it still ends the same.
TEST(RecoverResume, KilledTwiceResumesToTheSameEnd) {
  TempDir dir;
  write_file(dir / "disk.img", input());
  interrupted_run(dir, 5, SIGKILL);
  interrupted_run(dir, 25, SIGKILL);
  expect_resumes_to_the_same_end(dir);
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
  const RunResult stopped = interrupted_run(dir, 8, SIGINT);
  EXPECT_EQ(stopped.signal, SIGINT);
  EXPECT_EQ(stopped.err,
            "kavrel-recover: out: interrupted: run the same command again to resume\n");
  EXPECT_EQ(stopped.out, "");
  EXPECT_TRUE(fs::exists(dir / "out/.kavrel-recover/checkpoint"));
  expect_resumes_to_the_same_end(dir);
}

// Ctrl-C while the photos stored in pieces are rebuilt is answered at once, within a join, and
// the run resumed rebuilds them to the same end as a run never interrupted.
TEST(RecoverResume, CtrlCWhileRebuildingIsAnsweredAtOnceAndResumes) {
  const std::vector<std::string> args = {"-j", "2", "-o", "out", "pieces.img"};
  const Bytes pieces = first_pieces_input(2 << 20);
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
