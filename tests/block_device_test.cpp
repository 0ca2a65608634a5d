// A raw block device is scanned like a file: here a loop device over a disk image, attached
// read-only with losetup. That needs root (CI runs as root); elsewhere the test is skipped.
// The tool names its outputs after the path it is given, so the device is scanned through a
// symbolic link in the test's folder, as a user would, and the outputs land there, not in /dev.
#include <unistd.h>

#include "tests/e2e.h"

namespace {

using namespace test;

constexpr std::size_t IMAGE_SIZE = 1 << 20;
constexpr std::size_t PHOTO_OFFSET = 0x2000;  // a sector boundary, as a file system places it

// A loop device attached to a file, detached when the object goes.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& file) {
    std::string output;
    if (run_shell("losetup --find --show --read-only '" + file + "'", output)) {
      device_ = output.substr(0, output.find('\n'));
    } else {
      error_ = output;
    }
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  ~LoopDevice() {
    std::string ignored;
    if (!device_.empty()) run_shell("losetup --detach '" + device_ + "'", ignored);
  }

  const std::string& device() const { return device_; }
  const std::string& error() const { return error_; }

 private:
  std::string device_;
  std::string error_;
};

TEST(BlockDevice, IsScannedLikeAFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
  TempDir dir;
  Bytes image(IMAGE_SIZE, '\0');
  image.replace(PHOTO_OFFSET, photo_bytes().size(), photo_bytes());
  write_file(dir / "disk.img", image);

  const LoopDevice loop(dir / "disk.img");
  if (loop.device().empty())
    GTEST_SKIP() << "losetup could not attach a loop device: " << loop.error();
  ASSERT_EQ(::symlink(loop.device().c_str(), (dir / "card").c_str()), 0);

  const RunResult run = run_kavrel({"card"}, dir.path());
  EXPECT_EQ(run.out, framed("\nProcessing file \"card\"...\n"
                            "001: embedded JPEG @ 0x00002000 ->     160x120x24;      3kb\n"
                            "002: embedded JPEG @ 0x000020CA ->       32x24x24;      0kb\n"
                            "-> done, 2 JPEG file(s) found\n"));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  // The link reads as the device, which reads as the image it is attached to.
  expect_files(dir.path(), {{"card", image},
                            {"card_00002000_160x120x24_0.jpg", photo_bytes()},
                            {"card_000020CA_32x24x24_0.jpg", thumb_bytes()},
                            {"disk.img", image}});
}

}  // namespace
