// kavrel-recover never leaves its output folder through a link and never waits on a special
// file planted in it: its own files, the class folders and the outputs are opened by handle,
// never through a symbolic link, and a file another name links to is never written. The
// folder the user names with -o may itself be a link: the user meant it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/folders.h"
#include "tests/jpeg_builder.h"
#include "tests/recover_support.h"

namespace {

using namespace test;
namespace fs = std::filesystem;

const Bytes EVIDENCE = "the evidence: these bytes must never change\n";

TEST(RecoverLinks, OutputFolderNamedThroughALinkIsUsed) {
  TempDir dir;
  write_file(dir / "photo.jpg", photo_bytes());
  fs::create_directory(dir / "target");
  fs::create_directory_symlink("target", dir / "out");
  const RunResult run = run_recover({"--no-rebuild", "-o", "out", "photo.jpg"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(dir / "target/photo.jpg/whole/0000000000000000_160x120.jpg"), photo_bytes());
}

// A file of the run's own, in a finished run's folder, replaced by a link to a file outside
// it, or by a second name of such a file: running the same command again must refuse it and
// leave the file outside as it was.
struct Planted {
  const char* name;
  const char* path;  // in the output folder
  bool hard;         // a hard link in place of a symbolic one
};

void PrintTo(const Planted& planted, std::ostream* out) { *out << planted.name; }

class RecoverPlantedLink : public ::testing::TestWithParam<Planted> {};

TEST_P(RecoverPlantedLink, NeverWritesThroughIt) {
  const Planted& planted = GetParam();
  TempDir dir;
  write_file(dir / "photo.jpg", photo_bytes());
  write_file(dir / "evidence.img", EVIDENCE);
  const std::vector<std::string> args{"--no-rebuild", "-o", "out", "photo.jpg"};
  ASSERT_EQ(run_recover(args, dir.path()).status, 0);
  const std::string at = dir / ("out/" + std::string(planted.path));
  fs::remove(at);
  if (planted.hard) {
    fs::create_hard_link(dir / "evidence.img", at);
  } else {
    fs::create_symlink(dir / "evidence.img", at);
  }
  const RunResult again = run_recover(args, dir.path());
  EXPECT_EQ(again.status, 1) << again.out;
  EXPECT_NE(again.err, "");
  EXPECT_EQ(read_file(dir / "evidence.img"), EVIDENCE);
}

const Planted PLANTED[] = {
    {"ReportSymbolicLink", "report.xml", false},
    {"ReportHardLink", "report.xml", true},
    {"JournalSymbolicLink", ".kavrel-recover/journal", false},
    {"JournalHardLink", ".kavrel-recover/journal", true},
    {"RunSymbolicLink", ".kavrel-recover/run", false},
    {"CheckpointSymbolicLink", ".kavrel-recover/checkpoint", false},
    {"NewCheckpointSymbolicLink", ".kavrel-recover/checkpoint.new", false},
};

INSTANTIATE_TEST_SUITE_P(Planted, RecoverPlantedLink, ::testing::ValuesIn(PLANTED),
                         [](const auto& param) { return std::string(param.param.name); });

// A program that swaps a class folder for a link to a folder outside, and back, as fast as it
// can while the run writes: whatever it meets, nothing lands outside.
TEST(RecoverLinks, ClassFolderSwappedForALinkDuringTheRun) {
  TempDir dir;
  std::vector<Bytes> photos = test_photos();
  write_file(dir / "disk.img", disk_like(7, 4 << 20, photos));
  fs::create_directory(dir / "outside");
  fs::create_directory(dir / "out");
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const std::string whole = dir / "out/disk.img/whole";
    const std::string aside = dir / "out/disk.img/whole.aside";
    while (!done) {
      if (::rename(whole.c_str(), aside.c_str()) == 0) {
        ::symlink((dir / "outside").c_str(), whole.c_str());
        std::this_thread::yield();
        ::unlink(whole.c_str());
        ::rename(aside.c_str(), whole.c_str());
      }
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 3; ++round) {
    run_recover({"--no-rebuild", "-j", "2", "-o", "out", "disk.img"}, dir.path());
  }
  done = true;
  swapper.join();
  EXPECT_EQ(list_dir(dir / "outside"), std::vector<std::string>{});
}

// The calls under those promises, one by one: what stands in the folder in place of a file or
// a folder of the run's own is refused at once, without waiting and without writing anything.
TEST(RecoverLinks, OwnFilesAreOpenedOnlyWhenPlain) {
  TempDir dir;
  write_file(dir / "evidence.img", EVIDENCE);
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "evidence.img", dir / "link");
  fs::create_directory_symlink(dir / "folder", dir / "folder-link");
  fs::create_hard_link(dir / "evidence.img", dir / "second-name");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const platform::Folder here = platform::open_named_folder(dir.path());
  ASSERT_NE(here, platform::NO_FOLDER);
  for (const char* name : {"link", "fifo", "folder"}) {
    EXPECT_EQ(platform::open_in_folder(here, name), platform::NO_FILE) << name;
  }
  for (const char* name : {"link", "fifo", "second-name", "folder"}) {
    EXPECT_EQ(platform::open_for_writing(here, name, 0), platform::NO_FILE) << name;
  }
  EXPECT_EQ(platform::open_folder(here, "folder-link"), platform::NO_FOLDER);
  EXPECT_EQ(platform::make_folder(here, "folder-link"), platform::Made::FAILED);
  const platform::Folder followed = platform::open_named_folder(dir / "folder-link");
  EXPECT_NE(followed, platform::NO_FOLDER);
  platform::close_folder(followed);
  const platform::FileHandle plain = platform::open_in_folder(here, "evidence.img");
  EXPECT_NE(plain, platform::NO_FILE);
  platform::close_file(plain);
  platform::close_folder(here);
  EXPECT_EQ(read_file(dir / "evidence.img"), EVIDENCE);
}

}  // namespace

