// Progress on standard error while it is a terminal, and nothing when it is not.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "recover/cli/progress.h"
#include "tests/recover_support.h"

namespace {

using namespace test;

// One call of progress_line, its five arguments in order, with the exact text expected back. base
// is the part of done that was there before the seconds began to count.
struct LineCase {
  const char* name;
  std::uint64_t done, total, base;
  double seconds;
  std::uint64_t images;
  std::string line;
};

// GoogleTest finds this by the argument's type, so a failure names the case instead of dumping the
// struct's bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class RecoverProgressLine : public testing::TestWithParam<LineCase> {};

TEST_P(RecoverProgressLine, SaysDoneTotalSpeedTimeLeftAndImages) {
  const LineCase& c = GetParam();
  EXPECT_EQ(progress_line(c.done, c.total, c.base, c.seconds, c.images), c.line);
}

// Sizes and speeds use decimal units. Resumed: (2.0 GB - 1.0 GB) / 10 s gives 100 MB/s, and the
// 2.0 GB left take 20 s. BytesOfMegabytes: the time left must come from the unrounded speed, since
// 999 B/s prints as 0 MB/s yet 999001 B at that rate take 1000 s, or 0:16:40. With no time elapsed
// there is no speed to divide by, hence the dashes.
const LineCase LINE_CASES[] = {
    {"AtTheStart", 0, 4000000000, 0, 0, 0, "0 B of 4.0 GB (0%), 0 MB/s, --:--:-- left, 0 images"},
    {"Gigabytes", 1200000000, 4000000000, 0, 2, 1445,
     "1.2 GB of 4.0 GB (30%), 600 MB/s, 0:00:05 left, 1445 images"},
    // Resumed: the speed counts only what this run did.
    {"Resumed", 2000000000, 4000000000, 1000000000, 10, 7,
     "2.0 GB of 4.0 GB (50%), 100 MB/s, 0:00:20 left, 7 images"},
    {"BytesOfMegabytes", 999, 1000000, 0, 1, 1,
     "999 B of 1.0 MB (0%), 0 MB/s, 0:16:40 left, 1 images"},
    {"Terabytes", 500000000000, 1000000000000, 0, 3600, 3,
     "500.0 GB of 1.0 TB (50%), 139 MB/s, 1:00:00 left, 3 images"},
    {"AtTheEnd", 5, 5, 0, 1, 0, "5 B of 5 B (100%), 0 MB/s, 0:00:00 left, 0 images"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RecoverProgressLine, testing::ValuesIn(LINE_CASES),
                         [](const auto& param) { return std::string(param.param.name); });

// While an input's photos are rebuilt, the line tells of that in place of the bytes scanned.
TEST(RecoverProgressLine, WhileRebuildingSaysWhatIsDone) {
  EXPECT_EQ(finding_line(1445), "rebuilding: looking for first pieces, 1445 images");
  EXPECT_EQ(rebuilding_line(0, 12, 0), "rebuilding: 0 of 12 first pieces, 0 images");
  EXPECT_EQ(rebuilding_line(3, 12, 1445), "rebuilding: 3 of 12 first pieces, 1445 images");
  // Each count is at its widest, 20 digits, so a line cut short or a signed conversion would show
  // here.
  EXPECT_EQ(rebuilding_line(UINT64_MAX, UINT64_MAX, UINT64_MAX),
            "rebuilding: 18446744073709551615 of 18446744073709551615 first pieces, "
            "18446744073709551615 images");
}

// Runs kavrel-recover with its standard error on a terminal; returns what the terminal shows.
std::string run_on_terminal(const std::vector<std::string>& args, const std::string& cwd,
                            int& status) {
  int master = -1;
  int slave = -1;
  EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::vector<std::string> words = recover_words(args);
  // argv points into the strings of words, so words must stay alive and unchanged until execv; the
  // null pointer ends the list as execv requires.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    // Only standard error goes to the terminal, so nothing from standard output can mix into the
    // text read back.
    if (::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(slave, 2) < 0 ||
        ::chdir(cwd.c_str()) != 0)
      ::_exit(127);
    ::execv(KAVREL_RECOVER_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(slave);
  std::string shown;
  char chunk[4096];
  // Reading comes before waitpid, or a child that filled the terminal's buffer would block
  // forever. On Linux the read fails once the last slave descriptor closes, which ends the loop;
  // that is why the parent closes its own copy first.
  for (ssize_t n; (n = ::read(master, chunk, sizeof chunk)) > 0;)
    shown.append(chunk, static_cast<std::size_t>(n));
  ::close(master);
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);
  // A child ended by a signal has no exit status and gives -1, which no test takes for success.
  status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return shown;
}

TEST(RecoverProgress, ShownOnATerminalThenTakenAway) {
  TempDir dir;
  write_file(dir / "disk.img", disk_like(4, 8 << 20, test_photos()));
  int status = -1;
  const std::string shown = run_on_terminal(
      {"--no-rebuild", "--checkpoint=0", "-j", "1", "-o", "out", "disk.img"}, dir.path(), status);
  EXPECT_EQ(status, 0);
  // Carriage return and ESC [K go to the line's start and erase it before each redraw. The 8 << 20
  // bytes are 8388608, shown as 8.4 MB.
  const std::regex line(
      "\r\x1B\\[K[0-9.]+ k?M?G?B of 8\\.4 MB \\([0-9]+%\\), [0-9]+ MB/s, "
      "([0-9]+:[0-9]{2}:[0-9]{2}|--:--:--) left, [0-9]+ images");
  EXPECT_TRUE(std::regex_search(shown, line)) << shown;
  // The last thing on the terminal takes the line away.
  EXPECT_EQ(shown.substr(shown.size() - 4), "\r\x1B[K") << shown;
}

// While the photos stored in pieces are rebuilt, the line says how many first pieces are done.
TEST(RecoverProgress, WhileRebuildingTellsOfTheFirstPieces) {
  TempDir dir;
  write_file(dir / "pieces.img", first_pieces_input(1 << 20));
  int status = -1;
  const std::string shown =
      run_on_terminal({"-j", "1", "-o", "out", "pieces.img"}, dir.path(), status);
  EXPECT_EQ(status, 0);
  // The 1 MiB input holds 256 first pieces, one for every 4096 bytes.
  const std::regex line("\r\x1B\\[Krebuilding: [0-9]+ of 256 first pieces, 0 images");
  EXPECT_TRUE(std::regex_search(shown, line)) << shown;
  EXPECT_EQ(shown.substr(shown.size() - 4), "\r\x1B[K") << shown;
}

TEST(RecoverProgress, NothingWhenNotATerminal) {
  TempDir dir;
  write_file(dir / "disk.img", disk_like(4, 8 << 20, test_photos()));
  // The arguments match those of the terminal test, so only where standard error leads differs.
  const RunResult run = run_recover(
      {"--no-rebuild", "--checkpoint=0", "-j", "1", "-o", "out", "disk.img"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
}

}  // namespace
