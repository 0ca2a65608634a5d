// What happens to the outputs while the world moves under a long run: a signal that ends the
// process in the middle of a copy, and a folder on the input's path replaced by a link.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/e2e.h"
#include "tests/jpeg_builder.h"

namespace {

using namespace test;

// Waits up to `seconds` for something to exist under `path`.
bool appears(const std::string& path, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  struct stat info;
  while (::lstat(path.c_str(), &info) != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

struct Termination {
  std::string name;
  int signal_number;
};

void PrintTo(const Termination& termination, std::ostream* os) { *os << termination.name; }

class SignalDuringCopy : public testing::TestWithParam<Termination> {};

// A 512 MiB photo's copy is stopped in its middle; the signal then ends the process, which
// first removes the partial output: no file but the input is left, and the process ends as
// the signal would have ended it.
TEST_P(SignalDuringCopy, RemovesThePartialOutputAndEndsBySignal) {
  TempDir dir;
  const std::string input = dir / "big.bin";
  {
    std::FILE* file = std::fopen(input.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const Bytes head = jpeg::SOI + jpeg::frame(64, 40) + jpeg::sos();
    std::fwrite(head.data(), 1, head.size(), file);
    const Bytes data(1 << 20, '\x12');
    for (int i = 0; i < 512; ++i) std::fwrite(data.data(), 1, data.size(), file);
    std::fwrite(jpeg::EOI.data(), 1, jpeg::EOI.size(), file);
    ASSERT_EQ(std::fclose(file), 0);
  }
  struct stat input_info;
  ASSERT_EQ(::stat(input.c_str(), &input_info), 0);

  BackgroundRun run({"big.bin"}, dir.path());
  const std::string output = dir / output_name("big.bin", 0, "64x40x24");
  ASSERT_TRUE(appears(output, 60)) << "no output was created";
  ASSERT_EQ(::kill(run.pid(), SIGSTOP), 0);
  struct stat output_info;
  ASSERT_EQ(::stat(output.c_str(), &output_info), 0);
  EXPECT_LT(output_info.st_size, input_info.st_size) << "the copy ended before it was stopped";
  ::kill(run.pid(), GetParam().signal_number);
  ::kill(run.pid(), SIGCONT);

  const RunResult result = run.wait();
  EXPECT_EQ(result.signal, GetParam().signal_number);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"big.bin"});
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringCopy,
                         testing::Values(Termination{"sigint", SIGINT},
                                         Termination{"sigterm", SIGTERM},
                                         Termination{"sighup", SIGHUP}),
                         [](const testing::TestParamInfo<Termination>& termination) {
                           return termination.param.name;
                         });

// The input is a FIFO in the folder "in". Once the first photo's files are written there, the
// folder is renamed and a link to another folder takes its name; the second photo comes after.
// Its files go where the first ones went, the folder the input was opened in, and none into the
// folder the link leads to.
TEST(FolderSwappedDuringScan, OutputsStayInTheInputsFolder) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "in").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((dir / "in/card").c_str(), 0644), 0);

  BackgroundRun run({"in/card"}, dir.path());
  const int fifo = ::open((dir / "in/card").c_str(), O_WRONLY);
  ASSERT_GE(fifo, 0);
  const Bytes first = photo_bytes() + Bytes(1000, '\0');
  ASSERT_EQ(::write(fifo, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  ASSERT_TRUE(appears(dir / ("in/" + thumb_output("card")), 20));

  ASSERT_EQ(::rename((dir / "in").c_str(), (dir / "opened").c_str()), 0);
  ASSERT_EQ(::symlink("elsewhere", (dir / "in").c_str()), 0);
  const Bytes second = photo_bytes();
  ASSERT_EQ(::write(fifo, second.data(), second.size()), static_cast<ssize_t>(second.size()));
  ::close(fifo);
  const RunResult result = run.wait();

  const std::size_t at = first.size();
  EXPECT_EQ(result.out,
            framed("\nProcessing file \"in/card\"...\n" +
                   report_line(1, false, 0, "160x120x24", photo_bytes().size()) + THUMB_REPORT +
                   report_line(3, false, at, "160x120x24", photo_bytes().size()) +
                   report_line(4, false, at + THUMB_OFFSET, "32x24x24", THUMB_SIZE) +
                   "-> done, 4 JPEG file(s) found\n"));
  // The FIFO is not a regular file: its entry has no bytes to compare.
  std::vector<std::string> names = list_dir(dir / "opened");
  EXPECT_EQ(names, (std::vector<std::string>{"card", "card_00000000_160x120x24_0.jpg",
                                             "card_000000CA_32x24x24_0.jpg",
                                             output_name("card", at, "160x120x24"),
                                             output_name("card", at + THUMB_OFFSET, "32x24x24")}));
  EXPECT_EQ(read_file(dir / ("opened/" + output_name("card", at, "160x120x24"))), photo_bytes());
  EXPECT_EQ(list_dir(dir / "elsewhere"), std::vector<std::string>{});
}

}  // namespace
