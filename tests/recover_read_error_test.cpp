// A read error in an input, as a bad sector gives it, or too many files open: the run says where,
// fails, and writes nothing that is not the input's; the same command run again, once the input
// reads, retries it and ends as a run that never met the error. The error comes from a
// device-mapper device whose table has an `error` target over part of a loop device (root and the
// kernel's device-mapper), or from a library loaded into kavrel-recover that makes the reads of one
// byte fail; each is skipped, saying why, where it cannot be had.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/recover_support.h"

namespace {

using namespace test;
namespace fs = std::filesystem;

// Whether this build runs under AddressSanitizer (and so, in CI, UndefinedBehaviorSanitizer),
// whose runtime must be the first library loaded, and whose checks need files of their own.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

constexpr std::size_t SIZE = 4 << 20;
constexpr std::size_t BAD = (5 << 19) + 100;  // the byte that cannot be read

// The names of files that `one` and `other` do not hold alike.
std::string names_differing(const Files& one, const Files& other) {
  std::string names;
  for (const auto& [name, bytes] : one) {
    const auto same = other.find(name);
    if (same == other.end() || same->second != bytes) names += " " + name;
  }
  for (const auto& [name, bytes] : other) {
    if (one.find(name) == one.end()) names += " " + name;
  }
  return names;
}

// Where the input fails, and how it is made to read again.
class FaultyInput {
 public:
  virtual ~FaultyInput() = default;
  // "" when the input is ready, else why it cannot be had here.
  virtual std::string make(const TempDir& dir) = 0;
  // The input's path, as the run is given it.
  virtual std::string path() const = 0;
  // What the child does before kavrel-recover starts.
  virtual std::function<void()> in_child() const { return {}; }
  // Makes the input read as a sound one: true when done.
  virtual bool mend() = 0;
};

// A device-mapper device over a loop device, its 4 KiB from BAD an `error` target.
class DeviceMapperInput : public FaultyInput {
 public:
  std::string make(const TempDir& dir) override {
    if (::geteuid() != 0) return "a device-mapper device needs root";
    std::string output;
    if (!run_shell("dmsetup version", output))
      return "no device-mapper here: dmsetup says " + output.substr(0, output.find('\n'));
    write_file(dir / "disk.img", disk_like(31, SIZE, test_photos()));
    if (!run_shell("losetup --find --show --read-only '" + (dir / "disk.img") + "'", output = ""))
      return "losetup could not attach a loop device: " + output;
    loop_ = output.substr(0, output.find('\n'));
    name_ = "kavrel-eio-" + std::to_string(::getpid());
    const std::size_t bad = BAD / 512 / 8 * 8;  // the sector of 4 KiB that holds BAD
    const std::string table = "0 " + std::to_string(bad) + " linear " + loop_ + " 0\n" +
                              std::to_string(bad) + " 8 error\n" + std::to_string(bad + 8) + " " +
                              std::to_string(SIZE / 512 - bad - 8) + " linear " + loop_ + " " +
                              std::to_string(bad + 8) + "\n";
    // Its node made here too, where no udev makes it; never waiting for good on one.
    if (!run_shell("printf '" + table + "' | timeout 30 dmsetup create --readonly " + name_ +
                       " && timeout 30 dmsetup mknodes " + name_,
                   output = "")) {
      return "dmsetup could not make a device: " + output;
    }
    return "";
  }
  std::string path() const override { return "/dev/mapper/" + name_; }
  bool mend() override {
    std::string output;
    return run_shell("echo '0 " + std::to_string(SIZE / 512) + " linear " + loop_ +
                         " 0' | timeout 30 dmsetup reload --readonly " + name_ +
                         " && timeout 30 dmsetup resume " + name_,
                     output);
  }
  ~DeviceMapperInput() override {
    std::string ignored;
    if (!name_.empty()) run_shell("timeout 30 dmsetup remove " + name_, ignored);
    if (!loop_.empty()) run_shell("losetup --detach '" + loop_ + "'", ignored);
  }

 private:
  std::string loop_;
  std::string name_;
};

// A file whose reads of BAD fail with EIO, while the library is loaded.
class FailingReadsInput : public FaultyInput {
 public:
  std::string make(const TempDir& dir) override {
    if (SANITIZED) return "under AddressSanitizer, whose runtime must be the first library loaded";
    path_ = dir / "disk.img";
    write_file(path_, disk_like(31, SIZE, test_photos()));
    return "";
  }
  std::string path() const override { return "disk.img"; }
  std::function<void()> in_child() const override {
    if (mended_) return {};
    const std::string path = path_;
    return [path] {
      ::setenv("LD_PRELOAD", KAVREL_FAILING_READS, 1);
      ::setenv("KAVREL_FAIL_READS_OF", path.c_str(), 1);
      ::setenv("KAVREL_FAIL_READS_AT", std::to_string(BAD).c_str(), 1);
    };
  }
  bool mend() override { return mended_ = true; }

