// The budgets of rebuilding, in process: a photo's joins shared by every grid that holds its
// start, grids on the same units tried once, the bytes it decodes capped, the holes of a sparse
// input passed over, and a stop asked between joins. The photo is a first piece and nothing
// more: the fixture's headers and a little of its data, then bytes that pass for entropy-coded
// data, so that every unit after it is a next piece to try and none holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "recover/rebuild/rebuild_input.h"
#include "recover/rebuild/rebuilder.h"
#include "recover/rebuild/units.h"
#include "tests/jpeg_encoder.h"
#include "tests/recover_support.h"
#include "tests/support.h"

namespace {

using namespace test;

constexpr std::uint64_t SECTOR = 512;
constexpr std::size_t PARTITION = 1 << 20;
constexpr std::size_t SIZE = 4 << 20;
constexpr std::size_t NOISE = 128 << 10;

// A photo's bytes up to its scan data, and `data` bytes past it: one high enough that its rows
// can bear out a join, so that cut points are tried in it.
std::string first_piece(std::size_t data) {
  static const std::string photo = gradient_photo(160, 160);
  return photo.substr(0, scan_data_start(photo) + data);
}

// Bytes that pass for entropy-coded data, and parse as the first piece's codes: another grey
// photo's, of random pixels, encoded with the same tables, past its headers and short of its EOI.
std::string noise(std::size_t size) {
  static const std::string data = [] {
    constexpr unsigned SIDE = 1024;
    std::vector<unsigned char> pixels(std::size_t{SIDE} * SIDE);
    std::uint32_t state = 1;
    for (unsigned char& pixel : pixels) {
      state = state * 1103515245u + 12345u;
      pixel = static_cast<unsigned char>(state >> 16);
    }
    const std::string photo =
        encode_pixels(pixels, SIDE, SIDE, 1, EncoderSettings{75, false, false, 0, {}, false});
    const std::size_t start = scan_data_start(photo);
    return photo.substr(start, photo.size() - start - 2);
  }();
  std::string bytes;
  while (bytes.size() < size) bytes += data;
  bytes.resize(size);
  // Not cut in a stuffed FF 00.
  if (!bytes.empty() && bytes.back() == '\xFF') bytes.back() = '\x7F';
  return bytes;
}

void put_little(std::string& bytes, std::size_t at, std::uint64_t value, unsigned size) {
  for (unsigned i = 0; i < size; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
}

// A GPT naming `partitions` partitions, every one the same NTFS volume of 512-byte clusters at
// PARTITION, and in it a first piece followed by NOISE bytes of noise at `start`.
std::string gpt_input(unsigned partitions, std::uint64_t start) {
  std::string image(SIZE, '\0');
  image[446 + 4] = static_cast<char>(0xEE);
  put_little(image, 446 + 8, 1, 4);
  put_little(image, 510, 0xAA55, 2);
  image.replace(SECTOR, 8, "EFI PART");
  put_little(image, SECTOR + 72, 2, 8);  // the entries from the third sector
  put_little(image, SECTOR + 80, partitions, 4);
  put_little(image, SECTOR + 84, 128, 4);
  for (unsigned i = 0; i < partitions; ++i) {
    const std::size_t entry = 2 * SECTOR + 128 * i;
    image[entry] = 1;  // a partition type, so the entry is used
    put_little(image, entry + 32, PARTITION / SECTOR, 8);
  }
  image.replace(PARTITION + 3, 8, "NTFS    ");
  put_little(image, PARTITION + 11, SECTOR, 2);
  image[PARTITION + 13] = 1;
  put_little(image, PARTITION + 40, (SIZE - PARTITION) / SECTOR - 1, 8);
  put_little(image, PARTITION + 510, 0xAA55, 2);
  // A marker past the noise ends the decoder's search for one through it; zeros follow.
  const std::string piece = first_piece(512) + noise(NOISE) + "\xFF\xFE";
  image.replace(start, piece.size(), piece);
  return image;
}

constexpr std::uint64_t START = PARTITION + 64 * SECTOR;

struct Tried {
  bool rebuilt = false;
  std::uint64_t trials = 0;
  std::uint64_t decoded = 0;
};

// The budgets are what bound a search that does not give up early on joins none bears out.
Tried rebuild_at(const InputFile& file, std::uint64_t size, const std::vector<UnitGrid>& grids,
                 std::uint64_t most_decoded = Rebuilder::MOST_DECODED, StopToken stop = {},
                 bool give_up_early = false) {
  Rebuilder rebuilder(file.fd(), size, grids, {});
  rebuilder.give_up_early(give_up_early);
  rebuilder.limit_decoded(most_decoded);
  rebuilder.stop_when(std::move(stop));
  Rebuilt rebuilt;
  Tried tried;
  tried.rebuilt = rebuilder.rebuild(START, rebuilt, tried.trials);
  tried.decoded = rebuilder.decoded();
  return tried;
}

// 128 partitions on the same units take the joins of one, not 128 times as many.
TEST(RebuildBudget, AGptOfManyPartitionsOnTheSameUnitsTakesTheJoinsOfOne) {
  const InputFile many(gpt_input(128, START));
  const std::vector<UnitGrid> grids = find_unit_grids(many.fd(), SIZE);
  ASSERT_EQ(grids.size(), 128u);
  const Tried all = rebuild_at(many, SIZE, grids);
  const Tried one = rebuild_at(many, SIZE, {grids.front()});
  EXPECT_FALSE(all.rebuilt);
  EXPECT_GT(one.trials, 0u);
  EXPECT_LE(one.trials, Rebuilder::MOST_TRIALS);
  EXPECT_EQ(all.trials, one.trials);
  EXPECT_EQ(all.decoded, one.decoded);
}

// A first piece with no rest gives up once HOPELESS_TRIES joins to the noise after it came to
// nothing, far short of its budget; the joins kept as near misses do not hold it back.
TEST(RebuildBudget, AFirstPieceWithNoRestGivesUpEarly) {
  const InputFile file(gpt_input(1, START));
  const std::vector<UnitGrid> grids = find_unit_grids(file.fd(), SIZE);
  const Tried budget = rebuild_at(file, SIZE, grids);
  const Tried early = rebuild_at(file, SIZE, grids, Rebuilder::MOST_DECODED, {}, true);
  EXPECT_FALSE(early.rebuilt);
  EXPECT_EQ(budget.trials, Rebuilder::MOST_TRIALS);
  EXPECT_GT(early.trials, 0u);
  EXPECT_LT(early.trials, Rebuilder::MOST_TRIALS / 4) << early.trials << " joins";
}

// Grids on other units each add cut points and next pieces to try, but the photo's joins are
// one budget for them all.
TEST(RebuildBudget, GridsOnOtherUnitsShareThePhotosJoins) {
  const InputFile file(gpt_input(1, START));
  std::vector<UnitGrid> grids = find_unit_grids(file.fd(), SIZE);
  ASSERT_EQ(grids.size(), 1u);
  const Tried one = rebuild_at(file, SIZE, grids);
  for (const std::uint64_t unit : {1024u, 2048u, 4096u}) {
    UnitGrid other = grids.front();
    other.unit = unit;
    other.base = START - unit * 8;
    grids.push_back(other);
  }
  const Tried all = rebuild_at(file, SIZE, grids);
  EXPECT_GE(all.trials, one.trials);
  EXPECT_LE(all.trials, Rebuilder::MOST_TRIALS);
}

// The bytes decoded stop at the photo's cap, however many joins it has left.
TEST(RebuildBudget, TheBytesDecodedStopAtThePhotosCap) {
  const InputFile file(gpt_input(1, START));
  const std::vector<UnitGrid> grids = find_unit_grids(file.fd(), SIZE);
  const Tried free = rebuild_at(file, SIZE, grids);
  // Half: the first piece, decoded once, takes a part the joins do not share.
  const std::uint64_t cap = free.decoded / 2;
  const Tried capped = rebuild_at(file, SIZE, grids, cap);
  EXPECT_FALSE(capped.rebuilt);
  EXPECT_LE(capped.decoded, cap);
  EXPECT_GT(capped.trials, 0u) << free.decoded << " decoded in " << free.trials << " joins";
  EXPECT_LT(capped.trials, free.trials);
}

struct ShareCase {
  const char* name;
  std::uint64_t size;
  std::uint64_t photos;
  std::uint64_t share;
};

void PrintTo(const ShareCase& c, std::ostream* out) { *out << c.name; }

class DecodedShare : public testing::TestWithParam<ShareCase> {};

// Each photo's share of the input's bytes to decode, and all of them together within a
// bounded multiple of its size.
TEST_P(DecodedShare, IsTheInputsBytesSharedOut) {
  const ShareCase& c = GetParam();
  const std::uint64_t share = Rebuilder::decoded_per_photo(c.size, c.photos);
  EXPECT_EQ(share, c.share);
  if (share > Rebuilder::LEAST_DECODED) {
    EXPECT_LE(share * std::max<std::uint64_t>(c.photos, 1),
              std::max(c.size * Rebuilder::INPUT_DECODED_PER_BYTE, Rebuilder::INPUT_DECODED_FLOOR));
  }
}

constexpr std::uint64_t GIB = std::uint64_t{1} << 30;

const ShareCase SHARE_CASES[] = {
    {"NoPhotos", GIB, 0, Rebuilder::MOST_DECODED},
    {"OnePhotoOfASmallInput", 1 << 20, 1, Rebuilder::MOST_DECODED},
    {"ManyPhotosOfASmallInput", 1 << 20, 1024, Rebuilder::INPUT_DECODED_FLOOR / 1024},
    {"ManyPhotosOfALargeInput", 64 * GIB, 1 << 20, 64 * 64 * GIB / (1 << 20)},
    {"AFirstPieceInEverySector", GIB, GIB / 512, 64 * 512},
    {"MoreFirstPiecesThanSectors", GIB, GIB / 128, Rebuilder::LEAST_DECODED},
    {"TheLargestInput", UINT64_MAX, 1, Rebuilder::MOST_DECODED},
};

INSTANTIATE_TEST_SUITE_P(Cases, DecodedShare, testing::ValuesIn(SHARE_CASES),
                         [](const auto& param) { return std::string(param.param.name); });

// Asked between joins, a stop ends the photo's trials within a join, and rebuilding the input
// says it stopped.
TEST(RebuildBudget, AStopIsAnsweredBetweenJoins) {
  const InputFile file(gpt_input(1, START));
  const std::vector<UnitGrid> grids = find_unit_grids(file.fd(), SIZE);
  ASSERT_GT(rebuild_at(file, SIZE, grids).trials, 100u);
  std::uint64_t asked = 0;
  const Tried stopped =
      rebuild_at(file, SIZE, grids, Rebuilder::MOST_DECODED, [&asked] { return ++asked > 10; });
  EXPECT_FALSE(stopped.rebuilt);
  EXPECT_LE(stopped.trials, 12u);

  InputToRebuild input{file.fd(), SIZE, grids, {}, 2, {}};
  std::uint64_t done = 0;
  input.done = [&done](std::uint64_t count) { done = std::max(done, count); };
  const std::vector<std::uint64_t> starts =
      find_first_pieces(input, Span{0, SIZE}, [] { return false; });
  ASSERT_EQ(starts, std::vector<std::uint64_t>{START});
  std::uint64_t calls = 0;
  const InputRebuilt rebuilt = rebuild_photos(input, starts, [&calls] { return ++calls > 20; });
  EXPECT_TRUE(rebuilt.stopped);
  EXPECT_LE(calls, 40u);
  const InputRebuilt whole = rebuild_photos(input, starts, [] { return false; });
  EXPECT_FALSE(whole.stopped);
  EXPECT_EQ(done, 1u);
}

// The first pieces found from the FF D8 pairs a scan told, reading again only those and the
// stretches it did not search, are those found by reading the whole input: FF D8 FF on a unit
// boundary of a file system's grid (or of the guessed ones) outside the images found whole.
TEST(RebuildBudget, FirstPiecesFromTheScansPairsAreThoseFoundByReadingTheInput) {
  std::string image = gpt_input(1, START);
  const std::string soi = "\xff\xd8\xff";
  // On the partition's units, off them by a sector, a pair not followed by FF, in an image
  // found whole, in the first sectors (guessed grids), and at the input's last bytes.
  const std::uint64_t at[] = {START + 16 * 4096, START + 16 * 4096 + SECTOR,
                              START + 32 * 4096, START + 48 * 4096,
                              3 * SECTOR,        SIZE - 3};
  for (const std::uint64_t offset : at) image.replace(offset, soi.size(), soi);
  image[START + 32 * 4096 + 2] = '\0';
  const InputFile file(image);
  const std::vector<UnitGrid> grids = find_unit_grids(file.fd(), SIZE);
  const std::vector<Span> whole = {Span{START + 48 * 4096 - SECTOR, START + 49 * 4096}};
  InputToRebuild input{file.fd(), SIZE, grids, whole, 3, {}};
  const StopToken never = [] { return false; };
  const std::vector<std::uint64_t> read = find_first_pieces(input, Span{0, SIZE}, never);
  ASSERT_FALSE(read.empty());
  // Every sector-aligned pair, as the scan tells them, and a few offsets besides.
  std::vector<std::uint64_t> pairs;
  for (std::uint64_t offset = 0; offset + 1 < SIZE; offset += SECTOR) {
    if (image[offset] == '\xff' && image[offset + 1] == '\xd8') pairs.push_back(offset);
  }
  std::vector<std::uint64_t> more = pairs;
  more.push_back(START + 8 * 4096);
  std::sort(more.begin(), more.end());
  EXPECT_EQ(find_first_pieces(input, Span{0, SIZE}, pairs, {}, never), read);
  EXPECT_EQ(find_first_pieces(input, Span{0, SIZE}, more, {}, never), read);
  // Those of a stretch not searched are read there.
  for (const std::uint64_t half : {std::uint64_t{0}, START + 20 * 4096, std::uint64_t{SIZE}}) {
    std::vector<std::uint64_t> told;
    for (const std::uint64_t offset : pairs) {
      if (offset < half) told.push_back(offset);
    }
    EXPECT_EQ(find_first_pieces(input, Span{0, SIZE}, told, {Span{half, SIZE}}, never), read)
        << half;
    EXPECT_EQ(find_first_pieces(input, Span{0, SIZE}, {}, {Span{0, half}, Span{half, SIZE}}, never),
              read)
        << half;
  }
}

// A 64 GiB sparse input with one first piece in its middle: the search passes over its holes,
// and so do the joins, which take no piece to go on into one.
TEST(RebuildBudget, TheHolesOfASparseInputArePassedOver) {
  constexpr std::uint64_t LARGE = std::uint64_t{64} << 30;
  constexpr std::uint64_t MIDDLE = LARGE / 2;
  const InputFile file("", true);
  ASSERT_GE(file.fd(), 0);
  ASSERT_EQ(::ftruncate(file.fd(), static_cast<off_t>(LARGE)), 0);
  const std::string piece = first_piece(512) + noise(64 * 1024);
  ASSERT_EQ(::pwrite(file.fd(), piece.data(), piece.size(), static_cast<off_t>(MIDDLE)),
            static_cast<ssize_t>(piece.size()));
  if (!platform::may_have_holes(file.fd()) || platform::data_from(file.fd(), 0) == 0)
    GTEST_SKIP() << "the temporary folder's file system keeps no holes";
  const std::vector<UnitGrid> grids = find_unit_grids(file.fd(), LARGE);
  const InputToRebuild input{file.fd(), LARGE, grids, {}, 4, {}};
  const auto began = std::chrono::steady_clock::now();
  const std::vector<std::uint64_t> starts =
      find_first_pieces(input, Span{0, LARGE}, [] { return false; });
  EXPECT_EQ(starts, std::vector<std::uint64_t>{MIDDLE});
  Rebuilder rebuilder(file.fd(), LARGE, grids, {});
  Rebuilt rebuilt;
  std::uint64_t trials = 0;
  EXPECT_FALSE(rebuilder.rebuild(MIDDLE, rebuilt, trials));
  // Nothing past the piece's data is read: not the hole after it, not its zeros in search of a
  // marker.
  EXPECT_LE(rebuilder.decoded(), trials * piece.size() + piece.size());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}

}  // namespace
