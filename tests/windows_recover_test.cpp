// The cross-built kavrel-recover.exe under Wine against the Linux build, on the same inputs with
// the same arguments: photos among other bytes, a camera card whose photos are stored in
// pieces, and names in any language. It prints the same lines (with CR LF line ends from the
// console's text mode), writes the same files, and its report has the same sources and rows.
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "tests/recover_support.h"
#include "tests/wine.h"

namespace {

// The summary lines with the number of joins tried left out.
std::string without_joins_tried(const std::string& text) {
  return std::regex_replace(text, std::regex("; [0-9]+ joins tried"), "; N joins tried");
}

using namespace test;

RunResult run_windows(const std::vector<std::string>& args, const std::string& cwd) {
  return run_under_wine(KAVREL_WINDOWS_RECOVER_EXE, args, cwd);
}

bool found_on_path(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

const std::string WORLD_NAME = "фото έλα 写真";

struct RecoverCase {
  std::string name;
  std::vector<std::string> make;   // make_cards.py's arguments, or none
  std::vector<std::string> tools;  // what making the input needs
  std::string input;
  std::string output;
  std::string folder = "";  // made before the run, under the test's folder, if not ""
};

// A folder whose path, from the test's folder on, is past Windows' 260 characters.
std::string deep_folder() {
  std::string path;
  for (int i = 0; i < 6; ++i)
    path += (path.empty() ? "" : "/") + std::string(60, static_cast<char>('a' + i));
  return path;
}

std::vector<RecoverCase> recover_cases() {
  return {
      {"photos_among_other_bytes", {}, {}, "disk.img", "out"},
      {"names_in_any_language", {}, {}, WORLD_NAME + ".img", "вывод " + WORLD_NAME},
      {"camera_card_in_pieces",
       {"fat", "card.img", "16M", "2K", "truth.txt", "--fat", "16", "--seed", "5", "--largest",
        "400K"},
       {"mformat", "mcopy", "jpegtran", "cjpeg"},
       "card.img",
       "out"},
      {"paths_past_260_characters",
       {},
       {},
       deep_folder() + "/disk.img",
       deep_folder() + "/out",
       deep_folder()},
  };
}

void PrintTo(const RecoverCase& item, std::ostream* out) { *out << item.name; }

class WindowsRecover : public ::testing::TestWithParam<RecoverCase> {};

TEST_P(WindowsRecover, WritesWhatTheLinuxBuildWrites) {
  const RecoverCase& item = GetParam();
  for (const std::string& tool : item.tools) {
    if (!found_on_path(tool)) GTEST_SKIP() << tool << " is not installed: it makes the input";
  }
  TempDir linux_dir;
  TempDir windows_dir;
  if (!item.folder.empty()) {
    std::filesystem::create_directories(linux_dir / item.folder);
    std::filesystem::create_directories(windows_dir / item.folder);
  }
  if (item.make.empty()) {
    const Bytes disk = disk_like(7, 3 << 20, test_photos());
    write_file(linux_dir / item.input, disk);
    write_file(windows_dir / item.input, disk);
  } else {
    std::vector<std::string> words{"python3",
                                   std::string(KAVREL_SOURCE_DIR) + "/bench/make_cards.py"};
    words.insert(words.end(), item.make.begin(), item.make.end());
    const RunResult made = run_command("python3", words, linux_dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    write_file(windows_dir / item.input, read_file(linux_dir / item.input));
  }
  const std::vector<std::string> args{"-j", "4", "-o", item.output, item.input};
  const RunResult on_linux = run_recover(args, linux_dir.path());
  ASSERT_EQ(on_linux.status, 0) << on_linux.err;
  const RunResult on_windows = run_windows(args, windows_dir.path());
  EXPECT_EQ(on_windows.status, 0) << on_windows.err;
  EXPECT_EQ(on_windows.err, "");
  // The joins tried are counted as the work was done, which differs where the decoder's state
  // cannot be kept between joins (the library is linked statically there): the photos found
  // and rebuilt may not.
  EXPECT_EQ(without_joins_tried(on_windows.out), without_joins_tried(on_linux.out));

  // Every file but the report, whose command line names the program as it was started.
  Files linux_files = tree(linux_dir / item.output);
  Files windows_files = tree(windows_dir / item.output);
  EXPECT_GT(linux_files.size(), 3u);
  linux_files.erase("report.xml");
  windows_files.erase("report.xml");
  EXPECT_EQ(windows_files, linux_files);
  const ReportContents linux_report = read_report(linux_dir / (item.output + "/report.xml"));
  const ReportContents windows_report = read_report(windows_dir / (item.output + "/report.xml"));
  EXPECT_FALSE(linux_report.rows.empty());
  EXPECT_EQ(windows_report.rows, linux_report.rows);
  EXPECT_EQ(windows_report.sources, linux_report.sources);
  EXPECT_EQ(windows_report.errors, linux_report.errors);
  EXPECT_EQ(windows_report.libraries, linux_report.libraries);
}

INSTANTIATE_TEST_SUITE_P(Inputs, WindowsRecover, ::testing::ValuesIn(recover_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// A second run in the same folder reads the state the first left, by the folder's handle, and
// finds the work done: it prints what the Linux build prints then and changes no file.
TEST(WindowsRecover, ASecondRunInTheFolderFindsItsWorkDone) {
  TempDir dir;
  write_file(dir / "disk.img", disk_like(8, 1 << 20, test_photos()));
  const std::vector<std::string> args{"-o", "out", "disk.img"};
  const RunResult first = run_windows(args, dir.path());
  ASSERT_EQ(first.status, 0) << first.err;
  const Files files = tree(dir / "out");
  const RunResult second = run_windows(args, dir.path());
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(tree(dir / "out"), files);
  TempDir linux_dir;
  write_file(linux_dir / "disk.img", read_file(dir / "disk.img"));
  ASSERT_EQ(run_recover(args, linux_dir.path()).status, 0);
  EXPECT_EQ(second.out, run_recover(args, linux_dir.path()).out);
}

// Ranges of an input recovered apart and merged: the merge opens each part's folder by the path
// given, and takes in its state and files.
TEST(WindowsRecover, MergesRangesAsTheLinuxBuildDoes) {
  using Runner = RunResult (*)(const std::vector<std::string>&, const std::string&);
  const Bytes disk = disk_like(9, 2 << 20, test_photos());
  auto merged = [&](Runner run, const TempDir& dir) {
    write_file(dir / "disk.img", disk);
    std::filesystem::create_directory(dir / "parts");
    for (const auto& [range, folder] :
         {std::pair<std::string, std::string>{"0:1048576", "a"}, {"1048576:", "b"}}) {
      const RunResult part = run(
          {"--no-rebuild", "--range=" + range, "-o", "parts/" + folder, "disk.img"}, dir.path());
      EXPECT_EQ(part.status, 0) << part.err;
    }
    return run({"--merge", "-o", "merged", "--part=1:parts/a", "--part=1:parts/b", "disk.img"},
               dir.path());
  };
  TempDir linux_dir;
  TempDir windows_dir;
  const RunResult on_linux = merged(run_recover, linux_dir);
  ASSERT_EQ(on_linux.status, 0) << on_linux.err;
  const RunResult on_windows = merged(run_windows, windows_dir);
  EXPECT_EQ(on_windows.status, 0) << on_windows.err;
  EXPECT_EQ(on_windows.out, on_linux.out);
  Files linux_files = tree(linux_dir / "merged");
  Files windows_files = tree(windows_dir / "merged");
  EXPECT_GT(linux_files.size(), 3u);
  linux_files.erase("report.xml");
  windows_files.erase("report.xml");
  EXPECT_EQ(windows_files, linux_files);
  EXPECT_EQ(read_report(windows_dir / "merged/report.xml").rows,
            read_report(linux_dir / "merged/report.xml").rows);
}

// The folder calls one by one, by a Windows program built with kavrel-recover.exe: locks, names
// made, moved without replacing, replaced, removed, read by offset, flushed, files with a second
// name refused, paths past 260 characters. A link to a folder outside is planted in the output
// folder, which the program puts to the test where the system shows it as a reparse point.
TEST(WindowsRecover, KeepsTheFolderPromises) {
  TempDir dir;
  TempDir elsewhere;
  std::filesystem::create_directory(dir / "out");
  std::filesystem::create_directory_symlink(elsewhere.path(), dir / "out/outside");
  const std::string probe =
      std::filesystem::path(KAVREL_WINDOWS_RECOVER_EXE).parent_path() / "kavrel_folders_probe.exe";
  RunResult run = run_under_wine(probe, {windows_path(dir.path())}, dir.path());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\n0 failed\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

}  // namespace
