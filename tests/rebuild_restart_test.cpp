// Restart markers placing a photo's pieces: the photo's data decoded on its own from a restart
// marker decodes, at its place, as in the whole photo; and a join whose next piece the restart
// numbers place is kept where a bright edge of the picture crosses a few columns of the join's
// row, which the rows compared whole would take for a wrong join.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "carving/markers.h"
#include "recover/rebuild/rebuild_input.h"
#include "recover/rebuild/restart_place.h"
#include "tests/jpeg_encoder.h"
#include "tests/support.h"

namespace {

using namespace test;

constexpr std::uint64_t UNIT = 4096;

// Where each restart marker of `photo` ends, past its scan data's start.
std::vector<std::size_t> restart_ends(const Bytes& photo) {
  std::vector<std::size_t> ends;
  for (std::size_t i = scan_data_start(photo); i + 1 < photo.size(); ++i) {
    if (static_cast<unsigned char>(photo[i]) == marker::PREFIX &&
        marker::is_restart(static_cast<unsigned char>(photo[i + 1])))
      ends.push_back(i + 2);
  }
  return ends;
}

TEST(DecodeAtInterval, DecodesTheDataAsTheWholePhotoDoes) {
  struct Case {
    const char* name;
    unsigned interval;
    bool full_chroma;
  };
  const Case cases[] = {
      {"a marker every five MCUs, colour subsampled", 5, false},
      {"a marker every MCU, colour not subsampled", 1, true},
      {"a marker every row of MCUs and a half", 60, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes photo =
        encode_pixels(smooth_pixels(640, 480, 3, 5, 17), 640, 480, 3,
                      EncoderSettings{90, false, false, c.interval, {}, c.full_chroma});
    const InputFile file(photo);
    const std::string headers = photo.substr(0, scan_data_start(photo));
    RestartLayout layout;
    ASSERT_TRUE(read_restart_layout(headers, layout));
    EXPECT_EQ(layout.interval, c.interval);
    const unsigned mcu = c.full_chroma ? 1 : 2;  // an MCU's pixels across, at an eighth
    EXPECT_EQ(layout.mcus_across, 80u / mcu);
    EXPECT_EQ(layout.intervals(), (80u / mcu * 60u / mcu + c.interval - 1) / c.interval);
    const std::vector<std::size_t> ends = restart_ends(photo);
    ASSERT_EQ(ends.size() + 1, layout.intervals());
    const CapturedRows whole = decode_rows(file.fd(), {ByteRun{0, photo.size()}});
    ASSERT_TRUE(whole.whole);
    for (const std::size_t k : {std::size_t{0}, ends.size() / 3, ends.size() / 2}) {
      SCOPED_TRACE(k);
      // A unit's worth of data from just past the marker.
      const PlacedRows placed = decode_at_interval(
          file.fd(), headers, layout, ends[k], std::min(photo.size(), ends[k] + 4 * UNIT), k + 1);
      ASSERT_TRUE(placed.decoded.whole);
      ASSERT_EQ(placed.decoded.rows.size(), whole.rows.size());
      ASSERT_EQ(placed.first_mcu, (k + 1) * c.interval);
      ASSERT_GT(placed.end_mcu, placed.first_mcu);
      // Each MCU of the data's own is the whole photo's, in its first component (the others
      // are upsampled from their neighbours, still ones too).
      std::size_t differ = 0;
      for (std::uint64_t m = placed.first_mcu; m < placed.end_mcu; ++m) {
        const std::size_t row = m / layout.mcus_across * mcu;
        const std::size_t column = m % layout.mcus_across * mcu;
        for (std::size_t y = row; y < row + mcu; ++y) {
          for (std::size_t x = column; x < column + mcu; ++x) {
            if (placed.decoded.rows[y][x * 3] != whole.rows[y][x * 3]) ++differ;
          }
        }
      }
      EXPECT_EQ(differ, 0u);
      // And the MCUs before it are not: they stand in for the photo's.
      EXPECT_NE(placed.decoded.rows[0], whole.rows[0]);
    }
  }
}

// The restart numbers tell an interval's place only to within eight intervals: decoded eight
// intervals on, the data decodes whole too, and the pieces placed before a join narrow it.
// Placed where its numbers do not fit, it fails at its first marker.
TEST(DecodeAtInterval, RestartNumbersPlaceTheDataToWithinEightIntervals) {
  const Bytes photo = encode_pixels(smooth_pixels(640, 480, 3, 6, 17), 640, 480, 3,
                                    EncoderSettings{90, false, false, 5});
  const InputFile file(photo);
  const std::string headers = photo.substr(0, scan_data_start(photo));
  RestartLayout layout;
  ASSERT_TRUE(read_restart_layout(headers, layout));
  const std::vector<std::size_t> ends = restart_ends(photo);
  const std::size_t k = ends.size() / 2;
  for (const std::size_t shift : {1u, 9u, 2u, 5u}) {
    SCOPED_TRACE(shift);
    const PlacedRows placed =
        decode_at_interval(file.fd(), headers, layout, ends[k], ends[k] + UNIT, k + shift);
    EXPECT_EQ(placed.decoded.whole, shift % 8 == 1);
  }
}

// A photo with a bright bar down its right-hand quarter from row `top` to its foot.
Bytes barred(unsigned top, unsigned interval) {
  constexpr unsigned WIDTH = 640;
  constexpr unsigned HEIGHT = 480;
  std::vector<unsigned char> pixels = smooth_pixels(WIDTH, HEIGHT, 3, 8, 3);
  for (unsigned y = top; y < HEIGHT; ++y) {
    for (unsigned x = WIDTH - WIDTH / 4; x < WIDTH; ++x) {
      for (unsigned c = 0; c < 3; ++c) pixels[(std::size_t{y} * WIDTH + x) * 3 + c] = 250;
    }
  }
  return encode_pixels(pixels, WIDTH, HEIGHT, 3, EncoderSettings{90, false, false, interval});
}

std::vector<Bytes> rebuild_all(const Bytes& image) {
  const InputFile file(image);
  InputToRebuild input;
  input.fd = file.fd();
  input.size = image.size();
  UnitGrid grid;
  grid.end = image.size();
  grid.unit = UNIT;
  grid.kind = "ext4";
  input.grids = {grid};
  input.threads = 2;
  const StopToken never = [] { return false; };
  const std::vector<std::uint64_t> starts = find_first_pieces(input, Span{0, input.size}, never);
  const InputRebuilt rebuilt = rebuild_photos(input, starts, never);
  std::vector<Bytes> photos;
  for (const PhotoRebuilt& one : rebuilt.photos) {
    Bytes bytes;
    for (const ByteRun& run : one.photo.runs) bytes += image.substr(run.offset, run.length);
    photos.push_back(bytes);
  }
  return photos;
}

// The photo in two pieces, cut at the unit boundary that falls in the row of MCUs whose top the
// bar begins at, two units of text between them.
TEST(RestartPlacedJoin, RowsJudgedByColumnKeepAJoinAtAnEdge) {
  constexpr unsigned HALF_ROW = 20;  // a restart marker after each half of a row of MCUs
  bool made = false;
  for (unsigned top = 16 * 4; top < 16 * 28 && !made; top += 16) {
    const Bytes photo = barred(top, HALF_ROW);
    const std::vector<std::size_t> ends = restart_ends(photo);
    // The bytes of the row of MCUs the bar begins in.
    const std::size_t row = top / 16;
    const std::size_t from = ends[2 * row - 1];
    const std::size_t to = ends[2 * row + 1];
    const std::uint64_t cut = (from / UNIT + 1) * UNIT;
    // Well inside the row, so that the join's row is that one.
    if (cut < from + 128 || cut + 128 > to) continue;
    made = true;
    Bytes image(2 * UNIT, 't');
    image += photo.substr(0, cut);
    image += Bytes(2 * UNIT, 't');
    image += photo.substr(cut);
    image += Bytes((UNIT - image.size() % UNIT) % UNIT, '\0');
    image += Bytes(2 * UNIT, 't');
    const std::vector<Bytes> rebuilt = rebuild_all(image);
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_TRUE(rebuilt[0] == photo);
  }
  EXPECT_TRUE(made);
}

}  // namespace
