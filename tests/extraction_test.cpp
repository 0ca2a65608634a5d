// Output files: the name search never touches what is already there, and a file left behind
// is always complete.
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "tests/e2e.h"
#include "tests/jpeg_builder.h"

namespace {

using namespace test;

// Whatever occupies the photo's first output name: none of it is opened, truncated or followed.
struct Occupant {
  std::string name;
  std::function<void(const TempDir&, const std::string& taken)> make;
};

void PrintTo(const Occupant& occupant, std::ostream* os) { *os << occupant.name; }

std::vector<Occupant> occupants() {
  return {
      {"regular_file", [](const TempDir&, const std::string& taken) { write_file(taken, "mine"); }},
      {"unreadable_file",
       [](const TempDir&, const std::string& taken) {
         write_file(taken, "mine");
         ::chmod(taken.c_str(), 0);
       }},
      {"directory", [](const TempDir&, const std::string& taken) { ::mkdir(taken.c_str(), 0755); }},
      {"dangling_link",
       [](const TempDir& dir, const std::string& taken) {
         ASSERT_EQ(::symlink((dir / "nowhere").c_str(), taken.c_str()), 0);
       }},
      {"link_to_file_elsewhere",
       [](const TempDir& dir, const std::string& taken) {
         ::mkdir((dir / "elsewhere").c_str(), 0755);
         write_file(dir / "elsewhere/target", "mine");
         ASSERT_EQ(::symlink((dir / "elsewhere/target").c_str(), taken.c_str()), 0);
       }},
  };
}

// A small tmpfs mounted on a new folder `name` of `dir`, unmounted when the object goes. Mounting
// needs root and a system that allows it; where it is refused, mounted() is false and why()
// tells the reason.
class SmallDisk {
 public:
  SmallDisk(const TempDir& dir, const std::string& name, const std::string& size)
      : path_(dir / name), size_(size) {
    ::mkdir(path_.c_str(), 0755);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size_).c_str()) ==
        0) {
      mounted_ = true;
    } else {
      why_ = std::strerror(errno);
    }
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::string why() const {
    return "cannot mount a tmpfs here (" + why_ + "); it needs root where mounting is allowed";
  }
  const std::string& path() const { return path_; }
  bool make_read_only() const {
    return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                   ("size=" + size_).c_str()) == 0;
  }

 private:
  std::string path_;
  std::string size_;
  bool mounted_ = false;
  std::string why_;
};

class TakenName : public testing::TestWithParam<Occupant> {};

// The counter rises past the taken name and stays raised for the thumbnail, whose own name
// with 0 was free.
TEST_P(TakenName, IsPassedOverAndLeftAlone) {
  TempDir dir;
  write_file(dir / PHOTO, photo_bytes());
  const std::string taken = dir / photo_output(PHOTO, 0);
  GetParam().make(dir, taken);
  struct stat before;
  ASSERT_EQ(::lstat(taken.c_str(), &before), 0);

  const RunResult run = run_kavrel({PHOTO}, dir.path());
  EXPECT_EQ(run.out, framed("\nProcessing file \"" + PHOTO + "\"...\n" + PHOTO_REPORT +
                            THUMB_REPORT + "-> done, 2 JPEG file(s) found\n"));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(read_file(dir / photo_output(PHOTO, 1)), photo_bytes());
  EXPECT_EQ(read_file(dir / thumb_output(PHOTO, 1)), thumb_bytes());
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::symlink_status(dir / thumb_output(PHOTO, 0))));

  struct stat after;
  ASSERT_EQ(::lstat(taken.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
  if (std::filesystem::exists(dir / "elsewhere/target")) {
    EXPECT_EQ(read_file(dir / "elsewhere/target"), "mine");
  }
}

INSTANTIATE_TEST_SUITE_P(Occupants, TakenName, testing::ValuesIn(occupants()),
                         [](const testing::TestParamInfo<Occupant>& param) {
                           return param.param.name;
                         });

// A name too long for the file system: each image is reported and skipped, the scan goes on.
TEST(OutputCreation, NameTooLongIsReportedAndScanGoesOn) {
  TempDir dir;
  const std::string input(240, 'n');
  write_file(dir / input, photo_bytes());
  const RunResult run = run_kavrel({input}, dir.path());
  EXPECT_EQ(run.out, framed("\nProcessing file \"" + input + "\"...\n" +
                            "error: couldn't create output file \"" + photo_output(input) + "\"\n" +
                            "error: couldn't create output file \"" + thumb_output(input) + "\"\n" +
                            "-> done, 0 JPEG file(s) found\n"));
  EXPECT_EQ(run.status, 0);
  expect_files(dir.path(), {{input, photo_bytes()}});
}

// A file system mounted read-only refuses every new file, to root too.
TEST(OutputCreation, ReadOnlyFileSystemIsReported) {
  TempDir dir;
  const SmallDisk disk(dir, "disk", "64k");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  write_file(disk.path() + "/" + PHOTO, photo_bytes());
  ASSERT_TRUE(disk.make_read_only());
  const RunResult run = run_kavrel({PHOTO}, disk.path());
  EXPECT_EQ(run.out, framed("\nProcessing file \"" + PHOTO + "\"...\n" +
                            "error: couldn't create output file \"" + photo_output(PHOTO) + "\"\n" +
                            "error: couldn't create output file \"" + thumb_output(PHOTO) + "\"\n" +
                            "-> done, 0 JPEG file(s) found\n"));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  expect_files(disk.path(), {{PHOTO, photo_bytes()}});
}

// A folder the process may not write to. Root may write anywhere, so as root the program runs
// as the unprivileged user "nobody" here. That user may not be able to reach the build folder,
// nor the test's folder by its full path (a clone or TMPDIR under /root, say), so it runs a
// copy of the binary put in the test's folder, which everyone may enter, by a path relative to
// that folder, where the child already stands before it drops its rights.
TEST(OutputCreation, UnwritableFolderIsReported) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::filesystem::copy_file(KAVREL_BINARY, dir / "kavrel");
  ::chmod((dir / "kavrel").c_str(), 0755);
  ::mkdir((dir / "ro").c_str(), 0755);
  write_file(dir / "ro/p.jpg", photo_bytes());
  ::chmod((dir / "ro/p.jpg").c_str(), 0644);
  ::chmod((dir / "ro").c_str(), 0555);
  const RunResult run = run_command("./kavrel", {"kavrel", "ro/p.jpg"}, dir.path(), [] {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(126);
    }
  });
  EXPECT_EQ(run.out,
            framed("\nProcessing file \"ro/p.jpg\"...\n" +
                   std::string("error: couldn't create output file \"") + photo_output("ro/p.jpg") +
                   "\"\n" + "error: couldn't create output file \"" + thumb_output("ro/p.jpg") +
                   "\"\n" + "-> done, 0 JPEG file(s) found\n"));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  expect_files(dir / "ro", {{"p.jpg", photo_bytes()}});
}

