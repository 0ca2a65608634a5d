// kavrel-recover end to end: what it writes into its output folder and prints, the rules of
// that folder, duplicates, filters, inputs it cannot read, and that nothing is ever replaced.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "tests/jpeg_builder.h"
#include "tests/recover_support.h"

namespace {

using namespace test;
namespace fs = std::filesystem;

const std::string PHOTO_WHOLE = "photo.jpg/whole/0000000000000000_160x120.jpg";
const std::string THUMB_NESTED = "photo.jpg/nested/00000000000000CA_32x24.jpg";
const std::string PHOTO_SUMMARY =
    "photo.jpg: 2 images: 1 whole, 0 damaged, 0 unchecked, 1 nested, 0 rebuilt; 0 duplicates; 0 "
    "first pieces "
    "tried; 0 joins tried\n";

// The folders and files of a run on the photo holding a thumbnail, report aside.
Files photo_tree(const Bytes& report) {
  return Files{
      {"photo.jpg/", ""},           {"photo.jpg/nested/", ""},     {"photo.jpg/whole/", ""},
      {PHOTO_WHOLE, photo_bytes()}, {THUMB_NESTED, thumb_bytes()}, {"report.xml", report}};
}

TEST(RecoverOutput, WritesThePhotoAndItsThumbnailApart) {
  TempDir dir;
  write_file(dir / "photo.jpg", photo_bytes());
  const RunResult run = run_recover({"--no-rebuild", "-o", "out", "photo.jpg"}, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, PHOTO_SUMMARY);
  const Files files = tree(dir / "out");
  EXPECT_EQ(files, photo_tree(files.at("report.xml")));
  // The input is only read.
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"out", "photo.jpg"}));
  EXPECT_EQ(read_file(dir / "photo.jpg"), photo_bytes());
}

// Run again with the same folder and inputs, a finished run does nothing more and says the same.
TEST(RecoverOutput, AFinishedRunRunAgainChangesNothing) {
  TempDir dir;
  write_file(dir / "photo.jpg", photo_bytes());
  const RunResult first = run_recover({"--no-rebuild", "-o", "out", "photo.jpg"}, dir.path());
  const Files before = tree(dir / "out", true);
  const RunResult again = run_recover({"--no-rebuild", "-o", "out", "photo.jpg"}, dir.path());
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.out, first.out);
  EXPECT_EQ(tree(dir / "out", true), before);
}

