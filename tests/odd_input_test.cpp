// Inputs that are not files holding still: a FIFO fed by another process, a device that never
// ends, a file that shrinks while it is scanned. None may hang the tool or leave a wrong file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <tuple>

#include "carving/extraction.h"
#include "carving/scanner.h"
#include "tests/e2e.h"
#include "tests/param_names.h"

namespace {

using namespace test;

// Seconds after which a run that should have ended is killed, so that a hang fails the test.
constexpr unsigned HANG_LIMIT = 20;

// Every entry of `dir` but `except`, with its bytes.
Files files_but(const std::string& dir, const std::string& except) {
  Files files;
  for (const std::string& name : list_dir(dir)) {
    if (name != except) files[name] = read_file(dir + "/" + name);
  }
  return files;
}

// Writes `bytes` to the FIFO at `path` from a process of its own, then closes it. The process
// dies of SIGPIPE when the reader goes first, and of SIGALRM when no reader ever comes.
pid_t feed_fifo(const std::string& path, const Bytes& bytes) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::alarm(HANG_LIMIT);
  const int fd = ::open(path.c_str(), O_WRONLY);
  for (std::size_t done = 0; fd >= 0 && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) ::_exit(1);
    done += static_cast<std::size_t>(n);
  }
  ::_exit(0);
}

struct FifoCase {
  std::string name;
  std::function<Bytes()> bytes;
};

std::vector<FifoCase> fifo_cases() {
  return {
      // Small enough for one buffer: the tool never needs to go back in the file.
      {"photo_alone", [] { return photo_bytes(); }},
      // The photo crosses buffers: copying it means going back, which a FIFO cannot do.
      {"photo_between_megabytes",
       [] { return Bytes(1 << 20, '\0') + photo_bytes() + Bytes(1 << 20, '\0'); }},
  };
}

void PrintTo(const FifoCase& fifo_case, std::ostream* os) { *os << fifo_case.name; }

class FifoInput : public testing::TestWithParam<FifoCase> {};

// A FIFO either scans exactly as a regular file with its bytes does, or ends in the read error
// after the same first report lines; every file it leaves is one the regular file gives too.
TEST_P(FifoInput, ScansCorrectlyOrReportsTheReadError) {
  const Bytes bytes = GetParam().bytes();
  TempDir regular;
  write_file(regular / "pipe", bytes);
  const RunResult expected = run_kavrel({"pipe"}, regular.path());
  const Files expected_files = files_but(regular.path(), "pipe");

  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const pid_t writer = feed_fifo(dir / "pipe", bytes);
  ASSERT_GT(writer, 0);
  const RunResult run = run_kavrel({"pipe"}, dir.path(), [] { ::alarm(HANG_LIMIT); });
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);

  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  const Files files = files_but(dir.path(), "pipe");
  if (run.out != expected.out || files != expected_files) {
    const std::string head = banner() + "\nProcessing file \"pipe\"...\n";
    ASSERT_EQ(run.out.compare(0, head.size(), head), 0) << run.out;
    const std::size_t error_at = run.out.find("error: couldn't read input file\n");
    ASSERT_NE(error_at, std::string::npos) << "neither the correct scan nor the read error:\n"
                                           << run.out;
    const std::string reports = run.out.substr(head.size(), error_at - head.size());
    EXPECT_EQ(expected.out.compare(head.size(), reports.size(), reports), 0)
        << "report lines of a wrong scan:\n"
        << reports;
    const auto printed = static_cast<std::size_t>(std::count(reports.begin(), reports.end(), '\n'));
    EXPECT_EQ(run.out.substr(error_at), "error: couldn't read input file\n-> done, " +
                                            std::to_string(printed) +
                                            " JPEG file(s) found\n\n\n< press ENTER >\n");
    for (const auto& [name, content] : files) {
      ASSERT_TRUE(expected_files.count(name)) << "a file no correct scan writes: " << name;
      EXPECT_EQ(content, expected_files.at(name)) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FifoInput, testing::ValuesIn(fifo_cases()),
                         [](const testing::TestParamInfo<FifoCase>& param) {
                           return param.param.name;
                         });

// A FIFO that nothing writes to reads as ended: the run goes on to the next input at once
// rather than wait for a writer that may never come.
TEST(FifoInput, WithoutWriterEndsAtOnce) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  write_file(dir / PHOTO, photo_bytes());
  const RunResult run = run_kavrel({"pipe", PHOTO}, dir.path(), [] { ::alarm(5); });
  EXPECT_EQ(run.out, framed("\nProcessing file \"pipe\"...\n-> done, 0 JPEG file(s) found\n"
                            "\nProcessing file \"" +
                            PHOTO + "\"...\n" + PHOTO_REPORT + THUMB_REPORT +
                            "-> done, 2 JPEG file(s) found\n"));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(read_file(dir / photo_output(PHOTO)), photo_bytes());
}

