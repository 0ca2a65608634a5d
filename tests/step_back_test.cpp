// Every candidate that comes to nothing is searched again from two bytes into it, however far
// its walk read or skipped: false SOIs in real metadata, and crafted ones before photos, hide no
// image. The scan finds exactly what walking every candidate from its SOI finds, and its work
// stays linear in its input on structures that make many walks share the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "carving/scanner.h"
#include "fuzz/scan_invariants.h"
#include "fuzz/scan_model.h"
#include "tests/e2e.h"
#include "tests/jpeg_builder.h"
#include "tests/param_names.h"

namespace {

using jpeg::raw;
using test::Bytes;

Bytes place(Bytes input, std::size_t offset, const Bytes& part) {
  input.replace(offset, part.size(), part);
  return input;
}

// An image of exactly `size` bytes, its APP0 padded with text.
Bytes image_of_size(unsigned width, unsigned height, std::size_t size) {
  const std::size_t base = jpeg::image(width, height).size() + 4;
  return jpeg::image(width, height, jpeg::app(0, Bytes(size - base, 'j')));
}

struct StepBackCase {
  std::string name;
  Bytes input;
  std::vector<std::pair<std::size_t, std::size_t>> placed;  // offset and size of each image
};

void PrintTo(const StepBackCase& c, std::ostream* os) { *os << c.name; }

std::vector<StepBackCase> step_back_cases() {
  std::vector<StepBackCase> cases;
  const Bytes photo = test::read_file(test::fixture_path("baseline.jpg"));
  // An SOI whose APP0 is as long as a length can say: its walk skips 64 KiB.
  const Bytes false_soi = raw({0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xFF});
  {
    // Twelve bytes at the start of a file: two such SOIs hid the photo after them.
    Bytes input = place(Bytes(70000, '\0'), 0, false_soi + false_soi);
    cases.push_back({"two_false_sois_at_start", place(input, 1000, photo), {{1000, photo.size()}}});
  }
  {
    // The same pair before every 64 KiB, each with a photo behind it.
    Bytes input;
    StepBackCase c{"false_pair_before_every_64_kib", "", {}};
    for (int i = 0; i < 100; ++i) {
      Bytes block = place(Bytes(1 << 16, '\0'), 0, false_soi + false_soi);
      c.placed.push_back({input.size() + 1000, photo.size()});
      input += place(block, 1000, photo);
    }
    c.input = input;
    cases.push_back(c);
  }
  {
    // A ladder of SOIs, each opening an APP1 over the 64 KiB after it, then 20 photos.
    const Bytes rung = raw({0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xFF});
    Bytes ladder;
    while (ladder.size() < 18000) ladder += rung;
    StepBackCase c{"soi_ladder_then_photos", place(Bytes(100000, '\0'), 0, ladder), {}};
    for (std::size_t i = 0; i < 20; ++i) {
      const std::size_t offset = 20000 + i * (photo.size() + 1);
      c.input = place(c.input, offset, photo);
      c.placed.push_back({offset, photo.size()});
    }
    cases.push_back(c);
  }
  {
    // Camera metadata, 49,937 bytes: two false SOIs whose lengths (FF40, FFD8) run past its end
    // stand before a whole 160x120 thumbnail.
    Bytes text;
    while (text.size() < 49937) text += "Camera model, lens, exposure; ";
    text.resize(49937);
    Bytes input =
        place(text, 0x1F50, raw({0xD8, 0xFF, 0xD8, 0xFF, 0xD8, 0xFF, 0x40, 0xFF, 0xD8, 0xFF}));
    const Bytes thumb = jpeg::image(160, 120);
    cases.push_back(
        {"metadata_with_false_sois", place(input, 0x9D61, thumb), {{0x9D61, thumb.size()}}});
  }
  {
    // A 151,552-byte container: two false candidates read FFFF lengths through runs of FF, twice
    // each, over a 968-byte thumbnail.
    const Bytes hop = raw({0xFF, 0xFF, 0xFF, 0xE1, 0xFF, 0xFF});
    Bytes input(151552, '\0');
    for (const std::size_t soi : {std::size_t{0x100}, std::size_t{0x110}}) {
      input = place(input, soi, raw({0xFF, 0xD8}) + hop);
      input = place(input, soi + 2 + hop.size() + 0xFFFF - 2, hop);
    }
    const Bytes thumb = image_of_size(160, 120, 968);
    cases.push_back(
        {"container_with_false_hops", place(input, 0x19000, thumb), {{0x19000, thumb.size()}}});
  }
  return cases;
}

// The case, the buffer capacity, the read path.
using StepBackParam = std::tuple<StepBackCase, std::size_t, ReadPath>;

class StepBack : public testing::TestWithParam<StepBackParam> {};

TEST_P(StepBack, FindsWhatEveryCandidateWalkedFindsAndEveryPlacedImage) {
  const auto& [c, capacity, read_path] = GetParam();
  const std::vector<fuzz::ModelImage> found = fuzz::model_scan(c.input);
  for (const auto& image : c.placed) {
    EXPECT_TRUE(std::any_of(found.begin(), found.end(),
                            [&image](const fuzz::ModelImage& model_image) {
                              return model_image.offset == image.first &&
                                     model_image.size == image.second;
                            }))
        << "the image at " << image.first << " is not found";
  }
  EXPECT_EQ(fuzz::check_scan(c.input, ScanOptions{capacity, read_path}), "");
}

std::string step_back_name(const testing::TestParamInfo<StepBackParam>& info) {
  const auto& [c, capacity, read_path] = info.param;
  return c.name + "_" + test::buffer_name(capacity) + "_" + test::path_name(read_path);
}

INSTANTIATE_TEST_SUITE_P(Cases, StepBack,
                         testing::Combine(testing::ValuesIn(step_back_cases()),
                                          testing::Values(std::size_t{4096},
                                                          InputStream::DEFAULT_CAPACITY),
                                          testing::Values(ReadPath::BYTES, ReadPath::FAST)),
                         step_back_name);

// Entropy-coded data of `size` bytes: random bytes, each FF stuffed with a zero.
Bytes scan_data(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes data;
  data.reserve(size + 1);
  while (data.size() < size) {
    const char byte = static_cast<char>(random() & 0xFF);
    data.push_back(byte);
    if (byte == '\xFF') data.push_back('\0');
  }
  return data;
}

// A funnel: `sois` SOIs whose APP1 lengths all lead to one SOS at 64 KiB, followed by `data`
// bytes of entropy-coded data and a break. Small photos stand between the SOIs and the SOS, in
// what every walk skips. Returns the input and puts the photos' offsets in `photos`.
Bytes funnel(std::size_t sois, std::size_t data, std::vector<std::size_t>& photos,
             const Bytes& photo) {
  constexpr std::size_t TARGET = 1 << 16;
  Bytes input;
  for (std::size_t i = 0; i < sois; ++i) {
    input += raw({0xFF, 0xD8, 0xFF, 0xE1}) +
             jpeg::big_endian_16(static_cast<unsigned>(TARGET - input.size() - 4));
  }
  for (std::size_t offset = input.size() + 64; offset + photo.size() < TARGET - 64;
       offset += 2048) {
    photos.push_back(offset);
    if (photos.size() == 20) break;
  }
  input.resize(TARGET, '\0');
  for (const std::size_t offset : photos) input = place(input, offset, photo);
  return input + jpeg::sos() + scan_data(data, 7) + jpeg::dht() + "\x01";
}

// The whole output of a scan of `path` that finds `images` (offset, size, dims), in order.
std::string scan_output(
    const std::string& path,
    const std::vector<std::tuple<std::size_t, std::size_t, std::string>>& images) {
  std::string out = "\nProcessing file \"" + path + "\"...\n";
  int count = 0;
  for (const auto& [offset, size, dims] : images)
    out += test::report_line(++count, false, offset, dims, size);
  return out + "-> done, " + std::to_string(count) + " JPEG file(s) found\n";
}

class Funnel : public testing::TestWithParam<ReadPath> {};

// Thousands of SOIs lead into the same megabytes of scan data: its first walk reads them, every
// other one ends where it lands, and every photo they skipped is found.
TEST_P(Funnel, EveryPhotoIsFoundAndTheDataReadOnce) {
  test::TempDir dir;
  const std::string path = dir / "funnel.bin";
  const Bytes photo = jpeg::image(64, 40);
  std::vector<std::size_t> photos;
  const Bytes input = funnel(3000, 4 << 20, photos, photo);
  test::write_file(path, input);

  ScanStats stats;
  testing::internal::CaptureStdout();
  scan_input_file(path.c_str(), ScanOptions{4096, GetParam(), &stats});
  const std::string out = testing::internal::GetCapturedStdout();

  std::vector<std::tuple<std::size_t, std::size_t, std::string>> expected;
  std::vector<std::string> names{"funnel.bin"};
  for (const std::size_t offset : photos) {
    expected.push_back({offset, photo.size(), "64x40x24"});
    names.push_back(test::output_name("funnel.bin", offset, "64x40x24"));
  }
  EXPECT_EQ(out, scan_output(path, expected));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(test::list_dir(dir.path()), names);
  for (const std::size_t offset : photos)
    EXPECT_EQ(test::read_file(dir / test::output_name("funnel.bin", offset, "64x40x24")), photo);
  // The data is read once by the walks and once by the search, the rest is small: a walk of
  // the data for each SOI would take thousands of times as many steps.
  EXPECT_LT(stats.steps, input.size() / 8);
}

INSTANTIATE_TEST_SUITE_P(Paths, Funnel, testing::Values(ReadPath::BYTES, ReadPath::FAST),
                         [](const testing::TestParamInfo<ReadPath>& path_info) {
                           return test::path_name(path_info.param);
                         });

}  // namespace

