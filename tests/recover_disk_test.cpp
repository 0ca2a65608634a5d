// A disk-like input made by bench/make_inputs.py, with cut and spliced photos among whole ones:
// every placed photo and the images inside it come back byte for byte and whole, every cut or
// spliced one found is damaged, and the report's rows are checked against the input.
#include <filesystem>
#include <sstream>

#include "carving/scanner.h"
#include "carving/workspace.h"
#include "tests/recover_support.h"

namespace {

using namespace test;
namespace fs = std::filesystem;

struct Placed {
  std::uint64_t offset;
  std::uint64_t length;
  std::string kind;
  std::string name;
};

std::vector<Placed> read_manifest(const std::string& path) {
  std::vector<Placed> placed;
  std::istringstream lines(read_file(path));
  Placed photo;
  while (lines >> photo.offset >> photo.length >> photo.kind >> photo.name) placed.push_back(photo);
  return placed;
}

std::string photo_path(const std::string& name) {
  const std::string fixture = fixture_path(name);
  return fs::exists(fixture) ? fixture : corpus_dir() + "/" + name;
}

// The images the scanner finds in a photo alone, as offsets in it and lengths.
std::vector<std::pair<std::uint64_t, std::uint64_t>> images_in(const std::string& path) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> images;
  Workspace& space = workspace();
  InputStream input(space.block_capacity, ReadPath::FAST, space.read_blocks);
  EXPECT_TRUE(input.open(path.c_str()));
  FileScan scan(path.c_str(), input);
  scan_images(scan, ImageSink{[](FileScan& s, void* found) {
                                static_cast<decltype(images)*>(found)->emplace_back(
                                    s.image_start, s.input.offset() - s.image_start);
                              },
                              &images});
  return images;
}

TEST(RecoverDisk, EveryPlacedPhotoWholeEveryDamagedOneDamaged) {
  TempDir dir;
  const RunResult made = run_command(
      "python3",
      {"python3", std::string(KAVREL_SOURCE_DIR) + "/bench/make_inputs.py", "disk", "48M",
       dir / "disk.img", "--seed", "3", "--damaged", "0.3", "--manifest", dir / "placed.txt"},
      dir.path());
  if (made.status == 127) GTEST_SKIP() << "python3 is not there to run bench/make_inputs.py";
  ASSERT_EQ(made.status, 0) << made.err;
  const Bytes disk = read_file(dir / "disk.img");
  const RunResult run =
      run_recover({"--no-rebuild", "-j", "4", "-o", "out", "disk.img"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");

  const ReportContents report = read_report(dir / "out/report.xml");
  std::map<std::uint64_t, ReportRow> rows;
  for (const ReportRow& row : report.rows) {
    rows[row.offset] = row;
    const Bytes bytes = disk.substr(row.offset, row.length);
    EXPECT_EQ(row.sha256, sha256_hex(bytes));
    EXPECT_EQ(read_file(dir / ("out/" + row.filename)), bytes) << row.filename;
  }
  int whole = 0, damaged = 0;
  for (const Placed& photo : read_manifest(dir / "placed.txt")) {
    if (photo.kind == "whole") {
      ++whole;
      for (const auto& [at, length] : images_in(photo_path(photo.name))) {
        const auto row = rows.find(photo.offset + at);
        ASSERT_NE(row, rows.end()) << photo.name << " +" << at;
        EXPECT_EQ(row->second.length, length) << photo.name << " +" << at;
        EXPECT_EQ(row->second.state, "whole") << photo.name << " +" << at;
        // Its thumbnails are nested in it. The photo itself may be too, in a false image that
        // a cut one before it opened and that ends with it.
        if (at > 0) {
          EXPECT_TRUE(row->second.nested_in.has_value()) << photo.name << " +" << at;
        }
      }
    } else {
      const auto row = rows.find(photo.offset);
      if (row == rows.end()) continue;  // its structure broke: the scanner found no image there
      ++damaged;
      EXPECT_EQ(row->second.state, "damaged") << photo.kind << " " << photo.name;
      EXPECT_LE(*row->second.failed_at, row->second.length);
    }
  }
  EXPECT_GT(whole, 10);
  // The spliced photos take their data from the large shared camera photos.
  if (!corpus_dir().empty()) {
    EXPECT_GT(damaged, 3);
  }
}

}  // namespace
