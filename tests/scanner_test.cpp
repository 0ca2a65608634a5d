// The scanner's structural cases, each run in-process over every buffer size from one byte up,
// behind leading padding and on both read paths, comparing the whole output and every file
// written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <vector>

#include "carving/scanner.h"
#include "tests/jpeg_builder.h"
#include "tests/param_names.h"
#include "tests/support.h"

namespace {

using jpeg::raw;
using test::Bytes;

struct Found {
  std::size_t offset;
  std::size_t size;
  std::string dims;
};

struct ScanCase {
  std::string name;
  Bytes input;
  std::vector<Found> found;  // in the order they are written
};

// `part` as it stands in `input`, at its first place from `from` on.
Found at(const Bytes& input, const Bytes& part, const std::string& dims, std::size_t from = 0) {
  return {input.find(part, from), part.size(), dims};
}

std::vector<ScanCase> structure_cases() {
  using namespace jpeg;
  std::vector<ScanCase> cases;
  auto add = [&](std::string name, Bytes input, std::vector<Found> found) {
    cases.push_back({std::move(name), std::move(input), std::move(found)});
  };

  const Bytes photo = image(640, 480);
  add("one_image", photo, {{0, photo.size(), "640x480x24"}});
  add("image_then_one_byte", photo + "x", {{0, photo.size(), "640x480x24"}});
  add("image_after_other_bytes", "abc" + photo, {{3, photo.size(), "640x480x24"}});
  add("ff_ff_d8_starts_at_second_ff", raw({0xFF}) + photo, {{1, photo.size(), "640x480x24"}});
  add("ff_ff_ff_d8_starts_at_third_ff", raw({0xFF, 0xFF}) + photo,
      {{2, photo.size(), "640x480x24"}});
  add("odd_run_of_erased_flash", Bytes(999, '\xFF') + photo, {{999, photo.size(), "640x480x24"}});
  add("soi_then_other_byte_is_dropped", SOI + "\x01" + photo, {{3, photo.size(), "640x480x24"}});

  {
    // Progressive: tables between scans; scan data holds FF 00 and RSTn, which do not end it.
    const Bytes progressive = SOI + frame(64, 40, 3, 0xC2) + dht() + sos() + scan_data() + dht() +
                              sos() + scan_data() + raw({0xFF, 0xD7, 0x01}) + EOI;
    add("scans_with_tables_between", progressive, {{0, progressive.size(), "64x40x24"}});
  }
  {
    // At a segment boundary RSTn and SOI carry a length: their bodies, FF D9 here, are skipped.
    const Bytes rst = image(8, 8, segment(0xD0, EOI + "\x01"));
    add("restart_marker_at_boundary_has_length", rst, {{0, rst.size(), "8x8x24"}});
    const Bytes soi = image(8, 8, segment(0xD8, EOI));
    add("soi_at_boundary_has_length", soi, {{0, soi.size(), "8x8x24"}});
  }
  {
    const Bytes thumb = image(160, 120);
    const Bytes outer = image(1024, 768, app(1, Bytes("Exif\0\0", 6) + thumb));
    add("thumbnail_in_app1_after_its_photo", outer,
        {{0, outer.size(), "1024x768x24"}, at(outer, thumb, "160x120x24")});
  }
  {
    const Bytes first = image(64, 40);
    const Bytes second = SOI + frame(32, 32, 3, 0xC3) + sos() + scan_data() + EOI;
    const Bytes both = first + "..." + second;
    add("sof3_only_takes_earlier_dims", both,
        {{0, first.size(), "64x40x24"}, at(both, second, "64x40x24", first.size())});
  }
  {
    const Bytes odd =
        SOI + segment(0xC0, raw({8, 0x00, 0xFF, 0x01, 0xFF, 1, 1, 0x11, 0})) + sos() + EOI;
    add("dimension_bytes_are_big_endian", odd, {{0, odd.size(), "511x255x8"}});
    const Bytes twelve_bit = SOI + frame(10, 20, 1, 0xC1, 12) + sos() + EOI;
    add("bits_are_components_times_precision", twelve_bit, {{0, twelve_bit.size(), "10x20x12"}});
  }
  {
    const Bytes cut_length = photo + SOI + raw({0xFF, 0xE0, 0x00});
    add("end_inside_length_field", cut_length, {{0, photo.size(), "640x480x24"}});
    const Bytes cut_frame = photo + SOI + raw({0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00});
    add("end_inside_frame_header", cut_frame, {{0, photo.size(), "640x480x24"}});
    const Bytes cut_body = photo + SOI + raw({0xFF, 0xE0, 0x00, 0x10, 0x01, 0x02});
    add("end_inside_segment_body", cut_body, {{0, photo.size(), "640x480x24"}});
    const Bytes cut_scan = photo + SOI + sos() + scan_data();
    add("end_inside_scan_data", cut_scan, {{0, photo.size(), "640x480x24"}});
  }
  {
    // Length 2: an empty body; SOF0 length 8: the frame header and no component.
    const Bytes smallest =
        SOI + segment(0xE0, "") + segment(0xC0, raw({8, 0, 3, 0, 4, 1})) + sos() + EOI;
    add("smallest_lengths_skip_nothing", smallest, {{0, smallest.size(), "4x3x8"}});
  }
  {
    // Sizes are reported in whole KiB, rounded down.
    const Bytes base = image(1, 1);
    const Bytes small = image(1, 1, app(15, Bytes(1023 - base.size() - 4, 'a')));
    const Bytes exact = image(1, 1, app(15, Bytes(1024 - base.size() - 4, 'a')));
    add("size_1023_bytes", small + "-", {{0, 1023, "1x1x24"}});
    add("size_1024_bytes", exact + "-", {{0, 1024, "1x1x24"}});
  }

  // An input's first image without SOF0/SOF1/SOF2 has the empty dimension text.
  const Bytes lossless = SOI + frame(32, 32, 3, 0xC3) + sos() + scan_data() + EOI;
  add("no_frame_header_yet_gives_empty_dims", lossless, {{0, lossless.size(), ""}});

  {
    // FF bytes before a marker are fill bytes, as a trail camera writes FF FF D9.
    const Bytes fill_eoi = SOI + frame(8, 8) + sos() + scan_data() + raw({0xFF, 0xFF, 0xD9});
    add("fill_bytes_before_eoi", fill_eoi, {{0, fill_eoi.size(), "8x8x24"}});
    const Bytes fill_segment =
        SOI + raw({0xFF, 0xFF, 0xFF}) + frame(8, 8) + raw({0xFF}) + sos() + EOI;
    add("fill_bytes_before_segments", fill_segment, {{0, fill_segment.size(), "8x8x24"}});
  }
  {
    // A false SOI whose long length runs past the end: the photo inside what it skipped is found.
    const Bytes false_start = SOI + raw({0xFF, 0xE1, 0xFF, 0xFF});
    const Bytes input = false_start + photo + Bytes(100, '\x01');
    add("photo_inside_false_long_segment", input,
        {{false_start.size(), photo.size(), "640x480x24"}});
  }
  {
    // A photo cut short in its scan data, then a whole one: the cut one's walk reads the whole
    // one's SOI as a segment and its APP0 bytes as a length far past the end.
    const Bytes cut = image(64, 40);
    const Bytes whole = image(32, 16, app(0, "JFIF"));
    const Bytes input = cut.substr(0, cut.size() - 5) + whole + Bytes(50, '\x02');
    add("whole_photo_right_after_cut_one", input, {at(input, whole, "32x16x24")});
  }
  {
    // A photo stored between the two fragments of another.
    const Bytes split = image(64, 40);
    const Bytes whole = image(32, 16, app(0, "JFIF"));
    const std::size_t cut = split.size() - 6;
    const Bytes input = split.substr(0, cut) + whole + split.substr(cut);
    add("whole_photo_between_fragments", input, {at(input, whole, "32x16x24")});
  }
  {
    // Length fields below the bytes they must cover break the structure at once.
    add("length_0_drops_candidate", SOI + raw({0xFF, 0xE0, 0x00, 0x00}) + photo,
        {{6, photo.size(), "640x480x24"}});
    add("length_1_drops_candidate", SOI + raw({0xFF, 0xE0, 0x00, 0x01}) + photo,
        {{6, photo.size(), "640x480x24"}});
    // The six bytes after a frame header's short length are not read as dimensions.
    const Bytes short_sof = SOI + raw({0xFF, 0xC0, 0x00, 0x07, 0x08, 0x00, 0x10, 0x00, 0x10, 0x03});
    add("short_frame_header_not_read", short_sof + lossless,
        {{short_sof.size(), lossless.size(), ""}});
  }
  return cases;
}

// Cases print by name in test output.
void PrintTo(const ScanCase& scan_case, std::ostream* os) { *os << scan_case.name; }

// The case, the buffer capacity, the padding, the read path.
using Param = std::tuple<ScanCase, std::size_t, std::size_t, ReadPath>;

class ScanStructure : public testing::TestWithParam<Param> {};

TEST_P(ScanStructure, WritesExactlyTheImagesFound) {
  const auto& [scan_case, capacity, padding, read_path] = GetParam();
  test::TempDir dir;
  const std::string path = dir / "input.bin";
  const Bytes input = Bytes(padding, '\0') + scan_case.input;
  test::write_file(path, input);

  testing::internal::CaptureStdout();
  scan_input_file(path.c_str(), ScanOptions{capacity, read_path});
  const std::string out = testing::internal::GetCapturedStdout();

  std::string expected = "\nProcessing file \"" + path + "\"...\n";
  std::vector<std::string> names{"input.bin"};
  int count = 0;
  for (const Found& found : scan_case.found) {
    ASSERT_NE(found.offset, Bytes::npos) << "the case's image is not in its input";
    const std::size_t offset = found.offset + padding;
    expected += test::report_line(++count, offset == 0 && found.size == input.size(), offset,
                                  found.dims, found.size);
    names.push_back(test::output_name("input.bin", offset, found.dims));
  }
  expected += "-> done, " + std::to_string(count) + " JPEG file(s) found\n";
  EXPECT_EQ(out, expected);

  std::sort(names.begin(), names.end());
  ASSERT_EQ(test::list_dir(dir.path()), names);
  for (const Found& found : scan_case.found) {
    const std::size_t offset = found.offset + padding;
    EXPECT_EQ(test::read_file(dir / test::output_name("input.bin", offset, found.dims)),
              input.substr(offset, found.size))
        << "at offset " << offset;
  }
}

std::string param_name(const testing::TestParamInfo<Param>& info) {
  const auto& [scan_case, capacity, padding, read_path] = info.param;
  return scan_case.name + "_" + test::buffer_name(capacity) + "_Pad" + std::to_string(padding) +
         "_" + test::path_name(read_path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanStructure,
    testing::Combine(testing::ValuesIn(structure_cases()),
                     testing::Values(std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                                     std::size_t{64}, InputStream::DEFAULT_CAPACITY),
                     testing::Values(std::size_t{0}, std::size_t{5}),
                     testing::Values(ReadPath::BYTES, ReadPath::FAST)),
    param_name);

// Hostile structures: a head, then one unit repeated over 8 MiB.
struct HostileCase {
  std::string name;
  Bytes head;
  Bytes unit;
};

std::vector<HostileCase> hostile_cases() {
  using namespace jpeg;
  const Bytes in_scan = SOI + frame(64, 40) + sos();
  return {
      // Every candidate reads FF D8 as a long length. Searching each one again is bounded by
      // the bytes scanned, so the scan stays linear.
      {"soi_storm", "", SOI},
      {"nested_soi_with_longest_segments", "", SOI + raw({0xFF, 0xE1, 0xFF, 0xFF})},
      {"longest_segments_without_end", SOI,
       raw({0xFF, 0xE1, 0xFF, 0xFF}) + Bytes(0xFFFF - 2, '\0')},
      {"endless_fill_bytes", SOI, raw({0xFF})},
      {"endless_fill_bytes_in_scan", in_scan, raw({0xFF})},
      {"endless_restart_markers", in_scan,
       raw({0xFF, 0xD0, 0xFF, 0xD1, 0xFF, 0xD2, 0xFF, 0xD3, 0xFF, 0xD4, 0xFF, 0xD5, 0xFF, 0xD6,
            0xFF, 0xD7})},
      {"endless_stuffed_bytes", in_scan, raw({0xFF, 0x00})},
      {"soi_storm_in_scan", in_scan, SOI},
  };
}

void PrintTo(const HostileCase& hostile_case, std::ostream* os) { *os << hostile_case.name; }

class ScanHostileStructure : public testing::TestWithParam<HostileCase> {};

// Each ends (in time linear in its size, which bench/hostile.py measures; a slower scan would
// run past the test's time limit) and the photo after it is found.
TEST_P(ScanHostileStructure, EndsAndFindsThePhotoAfterIt) {
  const HostileCase& c = GetParam();
  test::TempDir dir;
  const std::string path = dir / "hostile.bin";
  Bytes input = c.head;
  while (input.size() < 8 << 20) input += c.unit;
  const Bytes photo = jpeg::image(64, 40);
  input += Bytes(1 << 17, '\0') + photo;
  test::write_file(path, input);

  testing::internal::CaptureStdout();
  scan_input_file(path.c_str());
  const std::string out = testing::internal::GetCapturedStdout();

  const std::size_t offset = input.size() - photo.size();
  EXPECT_EQ(out, "\nProcessing file \"" + path + "\"...\n" +
                     test::report_line(1, false, offset, "64x40x24", photo.size()) +
                     "-> done, 1 JPEG file(s) found\n");
  EXPECT_EQ(test::list_dir(dir.path()),
            (std::vector<std::string>{"hostile.bin",
                                      test::output_name("hostile.bin", offset, "64x40x24")}));
  EXPECT_EQ(test::read_file(dir / test::output_name("hostile.bin", offset, "64x40x24")), photo);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanHostileStructure, testing::ValuesIn(hostile_cases()),
                         [](const testing::TestParamInfo<HostileCase>& param) {
                           return param.param.name;
                         });

}  // namespace