// /dev/zero never ends and holds no image: the tool reads on, writing nothing, until it is
// killed, here after one second.
TEST(EndlessInput, DevZeroWritesNothing) {
  TempDir dir;
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zeros").c_str()), 0);
  const RunResult run = run_kavrel({"zeros"}, dir.path(), [] { ::alarm(1); });
  EXPECT_EQ(run.status, -1) << "ended on its own";
  const std::string started = banner() + "\nProcessing file \"zeros\"...\n";
  EXPECT_EQ(started.compare(0, run.out.size(), run.out), 0) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"zeros"});
}

// Buffer capacity, size shrunk to, read path.
using ShrinkParam = std::tuple<std::size_t, std::size_t, ReadPath>;

class ShrinkingInput : public testing::TestWithParam<ShrinkParam> {};

// Scans the photo in `path` up to its FF D9 in-process, shrinks the file to `shrunk_size`, and
// extracts the photo at exactly that moment. Returns what the extraction printed.
std::string extract_after_shrink(const std::string& path, InputStream& input,
                                 std::size_t shrunk_size) {
  FileScan scan(path.c_str(), input);
  EXPECT_TRUE(scan.input.open(path.c_str()));
  scan.folder = platform::open_folder_of(path.c_str(), &scan.name_start);
  EXPECT_TRUE(scan.input.skip(photo_bytes().size()));
  scan.image_start = 0;
  std::strcpy(scan.dims_text, "160x120x24");
  EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(shrunk_size)), 0);
  testing::internal::CaptureStdout();
  extract_image(scan);
  platform::close_folder(scan.folder);
  return testing::internal::GetCapturedStdout();
}

// The file shrinks after the scan has read the photo up to its FF D9 and before the photo is
// copied out. The buffer (on the fast path, its kept blocks) holds less than the photo, so the
// copy reads the start of the photo from the file again and meets its new end early: the input
// then counts as failed, no file is left, and the image reported says why it has none.
TEST_P(ShrinkingInput, CopyMeetingTheNewEndLeavesNoFile) {
  const auto [capacity, shrunk_size, read_path] = GetParam();
  TempDir dir;
  const std::string path = dir / "input.bin";
  write_file(path, photo_bytes());
  InputStream input(capacity, read_path);
  const std::string out = extract_after_shrink(path, input, shrunk_size);
  EXPECT_TRUE(input.failed());
  EXPECT_EQ(out,
            PHOTO_REPORT + "error: couldn't write output file \"" + photo_output(path) + "\"\n");
  expect_files(dir.path(), {{"input.bin", photo_bytes().substr(0, shrunk_size)}});
}

INSTANTIATE_TEST_SUITE_P(Cases, ShrinkingInput,
                         testing::Combine(testing::Values(std::size_t{1}, std::size_t{7},
                                                          std::size_t{1024}),
                                          testing::Values(std::size_t{0}, std::size_t{1000}),
                                          testing::Values(ReadPath::BYTES, ReadPath::FAST)),
                         [](const testing::TestParamInfo<ShrinkParam>& param) {
                           return buffer_name(std::get<0>(param.param)) + "_ShrunkTo" +
                                  std::to_string(std::get<1>(param.param)) + "_" +
                                  path_name(std::get<2>(param.param));
                         });

// A shrink that takes only bytes the blocks still hold (here the photo's last one) meets no
// read: the photo is written from them whole, as it was scanned, its start read from the file
// again where the blocks are too small to hold it.
TEST(ShrinkingInput, CopyOfHeldBytesIsTheImageAsScanned) {
  for (const std::size_t capacity :
       {std::size_t{1}, std::size_t{7}, std::size_t{1024}, std::size_t{1} << 20}) {
    for (const ReadPath read_path : {ReadPath::BYTES, ReadPath::FAST}) {
      SCOPED_TRACE("buffer " + std::to_string(capacity));
      TempDir dir;
      const std::string path = dir / "input.bin";
      write_file(path, photo_bytes());
      InputStream input(capacity, read_path);
      const std::string out = extract_after_shrink(path, input, photo_bytes().size() - 1);
      EXPECT_FALSE(input.failed());
      EXPECT_EQ(out, PHOTO_REPORT);
      expect_files(dir.path(), {{"input.bin", photo_bytes().substr(0, photo_bytes().size() - 1)},
                                {photo_output("input.bin"), photo_bytes()}});
    }
  }
}

}  // namespace
