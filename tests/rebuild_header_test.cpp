// Rebuilding photos whose first piece ends inside their headers, in process: two photos of one
// "camera" (the same layout of headers, an Exif block of the same size with a thumbnail, other
// dates and another picture), each cut at a unit boundary in its headers, the rest of the other
// photo lying nearer each first piece than its own. Each case says where the cut falls; a photo
// rebuilt must be made of exactly its own pieces, and a first piece with no fact on its side of
// the cut that ties it to a rest is not joined at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "recover/rebuild/rebuild_input.h"
#include "recover/rebuild/units.h"
#include "tests/jpeg_encoder.h"
#include "tests/support.h"

namespace {

using test::MemoryFile;

constexpr std::uint64_t UNIT = 512;
constexpr unsigned WIDTH = 640;
constexpr unsigned HEIGHT = 480;
constexpr unsigned THUMB_SCALE = 4;  // the thumbnail is 160 by 120

void put16(std::string& out, unsigned value) {
  out += static_cast<char>(value >> 8 & 0xFF);
  out += static_cast<char>(value & 0xFF);
}

void put32(std::string& out, std::uint32_t value) {
  put16(out, value >> 16);
  put16(out, value & 0xFFFF);
}

// A TIFF directory entry: tag, type, count, and the value or its offset.
void entry(std::string& out, unsigned tag, unsigned type, std::uint32_t count,
           std::uint32_t value) {
  put16(out, tag);
  put16(out, type);
  put32(out, count);
  if (type == 3 && count == 1) {
    put16(out, value);
    put16(out, 0);
  } else {
    put32(out, value);
  }
}

// Where a photo's headers lay out their parts, alike for the photos of one camera.
struct Layout {
  // Bytes of the maker note, which lies before IFD0 in the Exif block: it moves IFD0, the dates
  // and the thumbnail on.
  std::uint32_t maker_note = 200;
  bool date_time = true;  // IFD0 holds DateTime, before the maker note
  // Where the APP1 segment ends, from the photo's start: padding after the thumbnail makes it so.
  std::size_t app1_end = 8192;
};

struct Photo {
  std::string bytes;
  // Where its parts lie, from its start.
  std::size_t ifd0 = 0;
  std::size_t thumbnail = 0;
  std::size_t thumbnail_end = 0;
  std::size_t app1_end = 0;
  std::size_t dht = 0;  // the first DHT segment
};

// The picture of seed `seed` shrunk THUMB_SCALE times, as a camera's thumbnail shows it.
std::string thumbnail_of(const std::vector<unsigned char>& pixels) {
  const unsigned w = WIDTH / THUMB_SCALE;
  const unsigned h = HEIGHT / THUMB_SCALE;
  std::vector<unsigned char> small(std::size_t{w} * h * 3);
  for (unsigned y = 0; y < h; ++y) {
    for (unsigned x = 0; x < w; ++x) {
      for (unsigned c = 0; c < 3; ++c) {
        unsigned sum = 0;
        for (unsigned dy = 0; dy < THUMB_SCALE; ++dy) {
          for (unsigned dx = 0; dx < THUMB_SCALE; ++dx)
            sum += pixels[((std::size_t{y} * THUMB_SCALE + dy) * WIDTH + x * THUMB_SCALE + dx) * 3 +
                          c];
        }
        small[(std::size_t{y} * w + x) * 3 + c] =
            static_cast<unsigned char>(sum / (THUMB_SCALE * THUMB_SCALE));
      }
    }
  }
  return test::encode_pixels(small, w, h, 3, test::EncoderSettings{75});
}

// A photo of `seed` taken at `date` ("YYYY:MM:DD HH:MM:SS"), its Exif block laid out as `layout`
// says: the block right after the SOI, then the encoder's own segments and data.
Photo make_photo(std::uint32_t seed, const std::string& date, const Layout& layout) {
  const std::vector<unsigned char> pixels = test::smooth_pixels(WIDTH, HEIGHT, 3, seed, 9);
  const std::string main = test::encode_pixels(pixels, WIDTH, HEIGHT, 3);
  const std::string thumb = thumbnail_of(pixels);
  std::mt19937 random(seed);
  // The TIFF structure: header; DateTime; maker note; IFD0; Exif IFD and its dates; IFD1; the
  // thumbnail.
  const std::uint32_t date_at = 8;
  const std::uint32_t note_at = date_at + 20;
  const std::uint32_t ifd0 = note_at + layout.maker_note;
  const unsigned ifd0_entries = layout.date_time ? 2 : 1;
  const std::uint32_t exif_ifd = ifd0 + 2 + 12 * ifd0_entries + 4;
  const std::uint32_t exif_dates = exif_ifd + 2 + 12 * 5 + 4;
  const std::uint32_t ifd1 = exif_dates + 40;
  const std::uint32_t thumb_at = ifd1 + 2 + 12 * 3 + 4;
  std::string tiff = "MM";
  put16(tiff, 42);
  put32(tiff, ifd0);
  tiff += date;
  tiff += '\0';
  for (std::uint32_t i = 0; i < layout.maker_note; ++i) tiff += static_cast<char>(random() & 0xFF);
  put16(tiff, ifd0_entries);
  if (layout.date_time) entry(tiff, 0x0132, 2, 20, date_at);
  entry(tiff, 0x8769, 4, 1, exif_ifd);
  put32(tiff, ifd1);
  put16(tiff, 5);
  entry(tiff, 0x9003, 2, 20, exif_dates);
  entry(tiff, 0x9004, 2, 20, exif_dates + 20);
  entry(tiff, 0x927C, 7, layout.maker_note, note_at);
  entry(tiff, 0xA002, 3, 1, WIDTH);
  entry(tiff, 0xA003, 3, 1, HEIGHT);
  put32(tiff, 0);
  for (int i = 0; i < 2; ++i) {
    tiff += date;
    tiff += '\0';
  }
  put16(tiff, 3);
  entry(tiff, 0x0103, 3, 1, 6);
  entry(tiff, 0x0201, 4, 1, thumb_at);
  entry(tiff, 0x0202, 4, 1, static_cast<std::uint32_t>(thumb.size()));
  put32(tiff, 0);
  EXPECT_EQ(tiff.size(), thumb_at);
  tiff += thumb;
  // APP1 from offset 2: its marker and length, "Exif\0\0", the TIFF structure, padding.
  const std::size_t tiff_offset = 2 + 4 + 6;
  EXPECT_LE(tiff_offset + tiff.size(), layout.app1_end);
  tiff.resize(layout.app1_end - tiff_offset, '\0');
  Photo photo;
  photo.bytes = "\xFF\xD8\xFF\xE1";
  put16(photo.bytes, static_cast<unsigned>(2 + 6 + tiff.size()));
  photo.bytes += std::string("Exif\0\0", 6);
  photo.bytes += tiff;
  photo.bytes += main.substr(2);
  photo.ifd0 = tiff_offset + ifd0;
  photo.thumbnail = tiff_offset + thumb_at;
  photo.thumbnail_end = photo.thumbnail + thumb.size();
  photo.app1_end = layout.app1_end;
  photo.dht = photo.bytes.find("\xFF\xC4", photo.app1_end);
  return photo;
}

// Where the cut falls in a photo's headers, from its layout.
enum class Place { IFD0, THUMBNAIL, AFTER_APP1, DHT, MAKER_NOTE };

struct HeaderCase {
  const char* name;
  Place place;
  Layout layout;
  bool rebuilt;  // whether both photos are to be rebuilt, each from its own rest
  // How much longer the second photo's maker note is: only the segments after the Exif block
  // need be alike where the cut lies past it.
  std::int64_t second_note_longer = 0;
  // Where the first photo's rest is cut again, bytes past its first scan's start (0: it lies in
  // one piece): another photo's data follows the piece that holds the rest of its headers, and
  // the last piece lies after it; with `last_missing`, it lies nowhere, and the first photo is
  // not to be rebuilt (the second still is).
  std::size_t rest_cut = 0;
  bool last_missing = false;
};

// The cut: the unit boundary inside the part `place` names.
std::size_t cut_of(const Photo& photo, Place place) {
  switch (place) {
    case Place::IFD0:
      return (photo.ifd0 + 8) / UNIT * UNIT + UNIT;
    case Place::THUMBNAIL:
      return (photo.thumbnail + 1100) / UNIT * UNIT;
    case Place::AFTER_APP1:
      return photo.app1_end;
    case Place::DHT:
      return (photo.dht + 20) / UNIT * UNIT;
    case Place::MAKER_NOTE:
      return (photo.ifd0 - 1) / UNIT * UNIT;
  }
  return 0;
}

// The two photos of the camera: their pictures' seeds and the dates they were taken.
constexpr std::uint32_t FIRST_SEED = 11;
constexpr std::uint32_t SECOND_SEED = 23;
constexpr char FIRST_DATE[] = "2021:06:01 10:00:00";
constexpr char SECOND_DATE[] = "2021:06:01 10:04:31";

// A layout whose APP1 ends `before` bytes before a unit boundary past `at_least`.
Layout ending_before(Layout layout, std::size_t at_least, std::size_t before) {
  layout.app1_end = (at_least + before + UNIT - 1) / UNIT * UNIT + UNIT - before;
  return layout;
}

std::vector<HeaderCase> cases() {
  std::vector<HeaderCase> all;
  // IFD0 straddles the cut; DateTime before it, the Exif dates after it.
  all.push_back({"CutInIfd0", Place::IFD0, Layout{1012 - 40, true, 8192}, true});
  // The thumbnail straddles the cut: its rows go on across it.
  all.push_back({"CutInThumbnail", Place::THUMBNAIL, Layout{200, true, 8192}, true});
  // The whole Exif block before the cut: the thumbnail shows the photo. Both thumbnails end in
  // the unit before the block's end (the second photo's maker note longer by as much as its
  // thumbnail is shorter): a cut a unit before would fall in a thumbnail. (Where a unit of
  // padding that nothing reads lay before the block's end, the cut could lie before or after
  // it, and the photo is not rebuilt.)
  const Photo first = make_photo(FIRST_SEED, FIRST_DATE, Layout{1000, true, 8192});
  const Photo second = make_photo(SECOND_SEED, SECOND_DATE, Layout{1000, true, 8192});
  Layout tight{1000, true, first.thumbnail_end / UNIT * UNIT + UNIT};
  all.push_back({"CutBetweenApp1AndDqt", Place::AFTER_APP1, tight, true,
                 static_cast<std::int64_t>(first.thumbnail_end) -
                     static_cast<std::int64_t>(second.thumbnail_end)});
  // Inside a Huffman table: the thumbnail before the cut shows the photo.
  const Photo probe = make_photo(FIRST_SEED, FIRST_DATE, Layout{200, true, 8192});
  all.push_back({"CutInHuffmanTable", Place::DHT,
                 ending_before(Layout{200, true, 8192}, 8192, probe.dht - probe.app1_end + 20),
                 true});
  // In the maker note, with no DateTime: nothing on the first piece's side ties it to a rest.
  all.push_back({"CutInMakerNoteWithNoTie", Place::MAKER_NOTE, Layout{1500, false, 8192}, false});
  // Cut in the Exif block, the rest in two pieces with another photo's data between them: the
  // search in order goes on from the piece that holds the rest of the headers.
  all.push_back(
      {"CutInIfd0RestInTwoPieces", Place::IFD0, Layout{1012 - 40, true, 8192}, true, 0, 6 * UNIT});
  // The same with the last piece nowhere: the piece with the rest of the headers, joined, does not
  // decode whole.
  all.push_back({"CutInIfd0RestInTwoPiecesLastMissing", Place::IFD0, Layout{1012 - 40, true, 8192},
                 true, 0, 6 * UNIT, true});
  return all;
}

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class HeaderJoinTable : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderJoinTable, RebuiltFromItsOwnRestOnly) {
  const HeaderCase& c = GetParam();
  const Photo a = make_photo(FIRST_SEED, FIRST_DATE, c.layout);
  Layout second = c.layout;
  second.maker_note = static_cast<std::uint32_t>(second.maker_note + c.second_note_longer);
  const Photo b = make_photo(SECOND_SEED, SECOND_DATE, second);
  const std::size_t cut = cut_of(a, c.place);
  ASSERT_EQ(cut, cut_of(b, c.place)) << "the two photos' layouts differ";
  ASSERT_GT(cut, 0u);
  ASSERT_LT(cut, a.app1_end + 1024);
  // A's first piece; B's rest; A's rest; B's first piece; each from a 4 KiB boundary, with
  // random bytes between.
  std::mt19937 random(5);
  std::string input;
  const auto pad_to = [&](std::size_t size) {
    while (input.size() < size) input += static_cast<char>(random() & 0xFF);
  };
  const auto next_start = [&] { return (input.size() / 4096 + 2) * 4096; };
  const std::size_t a_first = 0;
  input += a.bytes.substr(0, cut);
  pad_to(next_start());
  input += b.bytes.substr(cut);
  pad_to(next_start());
  if (c.rest_cut == 0) {
    input += a.bytes.substr(cut);
  } else {
    const std::size_t rest_cut = (a.dht + c.rest_cut) / UNIT * UNIT;
    ASSERT_LT(rest_cut + 4 * UNIT, a.bytes.size());
    input += a.bytes.substr(cut, rest_cut - cut);
    // Data of another photo of the camera, from a unit boundary inside it.
    const Photo other = make_photo(37, "2021:06:01 10:09:12", c.layout);
    const std::size_t from = (other.dht + 4 * UNIT) / UNIT * UNIT;
    ASSERT_LT(from + 12 * UNIT, other.bytes.size());
    input += other.bytes.substr(from, 12 * UNIT);
    pad_to(next_start());
    if (!c.last_missing) input += a.bytes.substr(rest_cut);
  }
  pad_to(next_start());
  const std::size_t b_first = input.size();
  input += b.bytes.substr(0, cut);
  pad_to(next_start() + 8192);

  MemoryFile file(input);
  ASSERT_GE(file.fd(), 0);
  const std::vector<UnitGrid> grids = find_unit_grids(file.fd(), input.size());
  const Rebuilder finder(file.fd(), input.size(), grids, {});
  const std::vector<std::uint64_t> starts = finder.first_pieces(0, input.size());
  ASSERT_EQ(starts, (std::vector<std::uint64_t>{a_first, b_first}));
  InputToRebuild in;
  in.fd = file.fd();
  in.size = input.size();
  in.grids = grids;
  in.threads = 2;
  const InputRebuilt rebuilt = rebuild_photos(in, starts, [] { return false; });
  std::optional<std::string> got_a;
  std::optional<std::string> got_b;
  for (const PhotoRebuilt& photo : rebuilt.photos) {
    std::string bytes;
    for (const ByteRun& run : photo.photo.runs) bytes += input.substr(run.offset, run.length);
    if (photo.photo.runs.front().offset == a_first) got_a = bytes;
    if (photo.photo.runs.front().offset == b_first) got_b = bytes;
  }
  if (!c.rebuilt) {
    EXPECT_FALSE(got_a.has_value());
    EXPECT_FALSE(got_b.has_value());
    return;
  }
  if (c.last_missing) {
    EXPECT_FALSE(got_a.has_value()) << "the first photo is rebuilt without its last piece";
  } else {
    ASSERT_TRUE(got_a.has_value()) << "the first photo is not rebuilt";
    EXPECT_TRUE(*got_a == a.bytes) << "the first photo is rebuilt from another's rest";
  }
  ASSERT_TRUE(got_b.has_value()) << "the second photo is not rebuilt";
  EXPECT_TRUE(*got_b == b.bytes) << "the second photo is rebuilt from another's rest";
}

INSTANTIATE_TEST_SUITE_P(Cuts, HeaderJoinTable, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<HeaderCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