// The file system refuses bytes past 2 KiB (a full disk): the photo's file is reported and
// removed, the thumbnail after it, small enough, is still written exactly. The limit would
// kill the process with SIGXFSZ, midway through the photo's file, if it did not ignore that
// signal itself: the caller's setting of it does not matter.
// How the caller left SIGXFSZ.
struct CallersSigxfsz {
  std::string name;
  void (*handler)(int);
};

void PrintTo(const CallersSigxfsz& sigxfsz, std::ostream* os) { *os << sigxfsz.name; }

class OutputWrite : public testing::TestWithParam<CallersSigxfsz> {};

TEST_P(OutputWrite, FailedWriteLeavesNoFileAndScanGoesOn) {
  TempDir dir;
  write_file(dir / PHOTO, photo_bytes());
  void (*const handler)(int) = GetParam().handler;
  const RunResult run = run_kavrel({PHOTO}, dir.path(), [handler] {
    ::signal(SIGXFSZ, handler);
    const rlimit limit{2048, 2048};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(run.out, framed("\nProcessing file \"" + PHOTO + "\"...\n" + PHOTO_REPORT +
                            "error: couldn't write output file \"" + photo_output(PHOTO) + "\"\n" +
                            THUMB_REPORT + "-> done, 2 JPEG file(s) found\n"));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  expect_files(dir.path(), {{PHOTO, photo_bytes()}, {thumb_output(PHOTO), thumb_bytes()}});
}

INSTANTIATE_TEST_SUITE_P(Sigxfsz, OutputWrite,
                         testing::Values(CallersSigxfsz{"ignored_by_caller", SIG_IGN},
                                         CallersSigxfsz{"at_its_default", SIG_DFL}),
                         [](const testing::TestParamInfo<CallersSigxfsz>& param) {
                           return param.param.name;
                         });

// A real file system that fills up during a copy: a 64 KiB tmpfs holding the input, a 40000-byte
// image followed by the photo, leaves 20 KiB free. The large image's file is reported and
// removed; the photo and its thumbnail after it fit and are written exactly.
TEST(OutputDisk, FullDiskLeavesNoFileAndLaterImagesAreWritten) {
  TempDir dir;
  const SmallDisk disk(dir, "disk", "64k");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const std::size_t large_size = 40000;
  const Bytes large = jpeg::image(
      320, 240, jpeg::app(15, Bytes(large_size - jpeg::image(320, 240).size() - 4, 'a')));
  ASSERT_EQ(large.size(), large_size);
  const Bytes input = large + photo_bytes();
  write_file(disk.path() + "/in.bin", input);

  const RunResult run = run_kavrel({"in.bin"}, disk.path());
  EXPECT_EQ(run.out,
            framed("\nProcessing file \"in.bin\"...\n" +
                   report_line(1, false, 0, "320x240x24", large_size) +
                   "error: couldn't write output file \"" + output_name("in.bin", 0, "320x240x24") +
                   "\"\n" + report_line(2, false, large_size, "160x120x24", photo_bytes().size()) +
                   report_line(3, false, large_size + THUMB_OFFSET, "32x24x24", THUMB_SIZE) +
                   "-> done, 3 JPEG file(s) found\n"));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  expect_files(disk.path(),
               {{"in.bin", input},
                {output_name("in.bin", large_size, "160x120x24"), photo_bytes()},
                {output_name("in.bin", large_size + THUMB_OFFSET, "32x24x24"), thumb_bytes()}});
}

}  // namespace
