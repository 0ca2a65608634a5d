// The program as users meet it: its arguments, its whole output, the files it leaves.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "tests/e2e.h"

namespace {

using namespace test;

struct DriverCase {
  std::string name;
  std::function<void(const TempDir&)> setup;  // files put in the folder before the run
  std::vector<std::string> args;
  std::string scans;             // the output between the banner and the closing prompt
  std::function<Files()> files;  // every file in the folder after the run
};

const std::string PHOTO_SCAN = "\nProcessing file \"" + PHOTO + "\"...\n" + PHOTO_REPORT +
                               THUMB_REPORT + "-> done, 2 JPEG file(s) found\n";

std::vector<DriverCase> driver_cases() {
  auto with_photo = [](const std::string& name) {
    return [name](const TempDir& dir) { write_file(dir / name, photo_bytes()); };
  };
  auto photo_files = [](const std::string& name) {
    return [name] {
      return Files{{name, photo_bytes()},
                   {photo_output(name), photo_bytes()},
                   {thumb_output(name), thumb_bytes()}};
    };
  };
  return {
      {"no_arguments",
       [](const TempDir&) {},
       {},
       "Usage: kavrel [name of file(s)]\n",
       [] { return Files{}; }},
      {"one_file", with_photo(PHOTO), {PHOTO}, PHOTO_SCAN, photo_files(PHOTO)},
      {"missing_file_between_two",
       [](const TempDir& dir) {
         write_file(dir / "a.jpg", photo_bytes());
         write_file(dir / "b.jpg", thumb_bytes());
       },
       {"a.jpg", "missing.jpg", "b.jpg"},
       "\nProcessing file \"a.jpg\"...\n" + PHOTO_REPORT + THUMB_REPORT +
           "-> done, 2 JPEG file(s) found\n" +
           "\nProcessing file \"missing.jpg\"...\nerror: couldn't open input file\n" +
           "\nProcessing file \"b.jpg\"...\n001: original JPEG @ 0x00000000 ->       32x24x24;     "
           " 0kb\n" +
           "-> done, 1 JPEG file(s) found\n",
       [] {
         return Files{{"a.jpg", photo_bytes()},
                      {photo_output("a.jpg"), photo_bytes()},
                      {thumb_output("a.jpg"), thumb_bytes()},
                      {"b.jpg", thumb_bytes()},
                      {"b.jpg_00000000_32x24x24_0.jpg", thumb_bytes()}};
       }},
      {"same_file_twice_numbers_second_scan_1",
       with_photo(PHOTO),
       {PHOTO, PHOTO},
       PHOTO_SCAN + PHOTO_SCAN,
       [] {
         return Files{{PHOTO, photo_bytes()},
                      {photo_output(PHOTO, 0), photo_bytes()},
                      {thumb_output(PHOTO, 0), thumb_bytes()},
                      {photo_output(PHOTO, 1), photo_bytes()},
                      {thumb_output(PHOTO, 1), thumb_bytes()}};
       }},
      {"directory_cannot_be_read",
       [](const TempDir& dir) { ::mkdir((dir / "folder").c_str(), 0755); },
       {"folder"},
       "\nProcessing file \"folder\"...\nerror: couldn't read input file\n-> done, 0 JPEG file(s) "
       "found\n",
       [] {
         return Files{{"folder", ""}};
       }},
      {"empty_file",
       [](const TempDir& dir) { write_file(dir / "empty", ""); },
       {"empty"},
       "\nProcessing file \"empty\"...\n-> done, 0 JPEG file(s) found\n",
       [] {
         return Files{{"empty", ""}};
       }},
      // A character device that is always at its end scans as an empty file.
      {"dev_null_scans_empty",
       [](const TempDir&) {},
       {"/dev/null"},
       "\nProcessing file \"/dev/null\"...\n-> done, 0 JPEG file(s) found\n",
       [] { return Files{}; }},
      // Names are bytes: ones that are no UTF-8 at all are printed and extended as they are.
      {"non_utf8_path_kept_as_bytes",
       with_photo("\xFF\xFE\x80name\xC3.jpg"),
       {"\xFF\xFE\x80name\xC3.jpg"},
       "\nProcessing file \"\xFF\xFE\x80name\xC3.jpg\"...\n" + PHOTO_REPORT + THUMB_REPORT +
           "-> done, 2 JPEG file(s) found\n",
       photo_files("\xFF\xFE\x80name\xC3.jpg")},
      // Paths are data: never a format, never an option, non-ASCII bytes kept as they are.
      {"odd_path_taken_literally",
       with_photo("-x %s%n 100% \xC3\xA9t\xC3\xA9.jpg"),
       {"-x %s%n 100% \xC3\xA9t\xC3\xA9.jpg"},
       "\nProcessing file \"-x %s%n 100% \xC3\xA9t\xC3\xA9.jpg\"...\n" + PHOTO_REPORT +
           THUMB_REPORT + "-> done, 2 JPEG file(s) found\n",
       photo_files("-x %s%n 100% \xC3\xA9t\xC3\xA9.jpg")},
  };
}

void PrintTo(const DriverCase& driver_case, std::ostream* os) { *os << driver_case.name; }

class Driver : public testing::TestWithParam<DriverCase> {};

TEST_P(Driver, PrintsAndWritesExactly) {
  const DriverCase& c = GetParam();
  TempDir dir;
  c.setup(dir);
  const RunResult run = run_kavrel(c.args, dir.path());
  EXPECT_EQ(run.out, framed(c.scans));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  expect_files(dir.path(), c.files());
}

INSTANTIATE_TEST_SUITE_P(Cases, Driver, testing::ValuesIn(driver_cases()),
                         [](const testing::TestParamInfo<DriverCase>& param) {
                           return param.param.name;
                         });

// The path of a file in another folder is used whole: outputs land beside the input.
TEST(DriverPaths, OutputsLandBesideTheInput) {
  TempDir dir;
  ::mkdir((dir / "sub dir").c_str(), 0755);
  write_file(dir / "sub dir/p.jpg", photo_bytes());
  const RunResult run = run_kavrel({"sub dir/p.jpg"}, dir.path());
  EXPECT_EQ(run.out, framed("\nProcessing file \"sub dir/p.jpg\"...\n" + PHOTO_REPORT +
                            THUMB_REPORT + "-> done, 2 JPEG file(s) found\n"));
  expect_files(dir / "sub dir", {{"p.jpg", photo_bytes()},
                                 {photo_output("p.jpg"), photo_bytes()},
                                 {thumb_output("p.jpg"), thumb_bytes()}});
}

// Standard output that goes nowhere, while the lines of two hundred images fill its buffer
// times over: every image must still be written whole.
struct LostOutput {
  std::string name;
  std::function<void()> in_child;
};

std::vector<LostOutput> lost_outputs() {
  return {
      // A pipe whose reader has gone, as when piped to a program that stops reading early:
      // writing it fails right after an output is created, and SIGPIPE would kill the process
      // there, leaving an empty file.
      {"reader_gone",
       [] {
         int ends[2];
         if (::pipe(ends) != 0 || ::dup2(ends[1], STDOUT_FILENO) < 0) ::_exit(126);
         ::close(ends[0]);
       }},
      // Started with standard input and output closed: the input and an output file would get
      // their descriptors, and the report lines would go into the output file.
      {"closed_with_standard_input",
       [] {
         ::close(STDIN_FILENO);
         ::close(STDOUT_FILENO);
       }},
  };
}

void PrintTo(const LostOutput& lost, std::ostream* os) { *os << lost.name; }

class DriverOutput : public testing::TestWithParam<LostOutput> {};

TEST_P(DriverOutput, LostStillWritesEveryImageWhole) {
  TempDir dir;
  const Bytes photo = read_file(fixture_path("baseline.jpg"));
  Bytes input;
  Files files;
  for (int i = 0; i < 200; ++i) {
    files[output_name("many.bin", input.size(), "64x40x24")] = photo;
    input += photo;
  }
  write_file(dir / "many.bin", input);
  files["many.bin"] = input;

  const RunResult run = run_kavrel({"many.bin"}, dir.path(), GetParam().in_child);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  expect_files(dir.path(), files);
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverOutput, testing::ValuesIn(lost_outputs()),
                         [](const testing::TestParamInfo<LostOutput>& param) {
                           return param.param.name;
                         });

}  // namespace
