// A raw block device is scanned like a file: here a loop device over a disk image, attached
// read-only with losetup. That needs root (CI runs as root); elsewhere the test is skipped.
// The outputs land beside the device node, in /dev, and are removed afterwards.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "tests/e2e.h"

namespace {

using namespace test;

constexpr std::size_t IMAGE_SIZE = 1 << 20;
constexpr std::size_t PHOTO_OFFSET = 0x2000;  // a sector boundary, as a file system places it

// The output of `command`, and whether it exited with 0.
bool run_command(const std::string& command, std::string& output) {
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return false;
  char chunk[256];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  return ::pclose(pipe) == 0;
}

// A loop device attached to a file, detached when the object goes, with the files written
// beside it removed.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& file) {
    std::string output;
    if (run_command("losetup --find --show --read-only '" + file + "'", output)) {
      device_ = output.substr(0, output.find('\n'));
    } else {
      error_ = output;
    }
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  ~LoopDevice() {
    for (const std::string& name : outputs_) std::remove(name.c_str());
    std::string ignored;
    if (!device_.empty()) run_command("losetup --detach '" + device_ + "'", ignored);
  }

  const std::string& device() const { return device_; }
  const std::string& error() const { return error_; }
  // Names a file the scan writes beside the device, removed with it. Returns "" when something
  // already stands under that name: it is not ours, and is left alone.
  std::string output(const std::string& suffix) {
    const std::string name = device_ + suffix;
    std::error_code ignored;
    if (std::filesystem::exists(std::filesystem::symlink_status(name, ignored))) return "";
    outputs_.push_back(name);
    return name;
  }

 private:
  std::string device_;
  std::string error_;
  std::vector<std::string> outputs_;
};

TEST(BlockDevice, IsScannedLikeAFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
  if (::access("/dev", W_OK) != 0)
    GTEST_SKIP() << "/dev, where the outputs would land, is not writable here";
  TempDir dir;
  Bytes image(IMAGE_SIZE, '\0');
  image.replace(PHOTO_OFFSET, photo_bytes().size(), photo_bytes());
  write_file(dir / "disk.img", image);

  LoopDevice loop(dir / "disk.img");
  if (loop.device().empty())
    GTEST_SKIP() << "losetup could not attach a loop device: " << loop.error();
  const std::string photo_output = loop.output("_00002000_160x120x24_0.jpg");
  const std::string thumb_output = loop.output("_000020CA_32x24x24_0.jpg");
  ASSERT_NE(photo_output, "") << "an output name is taken in /dev";
  ASSERT_NE(thumb_output, "") << "an output name is taken in /dev";

  const RunResult run = run_kavrel({loop.device()}, dir.path());
  EXPECT_EQ(run.out, framed("\nProcessing file \"" + loop.device() + "\"...\n" +
                            "001: embedded JPEG @ 0x00002000 ->     160x120x24;      3kb\n"
                            "002: embedded JPEG @ 0x000020CA ->       32x24x24;      0kb\n"
                            "-> done, 2 JPEG file(s) found\n"));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(read_file(photo_output), photo_bytes());
  EXPECT_EQ(read_file(thumb_output), thumb_bytes());
}

}  // namespace
