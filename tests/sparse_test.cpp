// Sparse inputs: an image that spans a hole is written with the hole kept, and bytes appended
// to an input while the scan passes over its last hole are still read.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "tests/e2e.h"
#include "tests/jpeg_builder.h"

namespace {

using namespace test;

constexpr std::uint64_t MIB = std::uint64_t{1} << 20;

bool write_at(int fd, std::uint64_t offset, const Bytes& bytes) {
  return ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
         static_cast<ssize_t>(bytes.size());
}

std::uint64_t stored_bytes(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_blocks) * 512 : 0;
}

// An image whose scan data runs over a 2 GiB hole: 8 KiB stored, the output as sparse.
TEST(SparseInput, AnImageOverAHoleIsWrittenWithTheHole) {
  TempDir dir;
  const std::string input = dir / "card.img";
  const Bytes head = jpeg::SOI + jpeg::frame(64, 40) + jpeg::sos() + "\x12";
  const Bytes tail = Bytes("\x34\xFF\xD9", 3);
  const std::uint64_t size = 4096 + 2048 * MIB + 4096;
  const int fd = ::open(input.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const bool made = ::ftruncate(fd, static_cast<off_t>(size)) == 0 && write_at(fd, 0, head) &&
                    write_at(fd, size - tail.size(), tail);
  ::close(fd);
  if (!made) GTEST_SKIP() << "the file system under " << dir.path() << " cannot hold the input";
  if (stored_bytes(input) > MIB)
    GTEST_SKIP() << "the file system under " << dir.path() << " keeps no sparse files";

  const RunResult run = run_kavrel({"card.img"}, dir.path());
  EXPECT_EQ(run.out,
            framed("\nProcessing file \"card.img\"...\n" +
                   report_line(1, true, 0, "64x40x24", size) + "-> done, 1 JPEG file(s) found\n"));
  EXPECT_EQ(run.err, "");
  const std::string output = dir / output_name("card.img", 0, "64x40x24");
  ASSERT_EQ(list_dir(dir.path()),
            (std::vector<std::string>{"card.img", output_name("card.img", 0, "64x40x24")}));
  EXPECT_LE(stored_bytes(output), stored_bytes(input) + 64 * 1024);

  // Its bytes: the data blocks as the input's, and a hole, which reads as zeros, between them.
  const int out = ::open(output.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(out, 0);
  struct stat info {};
  ASSERT_EQ(::fstat(out, &info), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), size);
  Bytes first(4096, '\0');
  Bytes last(4096, '\0');
  ASSERT_EQ(::pread(out, first.data(), first.size(), 0), 4096);
  ASSERT_EQ(::pread(out, last.data(), last.size(), static_cast<off_t>(size - 4096)), 4096);
  EXPECT_EQ(first, head + Bytes(4096 - head.size(), '\0'));
  EXPECT_EQ(last, Bytes(4096 - tail.size(), '\0') + tail);
  EXPECT_EQ(::lseek(out, 4096, SEEK_DATA), static_cast<off_t>(size - 4096));
  ::close(out);
}

// The scan passes over the hole that ends the input; just as it asks where data resumes, a
// photo is appended. It is read, not passed over as part of the hole.
TEST(SparseInput, BytesAppendedAtTheLastHoleAreRead) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's runtime must be the first library loaded";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizer's runtime must be the first library loaded";
#endif
#endif
  TempDir dir;
  const std::string input = dir / "growing.img";
  const int fd = ::open(input.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const bool made =
      write_at(fd, 0, Bytes(MIB, 'a')) && ::ftruncate(fd, static_cast<off_t>(8 * MIB)) == 0;
  ::close(fd);
  ASSERT_TRUE(made);
  if (stored_bytes(input) > 2 * MIB)
    GTEST_SKIP() << "the file system under " << dir.path() << " keeps no sparse files";
  write_file(dir / "photo.jpg", photo_bytes());

  const std::string appended = dir / "photo.jpg";
  const RunResult run = run_kavrel({"growing.img"}, dir.path(), [&] {
    ::setenv("LD_PRELOAD", KAVREL_APPEND_SHIM, 1);
    ::setenv("KAVREL_APPEND_TO", input.c_str(), 1);
    ::setenv("KAVREL_APPEND_FROM", appended.c_str(), 1);
  });
  const std::size_t at = 8 * MIB;
  EXPECT_EQ(run.out, framed("\nProcessing file \"growing.img\"...\n" +
                            report_line(1, false, at, "160x120x24", photo_bytes().size()) +
                            report_line(2, false, at + THUMB_OFFSET, "32x24x24", THUMB_SIZE) +
                            "-> done, 2 JPEG file(s) found\n"));
  EXPECT_EQ(read_file(dir / output_name("growing.img", at, "160x120x24")), photo_bytes());
}

}  // namespace