 private:
  std::string path_;
  bool mended_ = false;
};

struct Source {
  const char* name;
  std::unique_ptr<FaultyInput> (*make)();
};

void PrintTo(const Source& source, std::ostream* os) { *os << source.name; }

class RecoverReadError : public testing::TestWithParam<Source> {};

TEST_P(RecoverReadError, IsToldAndRetriedByTheSameCommand) {
  TempDir dir;
  const std::unique_ptr<FaultyInput> input = GetParam().make();
  const std::string why = input->make(dir);
  if (!why.empty()) GTEST_SKIP() << "no read error to test: " << why;
  const std::vector<std::string> args = {"--no-rebuild", "--checkpoint=0", "-j", "2", "-o",
                                         "out",          input->path()};
  const auto run = [&](const std::vector<std::string>& words) {
    return run_command(KAVREL_RECOVER_BINARY, recover_words(words), dir.path(), input->in_child());
  };

  const RunResult failed = run(args);
  EXPECT_EQ(failed.status, 1) << failed.err;
  const std::string told = "kavrel-recover: " + input->path() + ": read failed at offset ";
  const std::string retry = ": run the same command again to retry it\n";
  EXPECT_EQ(failed.err.rfind(told, 0), 0u) << failed.err;
  ASSERT_GT(failed.err.size(), retry.size());
  EXPECT_EQ(failed.err.substr(failed.err.size() - retry.size()), retry) << failed.err;
  EXPECT_EQ(failed.err.find('\n'), failed.err.size() - 1) << "one line: " << failed.err;
  const Files written = tree(dir / "out");

  ASSERT_TRUE(input->mend());
  const RunResult resumed = run(args);
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.err, "");
  // A run of the same command over the input sound, in a folder of its own.
  TempDir elsewhere;
  if (input->path()[0] != '/') fs::copy_file(dir / input->path(), elsewhere / "disk.img");
  const RunResult sound =
      run_command(KAVREL_RECOVER_BINARY, recover_words(args), elsewhere.path(), input->in_child());
  ASSERT_EQ(sound.status, 0) << sound.err;
  EXPECT_EQ(resumed.out, sound.out);
  const Files expected = tree(elsewhere / "out");
  const Files resumed_files = tree(dir / "out");
  EXPECT_TRUE(resumed_files == expected) << names_differing(resumed_files, expected);
  EXPECT_GT(expected.size(), 10u);
  // What the failed run wrote was the input's: each image one the sound run writes too.
  for (const auto& [name, bytes] : written) {
    if (name == "report.xml") continue;
    const auto same = expected.find(name);
    ASSERT_NE(same, expected.end()) << name;
    EXPECT_TRUE(same->second == bytes) << name << " holds other bytes";
  }
}

const Source SOURCES[] = {
    {"DeviceMapper", [] { return std::unique_ptr<FaultyInput>(new DeviceMapperInput); }},
    {"FailingReads", [] { return std::unique_ptr<FaultyInput>(new FailingReadsInput); }},
};

INSTANTIATE_TEST_SUITE_P(Sources, RecoverReadError, testing::ValuesIn(SOURCES),
                         [](const auto& param) { return std::string(param.param.name); });

// Too many files open, wherever the run meets it: it fails, saying so, and the same command
// run again, with files to spare, ends as a run that never met it. With few enough, it is
// the input that cannot be opened.
TEST(RecoverTooManyFiles, IsRetriedByTheSameCommand) {
  if (SANITIZED) {
    GTEST_SKIP() << "under the sanitizers, whose checks fail themselves without files to open";
  }
  TempDir sound;
  write_file(sound / "disk.img", disk_like(32, 1 << 20, test_photos()));
  const std::vector<std::string> args = {"--no-rebuild", "-o", "out", "disk.img"};
  ASSERT_EQ(run_recover(args, sound.path()).status, 0);
  const Files expected = tree(sound / "out");
  bool input_told = false;
  // From too few for the program to load (the test's own descriptors count) to enough.
  for (rlim_t most = 4; most < 64; ++most) {
    SCOPED_TRACE(most);
    TempDir dir;
    fs::copy_file(sound / "disk.img", dir / "disk.img");
    const RunResult starved =
        run_command(KAVREL_RECOVER_BINARY, recover_words(args), dir.path(), [most] {
          const rlimit few{most, most};
          ::setrlimit(RLIMIT_NOFILE, &few);
        });
    if (starved.status == 127) continue;  // the libraries could not be loaded
    if (starved.status == 0) break;
    EXPECT_EQ(starved.status, 1) << starved.err;
    input_told = input_told || starved.err ==
                                   "kavrel-recover: disk.img: cannot open: Too many open files: "
                                   "run the same command again to retry it\n";
    if (!fs::exists(dir / "out")) continue;
    const RunResult again = run_recover(args, dir.path());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
    const Files files = tree(dir / "out");
    EXPECT_TRUE(files == expected) << names_differing(files, expected);
  }
  EXPECT_TRUE(input_told) << "no limit left the input alone unopened";
}

}  // namespace