namespace {

// A hostile structure: a head, one unit repeated to the size asked for, then a tail.
struct WorkCase {
  std::string name;
  Bytes head;
  Bytes unit;
  Bytes tail;
};

void PrintTo(const WorkCase& c, std::ostream* os) { *os << c.name; }

std::vector<WorkCase> work_cases() {
  using namespace jpeg;
  const Bytes in_scan = SOI + frame(64, 40) + sos();
  const Bytes photo = image(64, 40);
  std::vector<std::size_t> ignored;
  Bytes false_pair_block(1 << 16, '\0');
  false_pair_block =
      place(false_pair_block, 0,
            raw({0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xFF}) + raw({0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xFF}));
  false_pair_block = place(false_pair_block, 1000, photo);
  // Nested images: each APP0 ends with the SOI of the next image, whose walk goes on at the
  // next APP0, and all of them end at the same FF D9.
  const Bytes nesting = app(0, Bytes(1024, 'n') + SOI);
  return {
      {"soi_storm", "", SOI, ""},
      {"nested_soi_with_longest_segments", "", SOI + raw({0xFF, 0xE1, 0xFF, 0xFF}), ""},
      {"longest_segments_without_end", SOI, raw({0xFF, 0xE1, 0xFF, 0xFF}) + Bytes(0xFFFF - 2, '\0'),
       ""},
      {"endless_fill_bytes", SOI, raw({0xFF}), ""},
      {"endless_fill_bytes_in_scan", in_scan, raw({0xFF}), ""},
      {"endless_stuffed_bytes", in_scan, raw({0xFF, 0x00}), ""},
      {"soi_storm_in_scan", in_scan, SOI, ""},
      {"false_pair_before_every_64_kib", "", false_pair_block, ""},
      {"soi_ladder", "", raw({0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xFF}), ""},
      {"soi_funnels", "", funnel(3000, 1 << 18, ignored, photo), ""},
      {"nested_images", SOI, nesting, frame(64, 40) + sos() + jpeg::scan_data() + EOI},
  };
}

// The steps and reads of a scan of `c` at `size`, named so that no output can be created.
ScanStats work_at(const WorkCase& c, std::size_t size) {
  test::TempDir dir;
  const std::string path = dir / (Bytes(250, 'x') + ".bin");
  Bytes input = c.head;
  while (input.size() < size) input += c.unit;
  test::write_file(path, input + c.tail);
  ScanStats stats;
  testing::internal::CaptureStdout();
  scan_input_file(path.c_str(), ScanOptions{InputStream::DEFAULT_CAPACITY, ReadPath::FAST, &stats});
  testing::internal::GetCapturedStdout();
  return stats;
}

class LinearWork : public testing::TestWithParam<WorkCase> {};

// Four times the input takes about four times the steps and the reads, not sixteen. Both sizes
// are larger than the reader holds, so that going back costs reads in both.
TEST_P(LinearWork, StepsAndReadsGrowAsTheInput) {
  const ScanStats small = work_at(GetParam(), 4 << 20);
  const ScanStats large = work_at(GetParam(), 16 << 20);
  EXPECT_LE(large.steps, 5 * small.steps) << small.steps << " steps, then " << large.steps;
  EXPECT_LE(large.bytes_read, 5 * small.bytes_read)
      << small.bytes_read << " bytes read, then " << large.bytes_read;
}

INSTANTIATE_TEST_SUITE_P(Kinds, LinearWork, testing::ValuesIn(work_cases()),
                         [](const testing::TestParamInfo<WorkCase>& work_info) {
                           return work_info.param.name;
                         });

}  // namespace
