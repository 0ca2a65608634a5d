// kavrel-recover never writes the evidence: an output folder on an input (the device itself, a
// partition of it, or a file system mounted out of an image file) is refused before anything
// is made there. A device that only root may read says so and how to read it. These need root
// to attach and mount a loop device (CI runs as root); elsewhere they are skipped.
#include <grp.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/recover_support.h"

namespace {

using namespace test;
namespace fs = std::filesystem;

// An ext4 file system made in an image file, attached to a loop device and mounted in the
// test's folder; undone when the object goes. `why` says what failed when nothing is mounted.
class MountedImage {
 public:
  explicit MountedImage(const TempDir& dir) : image_(dir / "evidence.img"), mount_(dir / "mnt") {
    write_file(image_, Bytes(16 << 20, '\0'));
    fs::create_directory(mount_);
    std::string output;
    if (!run_shell("mkfs.ext4 -q -F '" + image_ + "'", output) ||
        !run_shell("losetup --find --show '" + image_ + "'", output = "")) {
      why_ = output;
      return;
    }
    device_ = output.substr(0, output.find('\n'));
    if (::mount(device_.c_str(), mount_.c_str(), "ext4", 0, nullptr) != 0) {
      why_ = "mount: " + std::string(std::strerror(errno));
      return;
    }
    mounted_ = true;
  }
  MountedImage(const MountedImage&) = delete;
  MountedImage& operator=(const MountedImage&) = delete;
  ~MountedImage() {
    std::string ignored;
    if (mounted_) ::umount(mount_.c_str());
    if (!device_.empty()) run_shell("losetup --detach '" + device_ + "'", ignored);
  }

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& image() const { return image_; }
  const std::string& device() const { return device_; }

 private:
  std::string image_;
  std::string mount_;
  std::string device_;
  std::string why_;
  bool mounted_ = false;
};

TEST(RecoverEvidence, OutputFolderOnAnInputIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "attaching and mounting a loop device needs root";
  TempDir dir;
  const MountedImage mounted(dir);
  if (!mounted.mounted()) GTEST_SKIP() << "no ext4 image could be mounted here: " << mounted.why();
  std::string listing;
  ASSERT_TRUE(run_shell("ls -A '" + (dir / "mnt") + "'", listing));
  // Through the image file the file system is read from, and through the device itself; the
  // folder named lies deeper than any that exists yet.
  for (const std::string& input : {std::string("evidence.img"), mounted.device()}) {
    const RunResult run = run_recover({"--no-rebuild", "-o", "mnt/photos/card", input}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "kavrel-recover: mnt/photos/card: lies on the input " + input +
                           ", which writing there would change: give a folder on another disk\n");
    EXPECT_EQ(run.out, "");
    std::string now;
    ASSERT_TRUE(run_shell("ls -A '" + (dir / "mnt") + "'", now));
    EXPECT_EQ(now, listing) << "something was made on the evidence";
  }
  // A folder beside the image, on another file system, is fine.
  const RunResult beside = run_recover({"--no-rebuild", "-o", "out", mounted.device()}, dir.path());
  EXPECT_EQ(beside.status, 0) << beside.err;
}

TEST(RecoverEvidence, DeviceOnlyRootMayReadSaysSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  Bytes card = photo_bytes();
  card.resize((card.size() / 4096 + 1) * 4096, '\0');
  write_file(dir / "card.img", card);
  std::string output;
  if (!run_shell("losetup --find --show --read-only '" + (dir / "card.img") + "'", output))
    GTEST_SKIP() << "losetup could not attach a loop device: " << output;
  const std::string device = output.substr(0, output.find('\n'));
  ::chmod(device.c_str(), 0600);
  const RunResult run =
      run_command(KAVREL_RECOVER_BINARY, recover_words({"-o", "out", device}), dir.path(), [] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
          ::_exit(126);
      });
  run_shell("losetup --detach '" + device + "'", output);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "kavrel-recover: " + device +
                         ": cannot open: Permission denied: a device is read as root: run "
                         "kavrel-recover with sudo, or as root\n"
                         "kavrel-recover: out: nothing done: no input can be read\n");
  // Nothing is made that the same command with sudo would find in its way.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace

namespace {

std::size_t journal_lines(const std::string& path) {
  std::error_code missing;
  if (!fs::exists(path, missing)) return 0;
  const Bytes text = read_file(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// An input cut short while it is scanned: the run says so and fails, rather than end as if the
// input had ended there.
TEST(RecoverEvidence, InputThatShrinksWhileReadFails) {
  TempDir dir;
  write_file(dir / "disk.img", disk_like(13, 96 << 20, test_photos()));
  const std::vector<std::string> args{"--no-rebuild", "--checkpoint=0", "-j", "1", "-o",
                                      "out",          "disk.img"};
  BackgroundRun run(KAVREL_RECOVER_BINARY, recover_words(args), dir.path());
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (journal_lines(dir / "out/.kavrel-recover/journal") < 2 &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  fs::resize_file(dir / "disk.img", 4 << 20);
  const RunResult ended = run.wait();
  EXPECT_EQ(ended.status, 1) << ended.out;
  const bool told = ended.err.find("kavrel-recover: disk.img: shrank to 4194304 bytes") == 0 ||
                    ended.err.find("kavrel-recover: disk.img: read failed at offset") == 0;
  EXPECT_TRUE(told) << ended.err;
}

}  // namespace