namespace {

// Two runs started together on one empty folder: the second finds the folder locked, or, once
// the first has ended, resumes its finished run; either way the report is whole and the first
// run's.
TEST(RecoverFolderLock, TwoRunsStartedTogether) {
  TempDir dir;
  write_file(dir / "disk.img", disk_like(9, 2 << 20, test_photos()));
  const std::vector<std::string> args{"--no-rebuild", "-j", "2", "-o", "out", "disk.img"};
  TempDir alone;
  write_file(alone / "disk.img", read_file(dir / "disk.img"));
  const RunResult reference = run_recover(args, alone.path());
  ASSERT_EQ(reference.status, 0);
  for (int round = 0; round < 5; ++round) {
    fs::remove_all(dir / "out");
    BackgroundRun first(KAVREL_RECOVER_BINARY, recover_words(args), dir.path());
    BackgroundRun second(KAVREL_RECOVER_BINARY, recover_words(args), dir.path());
    const RunResult one = first.wait();
    const RunResult two = second.wait();
    for (const RunResult* run : {&one, &two}) {
      if (run->status == 0) continue;
      EXPECT_EQ(run->status, 1);
      EXPECT_EQ(run->err, "kavrel-recover: out: another kavrel-recover is running in it\n");
    }
    EXPECT_TRUE(one.status == 0 || two.status == 0);
    EXPECT_EQ(tree(dir / "out"), tree(alone / "out"));
  }
}

}  // namespace

namespace {

// Thousands of images written between two checkpoints are made durable with few descriptors
// open at a time: the run does not run out of them.
TEST(RecoverFolderSync, ManyImagesWithFewDescriptors) {
  TempDir dir;
  Bytes input;
  for (int i = 0; i < 400; ++i)
    input += jpeg::image(8, 8, jpeg::app(1, "image " + std::to_string(i)));
  write_file(dir / "many.img", input);
  const RunResult run = run_command(
      KAVREL_RECOVER_BINARY,
      recover_words({"--no-rebuild", "--checkpoint=3600", "-j", "2", "-o", "out", "many.img"}),
      dir.path(), [] {
        const rlimit few{64, 64};
        ::setrlimit(RLIMIT_NOFILE, &few);
      });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::size_t written = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "out/many.img"))
    written += entry.is_regular_file() ? 1u : 0u;
  EXPECT_EQ(written, 400u);
}

}  // namespace
