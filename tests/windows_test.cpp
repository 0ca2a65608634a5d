// The cross-built kavrel.exe under Wine, on the cases that matter most to Windows users: files
// dropped on the icon arrive as absolute paths with a drive letter and spaces, folders are
// named in any language, inputs may be larger than 4 GiB. Its output is the Linux program's,
// with CR LF line ends from the console's text mode.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/e2e.h"
#include "tests/jpeg_builder.h"
#include "tests/wine.h"

namespace {

using namespace test;

RunResult run_exe(const std::vector<std::string>& args, const std::string& cwd) {
  return run_under_wine(KAVREL_WINDOWS_EXE, args, cwd);
}

std::string scan_of(const std::string& path, const std::string& reports, int count) {
  return "\nProcessing file \"" + path + "\"...\n" + reports + "-> done, " + std::to_string(count) +
         " JPEG file(s) found\n";
}

// In a case's arguments and output: the Windows path of the test's folder.
const std::string HERE = "<here>";

std::string in_folder(std::string text, const TempDir& dir) {
  for (std::size_t at; (at = text.find(HERE)) != std::string::npos;) {
    text.replace(at, HERE.size(), windows_path(dir.path()));
  }
  return text;
}

struct WindowsCase {
  std::string name;
  std::function<void(const TempDir&)> setup;  // files put in the folder before the run
  std::vector<std::string> args;
  std::string scans;   // the output between the banner and the closing prompt
  std::string folder;  // the folder whose entries are compared, under the test's folder
  Files files;         // every entry of `folder` after the run
};

const std::string WORLD_NAME = "фото έλα 写真";
// A sparse input too large to read back: only its name is compared.
const std::string GIANT_INPUT = "giant.img";
constexpr std::size_t GIANT_IMAGE_OFFSET = (std::size_t{1} << 32) + 0x100;

std::vector<WindowsCase> windows_cases() {
  const Bytes baseline = read_file(fixture_path("baseline.jpg"));
  const std::string baseline_report = report_line(1, true, 0, "64x40x24", baseline.size());
  const std::string photo_scan = PHOTO_REPORT + THUMB_REPORT;
  const std::string world_folder = "my photos " + WORLD_NAME;
  const std::string world_photo = WORLD_NAME + ".jpg";
  Bytes padding;
  for (int i = 0; i < 24; ++i) padding += jpeg::app(15, Bytes(65533, 'k'));
  const Bytes big_image = jpeg::image(4000, 3000, padding);  // 1.5 MiB
  auto photo_files = [](const std::string& name) {
    return Files{{name, photo_bytes()},
                 {photo_output(name), photo_bytes()},
                 {thumb_output(name), thumb_bytes()}};
  };
  return {
      {"no_arguments_prompt_at_end_of_input",
       [](const TempDir&) {},
       {},
       "Usage: " + windows_path(KAVREL_WINDOWS_EXE) + " [name of file(s)]\n",
       "",
       {}},
      {"one_image",
       [baseline](const TempDir& dir) { write_file(dir / "b.jpg", baseline); },
       {"b.jpg"},
       scan_of("b.jpg", baseline_report, 1),
       "",
       {{"b.jpg", baseline}, {"b.jpg_00000000_64x40x24_0.jpg", baseline}}},
      {"photo_with_thumbnail",
       [](const TempDir& dir) { write_file(dir / PHOTO, photo_bytes()); },
       {PHOTO},
       scan_of(PHOTO, photo_scan, 2),
       "",
       photo_files(PHOTO)},
      {"missing_file_between_two_good_ones",
       [baseline](const TempDir& dir) {
         write_file(dir / "a.jpg", photo_bytes());
         write_file(dir / "b.jpg", baseline);
       },
       {"a.jpg", "missing.jpg", "b.jpg"},
       scan_of("a.jpg", photo_scan, 2) +
           "\nProcessing file \"missing.jpg\"...\nerror: couldn't open input file\n" +
           scan_of("b.jpg", baseline_report, 1),
       "",
       {{"a.jpg", photo_bytes()},
        {photo_output("a.jpg"), photo_bytes()},
        {thumb_output("a.jpg"), thumb_bytes()},
        {"b.jpg", baseline},
        {"b.jpg_00000000_64x40x24_0.jpg", baseline}}},
      {"folder_cannot_be_read",
       [](const TempDir& dir) { ::mkdir((dir / "folder").c_str(), 0755); },
       {"folder"},
       "\nProcessing file \"folder\"...\nerror: couldn't read input file\n-> done, 0 JPEG file(s) "
       "found\n",
       "",
       {{"folder", ""}}},
      // A file, a read-only file and a folder hold the first names; none of them is touched.
      {"taken_names_are_passed_over",
       [](const TempDir& dir) {
         write_file(dir / PHOTO, photo_bytes());
         write_file(dir / photo_output(PHOTO, 0), "mine");
         write_file(dir / photo_output(PHOTO, 1), "read-only");
         ::chmod((dir / photo_output(PHOTO, 1)).c_str(), 0444);
         ::mkdir((dir / photo_output(PHOTO, 2)).c_str(), 0755);
       },
       {PHOTO},
       scan_of(PHOTO, photo_scan, 2),
       "",
       {{PHOTO, photo_bytes()},
        {photo_output(PHOTO, 0), "mine"},
        {photo_output(PHOTO, 1), "read-only"},
        {photo_output(PHOTO, 2), ""},
        {photo_output(PHOTO, 3), photo_bytes()},
        {thumb_output(PHOTO, 3), thumb_bytes()}}},
      {"names_in_any_language_in_a_folder_with_spaces",
       [world_folder, world_photo](const TempDir& dir) {
         ::mkdir((dir / world_folder).c_str(), 0755);
         write_file(dir / world_folder + "/" + world_photo, photo_bytes());
       },
       {world_folder + "/" + world_photo},
       scan_of(world_folder + "/" + world_photo, photo_scan, 2),
       world_folder,
       photo_files(world_photo)},
      // As a file dropped on the icon arrives: a whole path with a drive letter and spaces.
      {"dropped_file_with_drive_letter",
       [](const TempDir& dir) {
         ::mkdir((dir / "dropped here").c_str(), 0755);
         write_file(dir / "dropped here/p.jpg", photo_bytes());
       },
       {HERE + "\\dropped here\\p.jpg"},
       scan_of(HERE + "\\dropped here\\p.jpg", photo_scan, 2),
       "dropped here",
       photo_files("p.jpg")},
      // An image past 4 GiB in a sparse file: found, and copied from its 64-bit offset after a
      // step back longer than any read buffer, then printed and named by the low 32 bits.
      {"image_past_4_gib",
       [big_image](const TempDir& dir) {
         std::ofstream out(dir / GIANT_INPUT, std::ios::binary);
         out.seekp(static_cast<std::streamoff>(GIANT_IMAGE_OFFSET));
         out.write(big_image.data(), static_cast<std::streamsize>(big_image.size()));
       },
       {GIANT_INPUT},
       scan_of(GIANT_INPUT,
               report_line(1, false, GIANT_IMAGE_OFFSET, "4000x3000x24", big_image.size()), 1),
       "",
       {{GIANT_INPUT, ""},
        {output_name(GIANT_INPUT, GIANT_IMAGE_OFFSET, "4000x3000x24"), big_image}}},
  };
}

void PrintTo(const WindowsCase& windows_case, std::ostream* os) { *os << windows_case.name; }

class WindowsBuild : public testing::TestWithParam<WindowsCase> {};

TEST_P(WindowsBuild, PrintsAndWritesAsOnLinux) {
  const WindowsCase& c = GetParam();
  TempDir dir;
  c.setup(dir);
  std::vector<std::string> args;
  for (const std::string& arg : c.args) args.push_back(in_folder(arg, dir));
  const RunResult run = run_exe(args, dir.path());
  EXPECT_EQ(run.out, framed(in_folder(c.scans, dir)));
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string folder = c.folder.empty() ? dir.path() : dir / c.folder;
  // The giant input is emptied first: reading its 4 GiB of zeros back would prove nothing.
  if (std::filesystem::exists(folder + "/" + GIANT_INPUT)) {
    write_file(folder + "/" + GIANT_INPUT, "");
  }
  expect_files(folder, c.files);
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowsBuild, testing::ValuesIn(windows_cases()),
                         [](const testing::TestParamInfo<WindowsCase>& param) {
                           return param.param.name;
                         });

}  // namespace
