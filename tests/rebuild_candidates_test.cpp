// The index of units that may hold a piece of a photo's data: made here on ext4-like layouts of
// 4 KiB units, photos of the encoder cut into pieces laid out of order (the second piece before
// the first), with and without restart markers, among units of text, zeros and another photo
// found whole. The index holds exactly the units of data not held, and restart numbers rank the
// true next and earlier piece first and never prune it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "carving/markers.h"
#include "recover/rebuild/candidates.h"
#include "recover/rebuild/rebuild_input.h"
#include "tests/jpeg_encoder.h"
#include "tests/support.h"

namespace {

using namespace test;

constexpr std::uint64_t UNIT = 4096;

Bytes picture(unsigned width, unsigned height, std::uint32_t seed, unsigned restart_interval) {
  return encode_pixels(smooth_pixels(width, height, 3, seed, 17), width, height, 3,
                       EncoderSettings{90, false, false, restart_interval});
}

UnitFeatures features_of(const Bytes& bytes, bool& data) {
  UnitFeatures features;
  data = read_unit_features(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                            features);
  return features;
}

TEST(UnitFeatures, TellDataFromWhatCannotBeIt) {
  const Bytes photo = picture(512, 384, 1, 4);
  const std::size_t data = scan_data_start(photo);
  ASSERT_GT(photo.size(), data + 3 * UNIT);
  struct Case {
    const char* name;
    Bytes bytes;
    bool is_data;
  };
  Bytes out_of_sequence = photo.substr(data, UNIT);
  {
    // Make the second restart marker in it skip a number.
    std::size_t seen = 0;
    for (std::size_t i = 0; i + 1 < out_of_sequence.size(); ++i) {
      const auto code = static_cast<unsigned char>(out_of_sequence[i + 1]);
      if (static_cast<unsigned char>(out_of_sequence[i]) == 0xFF && marker::is_restart(code) &&
          ++seen == 2) {
        out_of_sequence[i + 1] = static_cast<char>(marker::RST0 + (code - marker::RST0 + 2) % 8);
        break;
      }
    }
    ASSERT_EQ(seen, 2u);
  }
  const Case cases[] = {
      {"the photo's data", photo.substr(data, UNIT), true},
      {"the photo's start", photo.substr(0, UNIT), false},
      {"text", Bytes(UNIT / 8, 'x') + std::string(UNIT - UNIT / 8, 'a'), false},
      {"zeros", Bytes(UNIT, '\0'), false},
      {"a marker out of place", photo.substr(data, 600) + "\xFF\xC4" + photo.substr(data, 600),
       false},
      {"restart markers out of sequence", out_of_sequence, false},
  };
  for (const Case& c : cases) {
    bool is_data = false;
    features_of(c.bytes, is_data);
    EXPECT_EQ(is_data, c.is_data) << c.name;
  }
}

TEST(UnitFeatures, SayWhereRestartMarkersAndTheEoiStand) {
  const Bytes photo = picture(512, 384, 2, 4);
  const std::size_t data = scan_data_start(photo);
  // The last unit's worth of the photo, with the EOI, then zeros.
  const Bytes tail = photo.substr(photo.size() - 3000) + Bytes(UNIT - 3000, '\0');
  bool is_data = false;
  const UnitFeatures last = features_of(tail, is_data);
  EXPECT_TRUE(is_data);
  EXPECT_EQ(last.eoi_at, 3000 - 2);
  // Its statistics are those of the data before the EOI, not of the zeros after.
  EXPECT_GT(last.high_per_mille, 250);
  EXPECT_LT(last.zero_per_mille, 1000 / 32);

  const Bytes middle = photo.substr(data, UNIT);
  const UnitFeatures features = features_of(middle, is_data);
  ASSERT_TRUE(is_data);
  ASSERT_GE(features.restarts, 2u);
  // The first marker in the data of a photo with restart markers is RST0.
  EXPECT_EQ(features.first_restart, 0);
  const auto first = static_cast<std::size_t>(features.first_restart_at);
  EXPECT_EQ(static_cast<unsigned char>(middle[first]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(middle[first + 1]), marker::RST0);
  const auto at = static_cast<std::size_t>(features.last_restart_at);
  EXPECT_EQ(static_cast<unsigned char>(middle[at + 1]), marker::RST0 + features.last_restart);
  EXPECT_EQ(features.last_restart, static_cast<int>((features.restarts - 1) % 8));
  EXPECT_EQ(features.eoi_at, -1);
}

// An ext4-like layout: `units` units of 4 KiB, the photo's pieces at the units given (each piece
// `lengths` units, the last as long as what is left), another photo whole at unit 40, text and
// zeros elsewhere.
struct Layout {
  Bytes image;
  std::vector<std::uint64_t> piece_units;
  std::vector<std::uint64_t> piece_lengths;  // in units
  Span whole{};
};

Layout lay_out(const Bytes& photo, const Bytes& other, const std::vector<std::uint64_t>& at,
               std::uint64_t units = 64) {
  Layout layout;
  layout.image.assign(units * UNIT, '\0');
  for (std::uint64_t u = 0; u < units; u += 3)
    std::fill_n(layout.image.begin() + static_cast<std::ptrdiff_t>(u * UNIT), UNIT / 2, 't');
  const std::uint64_t photo_units = (photo.size() + UNIT - 1) / UNIT;
  const std::uint64_t each = photo_units / at.size();
  std::uint64_t from = 0;
  for (std::size_t p = 0; p < at.size(); ++p) {
    const std::uint64_t length = p + 1 == at.size() ? photo_units - from : each;
    const Bytes piece = photo.substr(from * UNIT, length * UNIT);
    std::fill_n(layout.image.begin() + static_cast<std::ptrdiff_t>(at[p] * UNIT), length * UNIT,
                '\0');
    layout.image.replace(at[p] * UNIT, piece.size(), piece);
    layout.piece_units.push_back(at[p]);
    layout.piece_lengths.push_back(length);
    from += length;
  }
  const std::uint64_t whole_at = 40 * UNIT;
  layout.image.replace(whole_at, other.size(), other);
  layout.whole = Span{whole_at, whole_at + other.size()};
  return layout;
}

UnitGrid grid_of(const Bytes& image) {
  UnitGrid grid;
  grid.begin = 0;
  grid.end = image.size();
  grid.base = 0;
  grid.unit = UNIT;
  grid.kind = "ext4";
  return grid;
}

// The unit offsets of a layout's photo pieces, in the photo's order.
std::vector<std::uint64_t> photo_units(const Layout& layout) {
  std::vector<std::uint64_t> units;
  for (std::size_t p = 0; p < layout.piece_units.size(); ++p) {
    for (std::uint64_t u = 0; u < layout.piece_lengths[p]; ++u)
      units.push_back((layout.piece_units[p] + u) * UNIT);
  }
  return units;
}

// The number of the last restart marker in `photo` before `at`, -1 when none.
int last_restart_before(const Bytes& photo, std::size_t data, std::size_t at) {
  int last = -1;
  for (std::size_t i = data; i + 1 < at; ++i) {
    if (static_cast<unsigned char>(photo[i]) != 0xFF) continue;
    const auto code = static_cast<unsigned char>(photo[i + 1]);
    if (marker::is_restart(code)) last = code - marker::RST0;
    ++i;
  }
  return last;
}

TEST(CandidateIndex, HoldsTheDataUnitsNotHeldAndRanksByRestartNumbers) {
  struct Case {
    const char* name;
    unsigned restart_interval;
    std::vector<std::uint64_t> at;
  };
  const Case cases[] = {
      {"three pieces, the second before the first, restart markers", 8, {10, 3, 20}},
      {"three pieces, the second before the first, no restart markers", 0, {10, 3, 20}},
      {"five pieces out of order, restart markers", 8, {30, 2, 17, 9, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes photo = picture(640, 480, 3, c.restart_interval);
    const Bytes other = picture(256, 192, 4, c.restart_interval);
    ASSERT_GT(photo.size(), c.at.size() * 2 * UNIT);
    const Layout layout = lay_out(photo, other, c.at);
    const InputFile file(layout.image);
    const UnitGrid grid = grid_of(layout.image);
    CandidateIndex index =
        CandidateIndex::build(file.fd(), layout.image.size(), grid, {layout.whole});
    EXPECT_TRUE(index.complete());
    EXPECT_EQ(index.bytes_read(), layout.image.size());

    // Every unit of the photo but its first (its headers, an SOI) and none of the others: text,
    // zeros and the photo found whole are left out.
    std::vector<std::uint64_t> expected = photo_units(layout);
    expected.erase(expected.begin());
    std::sort(expected.begin(), expected.end());
    std::vector<std::uint64_t> indexed;
    for (const UnitFeatures& unit : index.units()) indexed.push_back(unit.at);
    EXPECT_EQ(indexed, expected);

    // The units that head a run of data units: each later piece's first, and the first piece's
    // second (its first, the SOI's, cannot be data); none within a piece.
    std::vector<std::uint64_t> heads{(layout.piece_units[0] + 1) * UNIT};
    for (std::size_t p = 1; p < layout.piece_units.size(); ++p)
      heads.push_back(layout.piece_units[p] * UNIT);
    std::sort(heads.begin(), heads.end());
    std::vector<std::uint64_t> indexed_heads;
    for (const UnitFeatures& unit : index.units()) {
      if (unit.head) indexed_heads.push_back(unit.at);
    }
    EXPECT_EQ(indexed_heads, heads);

    // At each cut between pieces, the true next piece is never pruned, and with restart
    // markers it comes first; the true piece before the next is never pruned either.
    const std::size_t data = scan_data_start(photo);
    std::uint64_t from = 0;
    for (std::size_t p = 0; p + 1 < layout.piece_units.size(); ++p) {
      from += layout.piece_lengths[p];
      const int last = last_restart_before(photo, data, from * UNIT);
      const std::uint64_t next = layout.piece_units[p + 1] * UNIT;
      const std::vector<const UnitFeatures*> after = index.ranked_after(last);
      const auto found = std::find_if(after.begin(), after.end(),
                                      [&](const UnitFeatures* unit) { return unit->at == next; });
      ASSERT_NE(found, after.end()) << "piece " << p + 2;
      const UnitFeatures* starts = index.find(next);
      ASSERT_NE(starts, nullptr);
      const std::uint64_t end_unit = (layout.piece_units[p] + layout.piece_lengths[p] - 1) * UNIT;
      const std::vector<const UnitFeatures*> before = index.ranked_before(starts->first_restart);
      EXPECT_NE(std::find_if(before.begin(), before.end(),
                             [&](const UnitFeatures* unit) { return unit->at == end_unit; }),
                before.end())
          << "piece " << p + 1;
      if (c.restart_interval == 0) {
        // Nothing to rank by: every unit in the order of their offsets.
        EXPECT_EQ(after.size(), index.units().size());
        continue;
      }
      EXPECT_EQ(index.restart_fit(last, *starts), CandidateIndex::Fit::FITS);
      // Restart numbers prune most of the others (one number in eight fits).
      EXPECT_LT(after.size() * 2, index.units().size()) << "piece " << p + 2;
    }

    // The units of a piece taken are no longer given.
    const std::uint64_t second = layout.piece_units[1] * UNIT;
    index.take(Span{second, second + layout.piece_lengths[1] * UNIT});
    EXPECT_EQ(index.find(second), nullptr);
    for (const UnitFeatures* unit : index.ranked_after(-1)) {
      EXPECT_FALSE(unit->at >= second && unit->at < second + layout.piece_lengths[1] * UNIT);
    }
  }
}

// An index built in stretches and appended one after another is the index built at once.
TEST(CandidateIndex, BuiltInStretchesIsTheSame) {
  const Bytes photo = picture(640, 480, 3, 8);
  const Layout layout = lay_out(photo, picture(256, 192, 4, 8), {10, 3, 20});
  const InputFile file(layout.image);
  const UnitGrid grid = grid_of(layout.image);
  const CandidateIndex once =
      CandidateIndex::build(file.fd(), layout.image.size(), grid, {layout.whole});
  for (const std::uint64_t cut : {std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{33}}) {
    UnitGrid first = grid;
    first.end = cut * UNIT;
    UnitGrid second = grid;
    second.begin = cut * UNIT;
    CandidateIndex index =
        CandidateIndex::build(file.fd(), layout.image.size(), first, {layout.whole});
    index.append(CandidateIndex::build(file.fd(), layout.image.size(), second, {layout.whole}));
    EXPECT_EQ(index.grid().begin, grid.begin);
    EXPECT_EQ(index.grid().end, grid.end);
    EXPECT_EQ(index.bytes_read(), once.bytes_read());
    ASSERT_EQ(index.units().size(), once.units().size()) << cut;
    for (std::size_t i = 0; i < once.units().size(); ++i) {
      EXPECT_EQ(index.units()[i].at, once.units()[i].at);
      EXPECT_EQ(index.units()[i].first_restart, once.units()[i].first_restart);
      EXPECT_EQ(index.units()[i].last_restart, once.units()[i].last_restart);
      EXPECT_EQ(index.units()[i].head, once.units()[i].head) << i;
    }
  }
  // One that would hold more than its most units keeps the first ones, and says it stopped short.
  const CandidateIndex few =
      CandidateIndex::build(file.fd(), layout.image.size(), grid, {layout.whole}, {}, 3);
  EXPECT_FALSE(few.complete());
  ASSERT_EQ(few.units().size(), 3u);
  EXPECT_EQ(few.units()[2].at, once.units()[2].at);
}

// The nearest units after a cut, found by going out from it both ways, are those that ranking
// every unit gives: the ones whose restart number fits first, then those that say nothing, each
// nearest the cut first and the lower offset first at the same distance; with units taken, of
// run heads only or of every unit, for cuts at, between, before and past the units, and as many
// as asked or fewer.
TEST(CandidateIndex, NearestAfterIsWhatRankingEveryUnitGives) {
  for (const unsigned restart_interval : {0u, 4u}) {
    SCOPED_TRACE(restart_interval);
    const Bytes photo = picture(640, 480, 3, restart_interval);
    const Layout layout = lay_out(photo, picture(256, 192, 4, restart_interval), {30, 2, 17, 9});
    const InputFile file(layout.image);
    CandidateIndex index = CandidateIndex::build(file.fd(), layout.image.size(),
                                                 grid_of(layout.image), {layout.whole});
    ASSERT_GT(index.units().size(), 10u);
    for (const bool taken : {false, true}) {
      if (taken) index.take(Span{18 * UNIT, 21 * UNIT});
      for (int last = -1; last < 8; ++last) {
        for (const std::uint64_t cut :
             {std::uint64_t{0}, 3 * UNIT, 17 * UNIT + 100, 20 * UNIT, 35 * UNIT, 70 * UNIT}) {
          for (const bool heads_only : {false, true}) {
            std::vector<const UnitFeatures*> ranked = index.ranked_after(last);
            if (heads_only)
              std::erase_if(ranked, [](const UnitFeatures* unit) { return !unit->head; });
            const auto distance = [cut](const UnitFeatures* unit) {
              return unit->at > cut ? unit->at - cut : cut - unit->at;
            };
            std::stable_sort(
                ranked.begin(), ranked.end(), [&](const UnitFeatures* a, const UnitFeatures* b) {
                  const bool a_fits =
                      CandidateIndex::restart_fit(last, *a) == CandidateIndex::Fit::FITS;
                  const bool b_fits =
                      CandidateIndex::restart_fit(last, *b) == CandidateIndex::Fit::FITS;
                  if (a_fits != b_fits) return a_fits;
                  if (distance(a) != distance(b)) return distance(a) < distance(b);
                  return a->at < b->at;
                });
            for (const std::size_t most : {std::size_t{0}, std::size_t{1}, std::size_t{5},
                                           ranked.size(), ranked.size() + 7}) {
              std::vector<const UnitFeatures*> expected = ranked;
              expected.resize(std::min(most, ranked.size()));
              EXPECT_EQ(index.nearest_after(last, cut, most, heads_only), expected)
                  << "taken " << taken << ", last " << last << ", cut " << cut << ", heads "
                  << heads_only << ", most " << most;
            }
          }
        }
      }
    }
  }
}

// A photo left to search in any order has a cut point to search from only where its first piece
// decodes into its data and it is high enough for rows to bear out a join: without one, no
// index is read for it.
TEST(RebuildAnyOrder, ACutPointToSearchFromIsTold) {
  struct Case {
    const char* name;
    unsigned width;
    unsigned height;
    std::uint64_t first_units;  // of the first piece; 0: the photo's own lengths
    bool has_cut;
  };
  const Case cases[] = {
      {"a photo in three pieces", 640, 480, 0, true},
      {"a photo too low for its rows to tell", 1600, 96, 0, false},
      {"a first piece that ends in the headers", 640, 480, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes photo = picture(c.width, c.height, 5, 0);
    Layout layout = lay_out(photo, Bytes{}, {10, 3, 20});
    if (c.first_units > 0) {
      // Only the SOI and a few bytes of headers stay of the first piece: text after them.
      std::fill_n(layout.image.begin() + 10 * UNIT + 64, UNIT - 64, 't');
      std::fill_n(layout.image.begin() + 11 * UNIT, (layout.piece_lengths[0] - 1) * UNIT, 't');
    }
    const InputFile file(layout.image);
    Rebuilder rebuilder(file.fd(), layout.image.size(), {grid_of(layout.image)}, {});
    EXPECT_EQ(rebuilder.has_any_order_cut(10 * UNIT), c.has_cut);
  }
}

// Two similar photos with restart markers, each in pieces: at no cut does the other photo's piece
// that starts with the wrong restart number stay among the candidates.
TEST(CandidateIndex, RestartNumbersPruneASimilarPhotosPieces) {
  const Bytes a = picture(640, 480, 5, 8);
  const Bytes b = picture(640, 480, 5, 7);  // the same picture, another interval
  const std::uint64_t units_a = (a.size() + UNIT - 1) / UNIT;
  Bytes image(128 * UNIT, '\0');
  image.replace(4 * UNIT, a.size(), a);
  image.replace((8 + units_a) * UNIT, b.size(), b);
  const InputFile file(image);
  const CandidateIndex index = CandidateIndex::build(file.fd(), image.size(), grid_of(image), {});
  const std::size_t data = scan_data_start(a);
  std::size_t pruned = 0;
  std::size_t wrong = 0;
  for (std::uint64_t u = 1; u < units_a; ++u) {
    const int last = last_restart_before(a, data, u * UNIT);
    const UnitFeatures* right = index.find((4 + u) * UNIT);
    ASSERT_NE(right, nullptr);
    EXPECT_NE(CandidateIndex::restart_fit(last, *right), CandidateIndex::Fit::NO) << u;
    for (const UnitFeatures& unit : index.units()) {
      if (unit.at < (8 + units_a) * UNIT) continue;
      ++wrong;
      if (CandidateIndex::restart_fit(last, unit) == CandidateIndex::Fit::NO) ++pruned;
    }
  }
  EXPECT_GT(pruned * 4, wrong * 3);
}

// The photos rebuilt from the input `image` on its 4 KiB grid, each as its bytes.
std::vector<Bytes> rebuild_all(const Bytes& image, const std::vector<Span>& whole,
                               bool any_order = true) {
  const InputFile file(image);
  InputToRebuild input;
  input.fd = file.fd();
  input.size = image.size();
  input.grids = {grid_of(image)};
  input.whole = whole;
  input.threads = 2;
  input.any_order = any_order;
  const StopToken never = [] { return false; };
  const std::vector<std::uint64_t> starts = find_first_pieces(input, Span{0, input.size}, never);
  const InputRebuilt rebuilt = rebuild_photos(input, starts, never);
  std::vector<Bytes> photos;
  for (const PhotoRebuilt& photo : rebuilt.photos) {
    Bytes bytes;
    for (const ByteRun& run : photo.photo.runs) bytes += image.substr(run.offset, run.length);
    photos.push_back(bytes);
  }
  return photos;
}

TEST(RebuildAnyOrder, PiecesBeforeTheFirstAndMoreThanFourAreFound) {
  struct Case {
    const char* name;
    unsigned restart_interval;
    std::vector<std::uint64_t> at;
  };
  const Case cases[] = {
      {"three pieces, the second before the first, restart markers", 8, {10, 3, 20}},
      {"three pieces, the second before the first, no restart markers", 0, {10, 3, 20}},
      {"five pieces, restart markers", 8, {30, 2, 17, 9, 50}},
      {"five pieces, no restart markers", 0, {30, 2, 17, 9, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes photo = picture(640, 480, 3, c.restart_interval);
    const Bytes other = picture(256, 192, 4, c.restart_interval);
    const Layout layout = lay_out(photo, other, c.at);
    const std::vector<Bytes> rebuilt = rebuild_all(layout.image, {layout.whole});
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_TRUE(rebuilt[0] == photo);
  }
}

// Two similar photos, each in three pieces out of order, the pieces of one woven between the
// other's; one of the first photo's pieces is gone. That photo is not rebuilt from the other's
// pieces, and the other is rebuilt whole.
TEST(RebuildAnyOrder, NoJoinOfASimilarPhotosPieces) {
  for (const unsigned interval : {0u, 8u}) {
    SCOPED_TRACE(interval);
    const Bytes a = picture(640, 480, 6, interval);
    const Bytes b = picture(640, 480, 7, interval);
    Layout layout = lay_out(a, Bytes{}, {10, 3, 24});
    const Layout other = lay_out(b, Bytes{}, {40, 17, 55}, 64);
    // B's pieces laid into A's image where they lie in B's.
    for (std::uint64_t u = 0; u < 64; ++u) {
      const bool of_b = (u >= 40 && u < 40 + other.piece_lengths[0]) ||
                        (u >= 17 && u < 17 + other.piece_lengths[1]) ||
                        (u >= 55 && u < 55 + other.piece_lengths[2]);
      if (of_b) layout.image.replace(u * UNIT, UNIT, other.image.substr(u * UNIT, UNIT));
    }
    ASSERT_LT(3 + layout.piece_lengths[1], 17u);
    ASSERT_LT(24 + layout.piece_lengths[2], 40u);
    // A's second piece is gone.
    std::fill_n(layout.image.begin() + 3 * UNIT, layout.piece_lengths[1] * UNIT, '\0');
    const std::vector<Bytes> rebuilt = rebuild_all(layout.image, {});
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_TRUE(rebuilt[0] == b);
  }
}

// Three or four similar photos with the same tables, each cut in pieces of `piece_units` units
// and woven together (A1 B1 C1 A2 B2 C2 ...) after a unit of text and one of zeros.
struct Woven {
  const char* name;
  unsigned photos;
  unsigned restart_interval;
  std::uint64_t piece_units;
};

// A picture of the same kind as picture()'s, its ramps running another way for each `seed`:
// alike, but not one picture shifted in colour, whose pieces would decode as each other's.
Bytes alike_picture(unsigned width, unsigned height, std::uint32_t seed,
                    unsigned restart_interval) {
  std::vector<unsigned char> pixels(std::size_t{width} * height * 3);
  std::uint32_t noise = seed;
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      for (unsigned c = 0; c < 3; ++c) {
        noise = noise * 1103515245u + 12345u;
        const unsigned ramp = (x * (40 + 30 * c + 25 * seed) / width +
                               y * (170 - 30 * c - 20 * seed) / height + seed * 37) %
                              200;
        pixels[(std::size_t{y} * width + x) * 3 + c] =
            static_cast<unsigned char>(20 + ramp + (noise >> 16) % 17);
      }
    }
  }
  return encode_pixels(pixels, width, height, 3,
                       EncoderSettings{90, false, false, restart_interval});
}

Bytes weave(const Woven& c, std::vector<Bytes>& photos, bool alike_only_in_colour) {
  std::vector<std::vector<Bytes>> pieces;
  for (unsigned p = 0; p < c.photos; ++p) {
    photos.push_back(alike_only_in_colour ? picture(480, 360, 11 + p, c.restart_interval)
                                          : alike_picture(480, 360, p, c.restart_interval));
    pieces.emplace_back();
    for (std::size_t at = 0; at < photos.back().size(); at += c.piece_units * UNIT)
      pieces.back().push_back(photos.back().substr(at, c.piece_units * UNIT));
  }
  Bytes image(2 * UNIT, '\0');
  std::fill_n(image.begin(), UNIT, 't');
  for (std::size_t round = 0;; ++round) {
    bool any = false;
    for (unsigned p = 0; p < c.photos; ++p) {
      if (round >= pieces[p].size()) continue;
      any = true;
      Bytes piece = pieces[p][round];
      piece.resize((piece.size() + UNIT - 1) / UNIT * UNIT, '\0');
      image += piece;
    }
    if (!any) break;
  }
  return image + Bytes(2 * UNIT, 't');
}

// Woven photos: every photo comes back byte for byte, and nothing else.
TEST(RebuildAnyOrder, WovenPhotosAllComeBack) {
  const Woven cases[] = {
      {"three photos, pieces of three units, a restart marker every four MCUs", 3, 4, 3},
      {"four photos, pieces of three units, restart markers", 4, 8, 3},
      {"three photos, pieces of three units, no restart markers", 3, 0, 3},
      {"four photos, pieces of three units, no restart markers", 4, 0, 3},
      {"three photos, pieces of four units, no restart markers", 3, 0, 4},
      {"four photos, pieces of four units, no restart markers", 4, 0, 4},
  };
  for (const Woven& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> photos;
    const Bytes image = weave(c, photos, false);
    std::vector<Bytes> rebuilt = rebuild_all(image, {});
    std::sort(rebuilt.begin(), rebuilt.end());
    std::sort(photos.begin(), photos.end());
    EXPECT_TRUE(rebuilt == photos);
  }
}

// Where not every woven photo comes back, every one the search in any order adds to those of the
// search in order is one of the photos, byte for byte; and it adds some.
TEST(RebuildAnyOrder, WovenPhotosAddedAreRight) {
  const Woven cases[] = {
      {"three photos, pieces of two units, restart markers", 3, 8, 2},
      {"four photos, pieces of two units, restart markers", 4, 8, 2},
      {"three photos, pieces of two units, no restart markers", 3, 0, 2},
      {"four photos, pieces of two units, no restart markers", 4, 0, 2},
      {"four photos, pieces of four units, restart markers", 4, 8, 4},
  };
  std::size_t added = 0;
  for (const Woven& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> photos;
    const Bytes image = weave(c, photos, false);
    const std::vector<Bytes> in_order = rebuild_all(image, {}, false);
    const std::vector<Bytes> any_order = rebuild_all(image, {});
    for (const Bytes& photo : in_order)
      EXPECT_NE(std::find(any_order.begin(), any_order.end(), photo), any_order.end());
    for (const Bytes& photo : any_order) {
      if (std::find(in_order.begin(), in_order.end(), photo) != in_order.end()) continue;
      ++added;
      EXPECT_NE(std::find(photos.begin(), photos.end(), photo), photos.end());
    }
  }
  EXPECT_GE(added, 4u);
}

// A photo in five pieces laid far apart, in another order, over 16 MiB of other photos' data of
// the same tables (pictures alike, of its size and others): runs of three units of it, each after a
// unit of text, so that every fourth unit heads a run of data, which a search nearest the cut first
// would try before the true next piece. The next pieces are tried by how well their rows continue
// across the join: the photo comes back byte for byte, and nothing else.
TEST(RebuildAnyOrder, PiecesFarApartAmongDataOfTheSameTablesAreFound) {
  constexpr std::uint64_t UNITS = 4096;  // 16 MiB
  struct Case {
    const char* name;
    unsigned restart_interval;
  };
  const Case cases[] = {
      {"no restart markers", 0},
      {"restart markers", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes photo = picture(640, 480, 21, c.restart_interval);
    std::vector<Bytes> decoys;
    for (std::uint32_t seed = 0; seed < 6; ++seed) {
      const Bytes decoy = seed % 2 == 0
                              ? alike_picture(640, 480, seed / 2, c.restart_interval)
                              : picture(480 + 64 * seed, 360, 30 + seed, c.restart_interval);
      const std::size_t data = scan_data_start(decoy);
      // Its data, less the headers and the last unit with the EOI.
      decoys.push_back(decoy.substr(data, (decoy.size() - data) / UNIT * UNIT - UNIT));
      ASSERT_GE(decoys.back().size(), 4 * UNIT);
    }
    Bytes image(UNITS * UNIT, 't');
    std::size_t next = 0;
    for (std::uint64_t u = 0; u + 4 <= UNITS; u += 4) {
      const Bytes& decoy = decoys[next % decoys.size()];
      const std::size_t units = decoy.size() / UNIT;
      const std::size_t from = (next / decoys.size() * 7) % (units - 2) * UNIT;
      image.replace((u + 1) * UNIT, 3 * UNIT, decoy.substr(from, 3 * UNIT));
      ++next;
    }
    const std::uint64_t photo_units = (photo.size() + UNIT - 1) / UNIT;
    const std::vector<std::uint64_t> at{2400, 804, 3600, 1604, 3000};
    ASSERT_GE(photo_units, 2 * at.size());
    const std::uint64_t each = photo_units / at.size();
    for (std::size_t p = 0; p < at.size(); ++p) {
      const std::uint64_t from = p * each;
      const std::uint64_t length = p + 1 == at.size() ? photo_units - from : each;
      // Each piece after a unit of text, and the units after it text too.
      std::fill_n(image.begin() + static_cast<std::ptrdiff_t>((at[p] - 1) * UNIT),
                  (length + 2) * UNIT, 't');
      image.replace(at[p] * UNIT,
                    std::min<std::uint64_t>(length * UNIT, photo.size() - from * UNIT),
                    photo.substr(from * UNIT, length * UNIT));
    }
    const std::vector<Bytes> rebuilt = rebuild_all(image, {});
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_TRUE(rebuilt[0] == photo);
  }
}

// Photos with restart markers woven in pieces of two and four units, every piece right after
// another photo's piece, so that none heads a run of data units: the restart numbers place the
// next pieces (rule A5 of the search in any order gives way to them), and every photo comes back,
// byte for byte. With the photos one picture shifted in colour (the same tables, the same sizes)
// and with pictures alike.
TEST(RebuildAnyOrder, WovenPhotosWithRestartMarkersAllComeBack) {
  struct Case {
    Woven woven;
    bool alike_only_in_colour;
  };
  const Case cases[] = {
      {{"four photos, pieces of two units, a restart marker every two MCUs", 4, 2, 2}, false},
      {{"four photos, pieces of two units, a restart marker every two MCUs", 4, 2, 2}, true},
      {{"three photos, pieces of two units, restart markers", 3, 8, 2}, true},
      {{"four photos, pieces of two units, restart markers", 4, 8, 2}, true},
      {{"four photos, pieces of four units, restart markers", 4, 8, 4}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.woven.name);
    SCOPED_TRACE(c.alike_only_in_colour);
    std::vector<Bytes> photos;
    const Bytes image = weave(c.woven, photos, c.alike_only_in_colour);
    std::vector<Bytes> rebuilt = rebuild_all(image, {});
    std::sort(rebuilt.begin(), rebuilt.end());
    std::sort(photos.begin(), photos.end());
    EXPECT_TRUE(rebuilt == photos);
  }
}

// A photo in three pieces whose last lies further from the cut than thousands of units of data
// of the same tables, as where a file system wrapped to the volume's start for it (before the
// first piece) or went on near its end (after the second), among runs of other photos' data
// ending in their EOIs, shorter than its rest: the run whose EOI ends where the photo's rows
// say its rest would is tried among the first, and the photo comes back.
TEST(RebuildAnyOrder, ALastPieceFarFromItsCutIsFound) {
  constexpr std::uint64_t UNITS = 8192;  // 32 MiB
  struct Case {
    const char* name;
    unsigned restart_interval;
    std::vector<std::uint64_t> at;  // the units the pieces start at, in the photo's order
  };
  const Case cases[] = {
      {"before the first piece, no restart markers", 0, {7000, 7400, 40}},
      {"before the first piece, restart markers", 8, {7000, 7400, 40}},
      {"after the second piece, no restart markers", 0, {40, 400, 8100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes photo = picture(640, 480, 21, c.restart_interval);
    // Other photos' data, each run ending in its EOI three units on.
    std::vector<Bytes> decoys;
    for (std::uint32_t seed = 0; seed < 6; ++seed) {
      const Bytes decoy = seed % 2 == 0
                              ? alike_picture(640, 480, seed / 2, c.restart_interval)
                              : picture(480 + 64 * seed, 360, 30 + seed, c.restart_interval);
      ASSERT_GE(decoy.size() - scan_data_start(decoy), 4 * UNIT);
      decoys.push_back(decoy.substr(decoy.size() - 3 * UNIT));
    }
    Bytes image(UNITS * UNIT, 't');
    for (std::uint64_t u = 0, next = 0; u + 4 <= UNITS; u += 4, ++next)
      image.replace((u + 1) * UNIT, 3 * UNIT, decoys[next % decoys.size()]);
    const std::uint64_t photo_units = (photo.size() + UNIT - 1) / UNIT;
    ASSERT_GE(photo_units, 12u);
    const std::uint64_t each = photo_units / 3;
    for (std::size_t p = 0; p < c.at.size(); ++p) {
      const std::uint64_t from = p * each;
      const std::uint64_t length = p + 1 == c.at.size() ? photo_units - from : each;
      std::fill_n(image.begin() + static_cast<std::ptrdiff_t>((c.at[p] - 1) * UNIT),
                  (length + 2) * UNIT, 't');
      image.replace(c.at[p] * UNIT,
                    std::min<std::uint64_t>(length * UNIT, photo.size() - from * UNIT),
                    photo.substr(from * UNIT, length * UNIT));
    }
    const std::vector<Bytes> rebuilt = rebuild_all(image, {});
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_TRUE(rebuilt[0] == photo);
  }
}

// Not yet: in these, photos do not all come back, and the search in order keeps false joins
// before the search in any order begins. With the photos one picture shifted in colour (the
// same tables, the same sizes), a photo's pieces decode as another's: without restart markers,
// the third photo's first piece is joined to the second's third piece (C1 B3 C3 C4 C5 decodes
// whole, its rows continuing), as the first and second photos' pieces after C1 decode as its
// own and rule 5 then passes over C2. With restart markers every eight MCUs and pictures alike,
// the first photo's last piece is 9 bytes long, fewer than a last piece must hold (rule 7): the
// restart numbers place it (the pieces before it hold all the photo's intervals but the last),
// but so few bytes bear out no join.
TEST(RebuildAnyOrder, DISABLED_AllWovenPhotosComeBack) {
  const Woven cases[] = {
      {"four photos, pieces of two units, a restart marker every two MCUs", 4, 2, 2},
      {"three photos, pieces of two units, restart markers", 3, 8, 2},
      {"four photos, pieces of two units, restart markers", 4, 8, 2},
      {"three photos, pieces of two units, no restart markers", 3, 0, 2},
      {"four photos, pieces of two units, no restart markers", 4, 0, 2},
      {"four photos, pieces of four units, restart markers", 4, 8, 4},
  };
  for (const bool alike_only_in_colour : {false, true}) {
    for (const Woven& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<Bytes> photos;
      const Bytes image = weave(c, photos, alike_only_in_colour);
      std::vector<Bytes> rebuilt = rebuild_all(image, {});
      std::sort(rebuilt.begin(), rebuilt.end());
      std::sort(photos.begin(), photos.end());
      EXPECT_TRUE(rebuilt == photos);
    }
  }
}

}  // namespace