struct FolderCase {
  const char* name;
  std::function<void(const TempDir&)> prepare;
  std::string folder;
  int status;
  std::string err;  // "" for a run that goes ahead
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class RecoverFolder : public testing::TestWithParam<FolderCase> {};

// The output folder is created, or must be empty, or hold this run: anything else is refused
// and left as it was.
TEST_P(RecoverFolder, IsCreatedOrEmptyOrThisRun) {
  TempDir dir;
  write_file(dir / "photo.jpg", photo_bytes());
  write_file(dir / "other.jpg", photo_bytes());
  GetParam().prepare(dir);
  const Files before =
      fs::exists(dir / GetParam().folder) && fs::is_directory(dir / GetParam().folder)
          ? tree(dir / GetParam().folder, true)
          : Files{};
  const RunResult run =
      run_recover({"--no-rebuild", "-o", GetParam().folder, "photo.jpg"}, dir.path());
  EXPECT_EQ(run.status, GetParam().status);
  EXPECT_EQ(run.err, GetParam().err);
  if (GetParam().err.empty()) {
    EXPECT_EQ(run.out, PHOTO_SUMMARY);
    const Files files = tree(dir / GetParam().folder);
    EXPECT_EQ(files.at(PHOTO_WHOLE), photo_bytes());
  } else {
    EXPECT_EQ(run.out, "");
    if (fs::is_directory(dir / GetParam().folder)) {
      EXPECT_EQ(tree(dir / GetParam().folder, true), before);
    }
  }
}

const FolderCase FOLDER_CASES[] = {
    {"Missing", [](const TempDir&) {}, "out", 0, ""},
    {"Empty", [](const TempDir& dir) { fs::create_directory(dir / "out"); }, "out", 0, ""},
    {"Nested", [](const TempDir& dir) { fs::create_directory(dir / "cases"); }, "cases/out", 0, ""},
    {"ParentMissing", [](const TempDir&) {}, "no/out", 1,
     "kavrel-recover: no/out: cannot use the folder: No such file or directory\n"},
    {"AFile", [](const TempDir& dir) { write_file(dir / "out", "notes"); }, "out", 1,
     "kavrel-recover: out: cannot use the folder: Not a directory\n"},
    {"NotEmpty",
     [](const TempDir& dir) {
       fs::create_directory(dir / "out");
       write_file(dir / "out/notes.txt", "mine");
     },
     "out", 1, "kavrel-recover: out: not empty, and holds no run of kavrel-recover\n"},
    {"HiddenFileOnly",
     [](const TempDir& dir) {
       fs::create_directory(dir / "out");
       write_file(dir / "out/.keep", "");
     },
     "out", 1, "kavrel-recover: out: not empty, and holds no run of kavrel-recover\n"},
    {"OtherInputs",
     [](const TempDir& dir) {
       run_recover({"--no-rebuild", "-o", "out", "other.jpg"}, dir.path());
     },
     "out", 1,
     "kavrel-recover: out: holds a run of other inputs or options (input other.jpg there, "
     "photo.jpg here), started by: kavrel-recover --no-rebuild -o out other.jpg: run that to "
     "resume it, or give a new folder\n"},
    {"MoreInputs",
     [](const TempDir& dir) {
       run_recover({"--no-rebuild", "-o", "out", "photo.jpg", "other.jpg"}, dir.path());
     },
     "out", 1,
     "kavrel-recover: out: holds a run of other inputs or options (2 inputs there, 1 here), "
     "started by: kavrel-recover --no-rebuild -o out photo.jpg other.jpg: run that to resume "
     "it, or give a new folder\n"},
    {"OtherOptions",
     [](const TempDir& dir) {
       run_recover({"--no-rebuild", "--no-nested", "-o", "out", "photo.jpg"}, dir.path());
     },
     "out", 1,
     "kavrel-recover: out: holds a run of other inputs or options (no_nested 1 there, "
     "no_nested 0 here), started by: kavrel-recover --no-rebuild --no-nested -o out photo.jpg: "
     "run that to resume it, or give a new folder\n"},
    {"InputChangedSince",
     [](const TempDir& dir) {
       run_recover({"--no-rebuild", "-o", "out", "photo.jpg"}, dir.path());
       fs::last_write_time(dir / "photo.jpg",
                           fs::last_write_time(dir / "photo.jpg") - std::chrono::hours(1));
     },
     "out", 1,
     "kavrel-recover: out: holds a run of photo.jpg as it was before it changed (its size or "
     "time of change): it cannot resume; give a new folder\n"},
    // A run stopped before it saved what it is left its state folder and nothing else.
    {"StoppedBeforeItsRunWasSaved",
     [](const TempDir& dir) {
       fs::create_directories(dir / "out/.kavrel-recover/work");
       write_file(dir / "out/.kavrel-recover/journal", "");
     },
     "out", 0, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, RecoverFolder, testing::ValuesIn(FOLDER_CASES),
                         [](const auto& param) { return std::string(param.param.name); });

// A command whose inputs all cannot be read does nothing: it makes no folder, which the
// command put right would then find holding a run of other inputs.
TEST(RecoverOutput, NoInputToReadMakesNoFolder) {
  TempDir dir;
  write_file(dir / "photo.jpg", photo_bytes());
  const RunResult typo =
      run_recover({"--no-rebuild", "-o", "out", "photo.jpeg", "/dev/null"}, dir.path());
  EXPECT_EQ(typo.status, 1);
  EXPECT_EQ(typo.err,
            "kavrel-recover: photo.jpeg: cannot open: No such file or directory\n"
            "kavrel-recover: /dev/null: not a regular file or block device\n"
            "kavrel-recover: out: nothing done: no input can be read\n");
  EXPECT_EQ(typo.out, "");
  EXPECT_FALSE(fs::exists(dir / "out"));
  const RunResult put_right = run_recover({"--no-rebuild", "-o", "out", "photo.jpg"}, dir.path());
  EXPECT_EQ(put_right.status, 0) << put_right.err;
  EXPECT_EQ(put_right.out, PHOTO_SUMMARY);
}

// An input that cannot be opened any more, a card taken out, holds the run back until it can;
// then the same command resumes it.
TEST(RecoverOutput, AnInputGoneHoldsTheRunBackUntilItIsThere) {
  TempDir dir;
  write_file(dir / "photo.jpg", photo_bytes());
  write_file(dir / "card.img", photo_bytes());
  const std::vector<std::string> args = {"--no-rebuild", "-o", "out", "photo.jpg", "card.img"};
  ASSERT_EQ(run_recover(args, dir.path()).status, 0);
  fs::rename(dir / "card.img", dir / "card.away");
  const Files before = tree(dir / "out", true);
  const RunResult away = run_recover(args, dir.path());
  EXPECT_EQ(away.status, 1);
  EXPECT_EQ(away.err,
            "kavrel-recover: out: holds a run of card.img, which cannot be opened now: once it "
            "can, the same command resumes it\n");
  EXPECT_EQ(tree(dir / "out", true), before);
  fs::rename(dir / "card.away", dir / "card.img");
  const RunResult back = run_recover(args, dir.path());
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.err, "");
}

// Identical bytes are written once; every image is still in the report.
TEST(RecoverOutput, WritesIdenticalBytesOnce) {
  TempDir dir;
  const Bytes photo = photo_bytes();
  write_file(dir / "card.img", photo + random_bytes(1, 3000) + photo);
  const RunResult run = run_recover({"--no-rebuild", "-o", "out", "card.img"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "card.img: 4 images: 2 whole, 0 damaged, 0 unchecked, 2 nested, 0 rebuilt; 2 "
            "duplicates; 0 first pieces tried; 0 joins tried\n");
  const Files files = tree(dir / "out");
  const std::string whole = "card.img/whole/0000000000000000_160x120.jpg";
  const std::string nested = "card.img/nested/00000000000000CA_32x24.jpg";
  EXPECT_EQ(files, (Files{{"card.img/", ""},
                          {"card.img/nested/", ""},
                          {"card.img/whole/", ""},
                          {whole, photo},
                          {nested, thumb_bytes()},
                          {"report.xml", files.at("report.xml")}}));
  const ReportContents report = read_report(dir / "out/report.xml");
  ASSERT_EQ(report.rows.size(), 4u);
  const std::uint64_t second = photo.size() + 3000;
  EXPECT_EQ(report.rows[2].offset, second);
  EXPECT_EQ(report.rows[2].filename, whole);
  EXPECT_EQ(report.rows[2].duplicate_of, whole);
  EXPECT_EQ(report.rows[3].offset, second + THUMB_OFFSET);
  EXPECT_EQ(report.rows[3].filename, nested);
  EXPECT_EQ(report.rows[3].duplicate_of, nested);
  EXPECT_EQ(report.rows[3].nested_in, second);
  EXPECT_EQ(report.rows[1].duplicate_of, "");
}

struct FilterCase {
  const char* name;
  std::vector<std::string> options;
  std::vector<std::string> written;
  std::string summary;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class RecoverFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(RecoverFilter, LeavesImagesOut) {
  TempDir dir;
  write_file(dir / "photo.jpg", photo_bytes());
  std::vector<std::string> args = GetParam().options;
  args.insert(args.end(), {"--no-rebuild", "-o", "out", "photo.jpg"});
  const RunResult run = run_recover(args, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, GetParam().summary);
  std::vector<std::string> written;
  for (const auto& [name, bytes] : tree(dir / "out")) {
    if (name.back() != '/' && name != "report.xml") written.push_back(name);
  }
  EXPECT_EQ(written, GetParam().written);
  std::vector<std::string> reported;
  for (const ReportRow& row : read_report(dir / "out/report.xml").rows)
    reported.push_back(row.filename);
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, GetParam().written);
}

const FilterCase FILTER_CASES[] = {
    {"None", {}, {THUMB_NESTED, PHOTO_WHOLE}, PHOTO_SUMMARY},
    {"SizeBetween",
     {"--min-size=854"},
     {PHOTO_WHOLE},
     "photo.jpg: 1 images: 1 whole, 0 damaged, 0 unchecked, 0 nested, 0 rebuilt; 0 duplicates; 0 "
     "first pieces "
     "tried; 0 joins tried\n"},
    {"SizeExact", {"--min-size=853"}, {THUMB_NESTED, PHOTO_WHOLE}, PHOTO_SUMMARY},
    {"SizeAboveAll",
     {"--min-size=4K"},
     {},
     "photo.jpg: 0 images: 0 whole, 0 damaged, 0 unchecked, 0 nested, 0 rebuilt; 0 duplicates; 0 "
     "first pieces "
     "tried; 0 joins tried\n"},
    {"PixelsBetween",
     {"--min-pixels=769"},
     {PHOTO_WHOLE},
     "photo.jpg: 1 images: 1 whole, 0 damaged, 0 unchecked, 0 nested, 0 rebuilt; 0 duplicates; 0 "
     "first pieces "
     "tried; 0 joins tried\n"},
    {"PixelsExact", {"--min-pixels=768"}, {THUMB_NESTED, PHOTO_WHOLE}, PHOTO_SUMMARY},
    {"PixelsAboveAll",
     {"--min-pixels=19201"},
     {},
     "photo.jpg: 0 images: 0 whole, 0 damaged, 0 unchecked, 0 nested, 0 rebuilt; 0 duplicates; 0 "
     "first pieces "
     "tried; 0 joins tried\n"},
    {"NoNested",
     {"--no-nested"},
     {PHOTO_WHOLE},
     "photo.jpg: 1 images: 1 whole, 0 damaged, 0 unchecked, 0 nested, 0 rebuilt; 0 duplicates; 0 "
     "first pieces "
     "tried; 0 joins tried\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RecoverFilter, testing::ValuesIn(FILTER_CASES),
                         [](const auto& param) { return std::string(param.param.name); });

// An input that cannot be scanned is reported with its reason; the others are recovered, and
// the exit status is 1.
TEST(RecoverOutput, InputsThatCannotBeReadFailAlone) {
  TempDir dir;
  write_file(dir / "photo.jpg", photo_bytes());
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const RunResult run = run_recover(
      {"--no-rebuild", "-o", "out", "missing.jpg", "/dev/null", "pipe", "photo.jpg"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "kavrel-recover: missing.jpg: cannot open: No such file or directory\n"
            "kavrel-recover: /dev/null: not a regular file or block device\n"
            "kavrel-recover: pipe: not a regular file or block device\n");
  EXPECT_EQ(run.out,
            "missing.jpg: 0 images: 0 whole, 0 damaged, 0 unchecked, 0 nested, 0 rebuilt; 0 "
            "duplicates; 0 first pieces tried; 0 joins tried\n"
            "/dev/null: 0 images: 0 whole, 0 damaged, 0 unchecked, 0 nested, 0 rebuilt; 0 "
            "duplicates; 0 first pieces tried; 0 joins tried\n"
            "pipe: 0 images: 0 whole, 0 damaged, 0 unchecked, 0 nested, 0 rebuilt; 0 duplicates; 0 "
            "first pieces "
            "tried; 0 joins tried\n" +
                PHOTO_SUMMARY);
  const ReportContents report = read_report(dir / "out/report.xml");
  EXPECT_EQ(report.errors, (std::map<std::string, std::string>{
                               {"missing.jpg", "cannot open: No such file or directory"},
                               {"/dev/null", "not a regular file or block device"},
                               {"pipe", "not a regular file or block device"}}));
  EXPECT_EQ(report.rows.size(), 2u);
}

// Inputs of the same name, or of the name of the run's own files, get folders of their own.
TEST(RecoverOutput, InputsOfTheSameNameGetFoldersOfTheirOwn) {
  TempDir dir;
  for (const char* folder : {"a", "b"}) fs::create_directory(dir / folder);
  write_file(dir / "a/photo.jpg", photo_bytes());
  write_file(dir / "b/photo.jpg", random_bytes(2, 100) + thumb_bytes());
  write_file(dir / "report.xml", thumb_bytes());
  const RunResult run = run_recover(
      {"--no-rebuild", "-o", "out", "a/photo.jpg", "b/photo.jpg", "report.xml"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(list_dir(dir / "out"),
            (std::vector<std::string>{".kavrel-recover", ".thumbs", "index.html", "photo.jpg",
                                      "photo.jpg-2", "report.xml", "report.xml-3"}));
}

// The numbers of threads change nothing the run writes. It rebuilds, as rebuilding runs in
// threads too: the joins tried are the same.
TEST(RecoverOutput, TheSameWhateverTheNumberOfJobs) {
  TempDir dir;
  write_file(dir / "disk.img", disk_like(7, 3 << 20, test_photos()));
  const RunResult one = run_recover({"-j", "1", "-o", "one", "disk.img"}, dir.path());
  const RunResult many = run_recover({"--jobs=8", "-o", "many", "disk.img"}, dir.path());
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(many.out, one.out);
  Files one_files = tree(dir / "one");
  Files many_files = tree(dir / "many");
  // The command lines differ, and so the creators in the reports; nothing else.
  const auto report_rows = [](const std::string& path) { return read_report(path).rows; };
  EXPECT_EQ(report_rows(dir / "one/report.xml"), report_rows(dir / "many/report.xml"));
  one_files.erase("report.xml");
  many_files.erase("report.xml");
  EXPECT_EQ(one_files, many_files);
  EXPECT_GT(one_files.size(), 5u);
}

// A name that exists with other bytes is never replaced: the run stops on it. One with the same
// bytes (left by a run cut short) is kept.
TEST(RecoverOutput, NeverReplacesAFile) {
  TempDir dir;
  write_file(dir / "photo.jpg", photo_bytes());
  ASSERT_EQ(run_recover({"--no-rebuild", "-o", "out", "photo.jpg"}, dir.path()).status, 0);
  const Bytes report = read_file(dir / "out/report.xml");
  // Without its checkpoint the run starts over, and meets its own outputs.
  fs::remove(dir / "out/.kavrel-recover/checkpoint");
  RunResult run = run_recover({"--no-rebuild", "-o", "out", "photo.jpg"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(tree(dir / "out"), photo_tree(report));

  fs::remove(dir / "out/.kavrel-recover/checkpoint");
  write_file(dir / ("out/" + THUMB_NESTED), "not the thumbnail");
  run = run_recover({"--no-rebuild", "-o", "out", "photo.jpg"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "kavrel-recover: " + THUMB_NESTED +
                         ": exists already with other bytes: left as it is\n");
  EXPECT_EQ(read_file(dir / ("out/" + THUMB_NESTED)), "not the thumbnail");
  EXPECT_EQ(read_file(dir / ("out/" + PHOTO_WHOLE)), photo_bytes());
}

}  // namespace

namespace {

// A name from the command line reaches the terminal with its control characters shown, never
// as themselves: a line feed cannot split a line, an escape sequence cannot drive the terminal.
TEST(RecoverOutput, NamesReachTheTerminalWithoutControlCharacters) {
  TempDir dir;
  const std::string name = "card\n\x1B[2Jone.img";
  write_file(dir / name, photo_bytes());
  const RunResult run =
      run_recover({"--no-rebuild", "-o", "out", name, "gone\x07.img"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "card\\x0A\\x1B[2Jone.img: 2 images: 1 whole, 0 damaged, 0 unchecked, 1 nested, 0 "
            "rebuilt; 0 duplicates; 0 first pieces tried; 0 joins tried\n"
            "gone\\x07.img: 0 images: 0 whole, 0 damaged, 0 unchecked, 0 nested, 0 rebuilt; 0 "
            "duplicates; 0 first pieces tried; 0 joins tried\n");
  EXPECT_EQ(run.err, "kavrel-recover: gone\\x07.img: cannot open: No such file or directory\n");
}

}  // namespace

namespace {

// --min-pixels judges an image by its frame header: a small one whose decoding fails past
// that header is left out as a small whole one is.
TEST(RecoverOutput, FewPixelsLeftOutAlsoWhenDamagedPastTheHeader) {
  TempDir dir;
  const Bytes small = jpeg::SOI + jpeg::frame(8, 8) + jpeg::segment(0xC4, jpeg::raw({0x00})) +
                      jpeg::sos() + jpeg::scan_data() + jpeg::EOI;
  write_file(dir / "small.img", random_bytes(3, 1000) + small + random_bytes(4, 1000));
  const RunResult all = run_recover({"--no-rebuild", "-o", "all", "small.img"}, dir.path());
  EXPECT_EQ(all.out,
            "small.img: 1 images: 0 whole, 1 damaged, 0 unchecked, 0 nested, 0 rebuilt; 0 "
            "duplicates; 0 first pieces tried; 0 joins tried\n");
  const RunResult some =
      run_recover({"--no-rebuild", "--min-pixels=65", "-o", "some", "small.img"}, dir.path());
  EXPECT_EQ(some.status, 0) << some.err;
  EXPECT_EQ(some.out,
            "small.img: 0 images: 0 whole, 0 damaged, 0 unchecked, 0 nested, 0 rebuilt; 0 "
            "duplicates; 0 first pieces tried; 0 joins tried\n");
}

}  // namespace
