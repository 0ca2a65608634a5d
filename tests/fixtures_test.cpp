// Real encoder output: baseline, progressive, restart intervals, arithmetic coding, grayscale
// and an EXIF thumbnail, alone and packed into one container.
#include <string>
#include <vector>

#include "tests/e2e.h"

namespace {

using namespace test;

// One encoder-made file and what a scan of it must yield. `reports`, `images` and `dims` run in
// parallel, one entry per image, so a new image needs an entry in all three.
struct Fixture {
  std::string file;
  // Whole lines as printed when the file is scanned alone. Sizes are cut down to whole kilobytes:
  // 2000 bytes show as 1kb, 2175 as 2kb.
  std::vector<std::string> reports;
  std::vector<std::pair<std::size_t, std::size_t>> images;  // offset and size of each, in order
  // The dimension text in each output name, empty where the image scanned alone has none.
  std::vector<std::string> dims;
};

// The order matters to the packed test: the arithmetic-coded file comes after restart.jpg and
// takes its 64x40x24 there.
std::vector<Fixture> fixtures() {
  return {
      {"baseline.jpg",
       {"001: original JPEG @ 0x00000000 ->       64x40x24;      2kb\n"},
       {{0, 2175}},
       {"64x40x24"}},
      {"progressive.jpg",
       {"001: original JPEG @ 0x00000000 ->       64x40x24;      1kb\n"},
       {{0, 2000}},
       {"64x40x24"}},
      {"restart.jpg",
       {"001: original JPEG @ 0x00000000 ->       64x40x24;      2kb\n"},
       {{0, 2206}},
       {"64x40x24"}},
      // Arithmetic coding has its own frame header (SOF9), which carries no dimension text.
      {"arithmetic.jpg",
       {"001: original JPEG @ 0x00000000 ->               ;      1kb\n"},
       {{0, 1626}},
       {""}},
      {"grayscale.jpg",
       {"001: original JPEG @ 0x00000000 ->        64x40x8;      1kb\n"},
       {{0, 1627}},
       {"64x40x8"}},
      {"exif_thumbnail.jpg",
       {PHOTO_REPORT, THUMB_REPORT},
       {{0, 3722}, {THUMB_OFFSET, THUMB_SIZE}},
       {"160x120x24", "32x24x24"}},
  };
}

void PrintTo(const Fixture& fixture, std::ostream* os) { *os << fixture.file; }

class EncoderOutput : public testing::TestWithParam<Fixture> {};

TEST_P(EncoderOutput, AloneIsFoundWhole) {
  const Fixture& fixture = GetParam();
  TempDir dir;
  const Bytes bytes = read_file(fixture_path(fixture.file));
  write_file(dir / fixture.file, bytes);

  const RunResult run = run_kavrel({fixture.file}, dir.path());
  std::string scans = "\nProcessing file \"" + fixture.file + "\"...\n";
  for (const std::string& report : fixture.reports) scans += report;
  scans += "-> done, " + std::to_string(fixture.reports.size()) + " JPEG file(s) found\n";
  EXPECT_EQ(run.out, framed(scans));

  // The input is listed too, since expect_files compares the folder's whole listing.
  Files files{{fixture.file, bytes}};
  for (std::size_t i = 0; i < fixture.images.size(); ++i) {
    const auto [offset, size] = fixture.images[i];
    // Images may overlap: the EXIF photo's file holds all 3722 bytes, thumbnail included, and the
    // thumbnail's file repeats the 853 bytes from 0xCA.
    files[output_name(fixture.file, offset, fixture.dims[i])] = bytes.substr(offset, size);
  }
  expect_files(dir.path(), files);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EncoderOutput, testing::ValuesIn(fixtures()),
                         [](const testing::TestParamInfo<Fixture>& param) {
                           const std::string& file = param.param.file;
                           // GoogleTest allows no dot in a test name, so "baseline.jpg" becomes
                           // "baseline".
                           return file.substr(0, file.find('.'));
                         });

// All fixtures at sector offsets between zeros and text: each is found, in order, embedded.
// The arithmetic-coded one is named with the dimensions of the frame header read before it.
TEST(EncoderOutputPacked, EveryImageIsFoundAtItsSector) {
  TempDir dir;
  Bytes container;
  std::string scans = "\nProcessing file \"pack.bin\"...\n";
  Files files;
  int count = 0;
  // Declared outside both loops so that it carries over from one fixture to the next.
  std::string last_dims;
  for (const Fixture& fixture : fixtures()) {
    container += std::string(1000, 'T') + "\n";
    // Rounds up to a multiple of 512, then adds one more sector, so at least 512 zeros precede
    // each image. The first 1001 bytes of text round up to 1024, which puts the first image at
    // 1536.
    container.resize((container.size() + 511) / 512 * 512 + 512, '\0');
    const std::size_t base = container.size();
    const Bytes bytes = read_file(fixture_path(fixture.file));
    container += bytes;
    for (std::size_t i = 0; i < fixture.images.size(); ++i) {
      const auto [offset, size] = fixture.images[i];
      const std::string dims = fixture.dims[i].empty() ? last_dims : fixture.dims[i];
      last_dims = dims;
      // Numbering runs on through the whole container, and offsets count from its start, not the
      // fixture's.
      scans += report_line(++count, false, base + offset, dims, size);
      files[output_name("pack.bin", base + offset, dims)] = bytes.substr(offset, size);
    }
  }
  scans += "-> done, " + std::to_string(count) + " JPEG file(s) found\n";
  write_file(dir / "pack.bin", container);
  files["pack.bin"] = container;

  const RunResult run = run_kavrel({"pack.bin"}, dir.path());
  EXPECT_EQ(run.out, framed(scans));
  expect_files(dir.path(), files);
}

}  // namespace
