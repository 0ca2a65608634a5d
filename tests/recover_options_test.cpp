// kavrel-recover's command line: --help fits one screen, --version, usage errors with their
// exit status, "--", options anywhere, and the numbers the options take.
#include <sstream>

#include "recover/cli/options.h"
#include "tests/recover_support.h"

namespace {

using namespace test;

// Every expected error text ends with this line, and RecoverUsage compares standard error as a
// whole, so new wording in the program has to be matched here.
const std::string TRY_HELP = "Try 'kavrel-recover --help' for more information.\n";

TEST(RecoverOptions, HelpFitsOneScreenAndNamesEveryOption) {
  TempDir dir;
  const RunResult run = run_recover({"--help"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  std::istringstream lines(run.out);
  int count = 0;
  // getline drops the line feed, so 80 is the limit on the text alone, and a last line without a
  // line feed still counts towards the 24.
  for (std::string line; std::getline(lines, line); ++count) EXPECT_LE(line.size(), 80u) << line;
  EXPECT_LE(count, 24);
  for (const char* option : {"-o, --output=FOLDER", "--min-size=BYTES", "--min-pixels=N",
                             "--no-nested", "-r, --range=START:END", "-j, --jobs=N",
                             "--checkpoint=SECONDS", "--names=offset", "--help", "--version"})
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
  // Asking for help must leave the working folder empty.
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});
}

TEST(RecoverOptions, VersionNamesTheProgramAndItsLibraries) {
  TempDir dir;
  const RunResult run = run_recover({"--version"}, dir.path());
  EXPECT_EQ(run.status, 0);
  // KAVREL_VERSION has to be a string literal, as it is joined to the text before it at compile
  // time. If the output had no line feed, find would give npos and substr the whole output, so the
  // check would fail without throwing.
  EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "kavrel-recover (Kavrel) " KAVREL_VERSION);
  // Only the major version is fixed: any 2.x release of either library passes.
  EXPECT_NE(run.out.find("libjpeg-turbo 2."), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("libxml2 2."), std::string::npos) << run.out;
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  // Only the middle of the error text: the test puts "kavrel-recover: " before it, and a line feed
  // and TRY_HELP after it.
  std::string message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// UsageCase; a failure then shows the case's name.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class RecoverUsage : public testing::TestWithParam<UsageCase> {};

// A usage error prints its message and the pointer to --help, exits with 2 and creates nothing.
TEST_P(RecoverUsage, ExitsWithTwoAndCreatesNothing) {
  TempDir dir;
  // The input exists, so a case that names it can fail only on its arguments, and the listing at
  // the end shows that no "out" was made beside it.
  write_file(dir / "photo.jpg", photo_bytes());
  const RunResult run = run_recover(GetParam().args, dir.path());
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "kavrel-recover: " + GetParam().message + "\n" + TRY_HELP);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"photo.jpg"});
}

// Each case with a bad option value also gives an output folder and an input, so that value is the
// only error to report. NoArguments lacks both and expects the message about the folder, which
// fixes the order of those two checks.
const UsageCase USAGE_CASES[] = {
    {"NoArguments", {}, "no output folder: give one with -o FOLDER"},
    {"NoOutput", {"photo.jpg"}, "no output folder: give one with -o FOLDER"},
    {"NoInput", {"-o", "out"}, "no input: name at least one file to recover from"},
    {"UnknownLong", {"--bogus", "-o", "out", "photo.jpg"}, "unknown option: '--bogus'"},
    {"UnknownShort", {"-x", "-o", "out", "photo.jpg"}, "unknown option: '-x'"},
    {"MissingArgument", {"photo.jpg", "-o"}, "option requires an argument: '-o'"},
    {"BadSize", {"--min-size=12Q", "-o", "out", "photo.jpg"}, "invalid size: '12Q'"},
    {"NegativeSize", {"--min-size=-1", "-o", "out", "photo.jpg"}, "invalid size: '-1'"},
    {"BadPixels", {"--min-pixels=", "-o", "out", "photo.jpg"}, "invalid size: ''"},
    {"RangeWithoutColon",
     {"-r", "100", "-o", "out", "photo.jpg"},
     "invalid range: '100': give START:END with START < END"},
    {"EmptyRange",
     {"--range=8:8", "-o", "out", "photo.jpg"},
     "invalid range: '8:8': give START:END with START < END"},
    {"ZeroJobs", {"-j", "0", "-o", "out", "photo.jpg"}, "invalid number of jobs: '0'"},
    {"BadCheckpoint",
     {"--checkpoint=soon", "-o", "out", "photo.jpg"},
     "invalid number of seconds: 'soon'"},
};

