// The tool in a tight spot: little memory, a small stack, no standard descriptors and no
// /dev/null. It takes all its memory at start-up, keeps nothing large on the stack and never
// lets a file it opens take the place of a standard descriptor, so each run is a normal one.
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/e2e.h"

namespace {

using namespace test;

bool built_with_sanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

void expect_photo_scanned(const RunResult& run, const TempDir& dir) {
  EXPECT_EQ(run.out, framed("\nProcessing file \"" + PHOTO + "\"...\n" + PHOTO_REPORT +
                            THUMB_REPORT + "-> done, 2 JPEG file(s) found\n"));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  expect_files(dir.path(), {{PHOTO, photo_bytes()},
                            {photo_output(PHOTO), photo_bytes()},
                            {thumb_output(PHOTO), thumb_bytes()}});
}

struct Limit {
  std::string name;
  int resource;
  rlim_t value;
};

void PrintTo(const Limit& limit, std::ostream* os) { *os << limit.name; }

class UnderLimit : public testing::TestWithParam<Limit> {};

// 7,000,000 bytes of address space leave the process room for its libraries and little more;
// a 64 KiB stack, which also holds the environment, holds no 64 KiB buffer.
TEST_P(UnderLimit, ScansAsUsual) {
  if (built_with_sanitizer()) GTEST_SKIP() << "the sanitizer's runtime needs far more memory";
  TempDir dir;
  write_file(dir / PHOTO, photo_bytes());
  const Limit limit = GetParam();
  const RunResult run = run_kavrel({PHOTO}, dir.path(), [limit] {
    const rlimit value{limit.value, limit.value};
    ::setrlimit(limit.resource, &value);
  });
  expect_photo_scanned(run, dir);
}

INSTANTIATE_TEST_SUITE_P(Limits, UnderLimit,
                         testing::Values(Limit{"address_space", RLIMIT_AS, 7000000},
                                         Limit{"stack", RLIMIT_STACK, 64 * 1024}),
                         [](const testing::TestParamInfo<Limit>& limit) {
                           return limit.param.name;
                         });

// In a mount namespace of its own, with an empty folder over /dev.
bool hide_dev() {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("none", "/dev", "tmpfs", 0, nullptr) == 0;
}

// Started without standard input, output and error, where /dev/null cannot be opened to stand in
// for them: the input and the outputs must not become descriptors 0 to 2, or the report lines,
// written to descriptor 1 whenever the output buffer fills, would land in an output. Two hundred
// photos fill it several times.
TEST(NoStandardDescriptors, OutputsHoldOnlyTheirImages) {
  const pid_t probe = ::fork();
  if (probe == 0) ::_exit(hide_dev() ? 0 : 1);
  int status = 0;
  ::waitpid(probe, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    GTEST_SKIP() << "a mount namespace cannot be made here (it needs root)";

  TempDir dir;
  const Bytes photo = read_file(fixture_path("baseline.jpg"));
  Bytes input;
  Files files;
  for (int i = 0; i < 200; ++i) {
    files[output_name("photos.bin", input.size(), "64x40x24")] = photo;
    input += photo;
  }
  files["photos.bin"] = input;
  write_file(dir / "photos.bin", input);
  const RunResult run = run_kavrel({"photos.bin"}, dir.path(), [] {
    if (!hide_dev()) ::_exit(126);
    ::close(0);
    ::close(1);
    ::close(2);
  });
  EXPECT_EQ(run.status, 0);
  expect_files(dir.path(), files);
}

}  // namespace
