// An input past 4 GiB: offsets are 64-bit throughout, and reported and named by their low 32
// bits. The input is a sparse file, so it costs no disk space, and the scan passes over its
// zeros at the speed of memchr.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "tests/e2e.h"

namespace {

using namespace test;

constexpr std::uint64_t GIB = std::uint64_t{1} << 30;
constexpr std::uint64_t NEAR_OFFSET = 0x1000;
constexpr std::uint64_t FAR_OFFSET = 4 * GIB + 0x2000;
constexpr std::uint64_t INPUT_SIZE = 5 * GIB;

bool write_at(int fd, std::uint64_t offset, const Bytes& bytes) {
  return ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
         static_cast<ssize_t>(bytes.size());
}

TEST(LargeInput, FindsImagesBeforeAndPastFourGiB) {
  TempDir dir;
  const std::string input = "disk.img";
  const int fd = ::open((dir / input).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const bool made = ::ftruncate(fd, static_cast<off_t>(INPUT_SIZE)) == 0 &&
                    write_at(fd, NEAR_OFFSET, photo_bytes()) &&
                    write_at(fd, FAR_OFFSET, photo_bytes());
  struct stat info {};
  const bool sparse =
      ::fstat(fd, &info) == 0 && static_cast<std::uint64_t>(info.st_blocks) * 512 < GIB;
  ::close(fd);
  if (!made) GTEST_SKIP() << "the file system under " << dir.path() << " cannot hold a 5 GiB file";
  if (!sparse) GTEST_SKIP() << "the file system under " << dir.path() << " keeps no sparse files";

  const RunResult run = run_kavrel({input}, dir.path());
  EXPECT_EQ(run.out, framed("\nProcessing file \"disk.img\"...\n"
                            "001: embedded JPEG @ 0x00001000 ->     160x120x24;      3kb\n"
                            "002: embedded JPEG @ 0x000010CA ->       32x24x24;      0kb\n"
                            "003: embedded JPEG @ 0x00002000 ->     160x120x24;      3kb\n"
                            "004: embedded JPEG @ 0x000020CA ->       32x24x24;      0kb\n"
                            "-> done, 4 JPEG file(s) found\n"));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);

  // The input itself is not read back: 5 GiB of it.
  const std::vector<std::string> outputs = {
      "disk.img_00001000_160x120x24_0.jpg", "disk.img_000010CA_32x24x24_0.jpg",
      "disk.img_00002000_160x120x24_0.jpg", "disk.img_000020CA_32x24x24_0.jpg"};
  std::vector<std::string> names = outputs;
  names.insert(names.begin(), input);
  ASSERT_EQ(list_dir(dir.path()), names);
  EXPECT_EQ(read_file(dir / outputs[0]), photo_bytes());
  EXPECT_EQ(read_file(dir / outputs[1]), thumb_bytes());
  EXPECT_EQ(read_file(dir / outputs[2]), photo_bytes());
  EXPECT_EQ(read_file(dir / outputs[3]), thumb_bytes());
}

}  // namespace