// The names become part of the test names, so they must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, RecoverUsage, testing::ValuesIn(USAGE_CASES),
                         [](const auto& param) { return std::string(param.param.name); });

// Options may follow the inputs, and after "--" every word is an input, even one that starts
// with "-".
TEST(RecoverOptions, OptionsAnywhereAndInputsAfterDoubleDash) {
  TempDir dir;
  write_file(dir / "-photo.jpg", photo_bytes());
  write_file(dir / "photo.jpg", photo_bytes());
  const RunResult run =
      run_recover({"photo.jpg", "-o", "out", "--no-rebuild", "--", "-photo.jpg"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Both inputs hold the same bytes, so the second one's photo and nested thumbnail are its 2
  // duplicates, and are still counted as 1 whole and 1 nested.
  EXPECT_EQ(run.out,
            "photo.jpg: 2 images: 1 whole, 0 damaged, 0 unchecked, 1 nested, 0 rebuilt; 0 "
            "duplicates; 0 first pieces tried; 0 joins tried\n"
            "-photo.jpg: 2 images: 1 whole, 0 damaged, 0 unchecked, 1 nested, 0 rebuilt; 2 "
            "duplicates; 0 first pieces tried; 0 joins tried\n");
  // The names are expected in byte order: '-' (0x2D) sorts before '.' (0x2E).
  EXPECT_EQ(list_dir(dir / "out"),
            (std::vector<std::string>{"-photo.jpg", ".kavrel-recover", ".thumbs", "index.html",
                                      "photo.jpg", "report.xml"}));
}

struct SizeCase {
  const char* name;
  const char* text;
  bool valid;
  // Compared only when `valid` is true; the 0 in the refused cases is a filler.
  std::uint64_t value;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class RecoverSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(RecoverSizes, ParseAsBytes) {
  std::uint64_t value = 0;
  EXPECT_EQ(parse_size(GetParam().text, value), GetParam().valid) << GetParam().text;
  if (GetParam().valid) {
    EXPECT_EQ(value, GetParam().value) << GetParam().text;
  }
}

// Suffixes are powers of 1024, so 16777216T is 2^24 * 2^40 = 2^64, one past the largest value, and
// must be refused, not wrapped to 0. The cases with a sign or a space guard against a plain
// strtoull, which skips leading space and accepts "-5" as a huge number. The 16G and 2T values are
// widened before the shift because they do not fit an int.
const SizeCase SIZE_CASES[] = {
    {"Zero", "0", true, 0},
    {"Decimal", "4096", true, 4096},
    {"Hexadecimal", "0x1A2B", true, 0x1A2B},
    {"HexadecimalCapitalX", "0X10", true, 16},
    {"Kibibytes", "20K", true, 20 << 10},
    {"Mebibytes", "3M", true, 3 << 20},
    {"Gibibytes", "16G", true, std::uint64_t{16} << 30},
    {"Tebibytes", "2T", true, std::uint64_t{2} << 40},
    {"HexadecimalKibibytes", "0x10K", true, 16 << 10},
    {"Largest", "18446744073709551615", true, UINT64_MAX},
    {"OnePastTheLargest", "18446744073709551616", false, 0},
    {"TebibytesPastTheLargest", "16777216T", false, 0},
    {"Empty", "", false, 0},
    {"SuffixAlone", "K", false, 0},
    {"Negative", "-5", false, 0},
    {"LeadingSpace", " 5", false, 0},
    {"TwoLetterSuffix", "5KB", false, 0},
    {"HexadecimalWithoutDigits", "0x", false, 0},
    {"HexadecimalNegative", "0x-1", false, 0},
    {"HexadecimalSigned", "0x+5", false, 0},
    {"HexadecimalSpace", "0x 5", false, 0},
    {"Fraction", "1.5G", false, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, RecoverSizes, testing::ValuesIn(SIZE_CASES),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
