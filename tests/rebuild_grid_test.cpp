// The grid photos stored in pieces lie on, where the file system's does not hold them: a card
// formatted anew with another layout keeps its photos' pieces on the old clusters, which the
// offsets of the images found show. Made here with mkfs.vfat, mtools and mformat: photos of the
// encoder, each with a thumbnail of its own, written between other files, the files between
// deleted and photos written into the gaps, then the card quick-formatted onto clusters 2 KiB
// off the old ones. Each photo in pieces is rebuilt from exactly its bytes, on the data's grid,
// and the thumbnail in its first piece is nested in it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "recover/rebuild/rebuilder.h"
#include "recover/rebuild/units.h"
#include "tests/jpeg_encoder.h"
#include "tests/recover_support.h"

namespace {

using namespace test;

constexpr std::uint64_t SECTOR = 512;
constexpr std::uint64_t CLUSTER = 4096;
constexpr std::uint64_t CARD = std::uint64_t{16} << 20;

bool have_tool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A smooth picture with a little noise, as the encoder writes it.
Bytes picture(unsigned width, unsigned height, std::uint32_t seed, bool full_chroma = false) {
  return encode_pixels(smooth_pixels(width, height, 3, seed, 9), width, height, 3,
                       EncoderSettings{90, false, false, 0, {}, full_chroma});
}

// `photo` with `thumbnail` in an APP1 segment after its SOI, as a camera stores it.
Bytes with_thumbnail(const Bytes& photo, const Bytes& thumbnail) {
  const std::size_t length = 2 + 6 + thumbnail.size();
  Bytes segment = "\xFF\xE1";
  segment += static_cast<char>(length >> 8);
  segment += static_cast<char>(length & 0xFF);
  segment += std::string("Exif\0\0", 6) + thumbnail;
  return photo.substr(0, 2) + segment + photo.substr(2);
}

// Where the clusters of the FAT12/16 file system in `card` start.
std::uint64_t heap_of(const Bytes& card) {
  const auto at16 = [&](std::size_t at) {
    return static_cast<unsigned char>(card[at]) | unsigned{static_cast<unsigned char>(card[at + 1])}
                                                      << 8;
  };
  const std::uint64_t bytes_per_sector = at16(11);
  const std::uint64_t root_sectors = (at16(17) * 32 + bytes_per_sector - 1) / bytes_per_sector;
  return (at16(14) + static_cast<unsigned char>(card[16]) * at16(22) + root_sectors) *
         bytes_per_sector;
}

class Card {
 public:
  explicit Card(const TempDir& dir) : dir_(dir) {}

  // Runs a tool of mtools, or another, on the card; false when it fails.
  bool run(std::vector<std::string> words) {
    words.insert(words.begin(), {"env", "MTOOLS_SKIP_CHECK=1", "MTOOLS_NO_VFAT=1"});
    const RunResult result = run_command("env", words, dir_.path());
    if (result.status != 0) ADD_FAILURE() << words[3] << ": " << result.err;
    return result.status == 0;
  }
  bool blank() {
    write_file(dir_ / "card.img", "");
    return ::truncate((dir_ / "card.img").c_str(), static_cast<off_t>(CARD)) == 0;
  }
  bool quick_format() {
    return run({"mformat", "-i", "card.img", "-T", std::to_string(CARD / SECTOR), "-c",
                std::to_string(CLUSTER / SECTOR), "-r", "128", "::"});
  }
  // Formats the card with mkfs.vfat with its clusters half a cluster off quick_format()'s.
  bool format_off_grid() {
    if (!blank() || !quick_format()) return false;
    const std::uint64_t new_heap = heap_of(read_file(dir_ / "card.img"));
    for (unsigned reserved = 1; reserved < 64; ++reserved) {
      if (!blank() ||
          !run({"mkfs.vfat", "-F", "16", "-s", std::to_string(CLUSTER / SECTOR), "-S",
                std::to_string(SECTOR), "-R", std::to_string(reserved), "-a", "card.img"}))
        return false;
      old_heap_ = heap_of(read_file(dir_ / "card.img"));
      if ((old_heap_ + CLUSTER - new_heap % CLUSTER) % CLUSTER == CLUSTER / 2) return true;
    }
    ADD_FAILURE() << "no layout of mkfs.vfat lies half a cluster off mformat's";
    return false;
  }
  bool copy(const std::string& name, const Bytes& bytes) {
    write_file(dir_ / name, bytes);
    const bool copied = run({"mcopy", "-i", "card.img", name, "::" + name});
    ::unlink((dir_ / name).c_str());
    return copied;
  }
  bool remove(const std::string& name) { return run({"mdel", "-i", "card.img", "::" + name}); }
  std::uint64_t old_heap() const { return old_heap_; }

 private:
  const TempDir& dir_;
  std::uint64_t old_heap_ = 0;
};

constexpr unsigned PHOTOS = 3;

// The card's photos: those stored whole, those in two pieces, and the thumbnails of these.
struct Photos {
  std::vector<Bytes> whole;
  std::vector<Bytes> split;
  std::vector<Bytes> thumbnails;
  std::uint64_t old_heap = 0;
};

// Makes card.img in `dir`: a file of text, then PHOTOS + 2 photos whole with a gap of three
// clusters after each of the first PHOTOS, a photo with a thumbnail written into each gap in
// turn, and the card quick-formatted onto clusters half a cluster off.
void make_card(const TempDir& dir, Photos& photos) {
  Card card(dir);
  ASSERT_TRUE(card.format_off_grid());
  // The clusters quick_format() writes its tables over come first: a file of text fills them.
  ASSERT_TRUE(card.copy("NOTES.TXT", Bytes(96 * 1024, 'n')));
  for (unsigned i = 0; i < PHOTOS + 2; ++i) {
    photos.whole.push_back(picture(320 + 16 * i, 240, 10 + i));
    ASSERT_TRUE(card.copy("WHOLE" + std::to_string(i) + ".JPG", photos.whole.back()));
    if (i < PHOTOS) {
      ASSERT_TRUE(card.copy("GAP" + std::to_string(i) + ".TXT", Bytes(3 * CLUSTER, 'g')));
    }
  }
  // Each photo fills the gap its file left, and goes on past the last photo: two pieces.
  for (unsigned i = 0; i < PHOTOS; ++i) {
    photos.thumbnails.push_back(picture(80, 60, 50 + i));
    photos.split.push_back(with_thumbnail(picture(400, 300, 20 + i), photos.thumbnails.back()));
    ASSERT_GT(photos.split.back().size(), 4 * CLUSTER);
    ASSERT_LT(scan_data_start(photos.split.back()), 2 * CLUSTER);
    ASSERT_TRUE(card.remove("GAP" + std::to_string(i) + ".TXT"));
    ASSERT_TRUE(card.copy("PHOTO" + std::to_string(i) + ".JPG", photos.split.back()));
  }
  ASSERT_TRUE(card.quick_format());
  ASSERT_NE(heap_of(read_file(dir / "card.img")) % CLUSTER, card.old_heap() % CLUSTER);
  photos.old_heap = card.old_heap();
}

#define SKIP_WITHOUT_CARD_TOOLS()                                                         \
  for (const char* tool : {"mkfs.vfat", "mformat", "mcopy", "mdel"}) {                    \
    if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed: it makes the card"; \
  }

TEST(RebuildOffTheGrid, ACardFormattedAnewWithAnotherLayout) {
  SKIP_WITHOUT_CARD_TOOLS();
  TempDir dir;
  Photos photos;
  make_card(dir, photos);
  if (HasFatalFailure()) return;
  const std::vector<Bytes>& whole = photos.whole;
  const std::vector<Bytes>& split = photos.split;
  const std::vector<Bytes>& thumbnails = photos.thumbnails;
  const RunResult run = run_recover({"-o", "out", "card.img"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string counts =
      "card.img: 11 images: 5 whole, 0 damaged, 0 unchecked, 3 nested, 3 rebuilt; 0 duplicates; "
      "3 first pieces tried on 4 KiB units from the data; ";
  EXPECT_EQ(run.out.substr(0, counts.size()), counts) << run.out;

  const ReportContents report = read_report(dir / "out/report.xml");
  ASSERT_EQ(report.rows.size(), 11u);
  for (unsigned i = 0; i < PHOTOS; ++i) {
    const auto rebuilt = std::find_if(report.rows.begin(), report.rows.end(), [&](const auto& row) {
      return row.sha256 == sha256_hex(split[i]);
    });
    ASSERT_NE(rebuilt, report.rows.end()) << "photo " << i << " is not rebuilt";
    ASSERT_EQ(rebuilt->runs.size(), 2u);
    EXPECT_EQ(rebuilt->runs[0].second, 3 * CLUSTER);
    EXPECT_EQ(rebuilt->runs[0].first % CLUSTER, photos.old_heap % CLUSTER);
    EXPECT_EQ(read_file(dir / ("out/" + rebuilt->filename)), split[i]);
    // Its thumbnail is its own, nested in it: not a photo in whole/.
    const auto thumbnail =
        std::find_if(report.rows.begin(), report.rows.end(),
                     [&](const auto& row) { return row.sha256 == sha256_hex(thumbnails[i]); });
    ASSERT_NE(thumbnail, report.rows.end());
    EXPECT_EQ(thumbnail->nested_in, rebuilt->offset);
    EXPECT_EQ(thumbnail->offset, rebuilt->offset + 12);
    EXPECT_NE(thumbnail->filename.find("/nested/"), std::string::npos) << thumbnail->filename;
    EXPECT_EQ(read_file(dir / ("out/" + thumbnail->filename)), thumbnails[i]);
  }
  const std::vector<std::string> in_whole = list_dir(dir / "out/card.img/whole");
  EXPECT_EQ(in_whole.size(), whole.size());

  // With --no-nested, what is kept is never nested afterwards: the thumbnails stay whole.
  const RunResult kept = run_recover({"--no-nested", "-o", "kept", "card.img"}, dir.path());
  const std::string kept_counts =
      "card.img: 11 images: 8 whole, 0 damaged, 0 unchecked, 0 nested, 3 rebuilt; ";
  EXPECT_EQ(kept.out.substr(0, kept_counts.size()), kept_counts) << kept.out;

  // A run over the folder of the finished run finds it done, and says the same from its state.
  const RunResult again = run_recover({"-o", "out", "card.img"}, dir.path());
  EXPECT_EQ(again.out, run.out) << again.err;
  EXPECT_EQ(read_report(dir / "out/report.xml").rows, report.rows);
}

// Killed at any moment, also while it rebuilds and nests the thumbnails, the run resumed ends
// with the same files, report and summary as one never interrupted.
TEST(RebuildOffTheGrid, KilledAndResumedEndsTheSame) {
  SKIP_WITHOUT_CARD_TOOLS();
  TempDir reference;
  Photos photos;
  make_card(reference, photos);
  if (HasFatalFailure()) return;
  const std::vector<std::string> args = {"--checkpoint=0", "-o", "out", "card.img"};
  const RunResult whole_run = run_recover(args, reference.path());
  ASSERT_EQ(whole_run.status, 0) << whole_run.err;
  const Files files = tree(reference / "out");
  for (const std::size_t lines : {std::size_t{4}, std::size_t{9}, std::size_t{13}}) {
    TempDir dir;
    write_file(dir / "card.img", read_file(reference / "card.img"));
    {
      BackgroundRun run(KAVREL_RECOVER_BINARY, recover_words(args), dir.path());
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      const std::string journal = dir / "out/.kavrel-recover/journal";
      while (std::chrono::steady_clock::now() < give_up) {
        const Bytes text = ::access(journal.c_str(), R_OK) == 0 ? read_file(journal) : Bytes();
        if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) > lines) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      ::kill(run.pid(), SIGKILL);
      run.wait();
    }
    const RunResult resumed = run_recover(args, dir.path());
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(resumed.out, whole_run.out) << "killed after " << lines << " lines";
    EXPECT_EQ(tree(dir / "out"), files) << "killed after " << lines << " lines";
  }
}

// The grid the offsets of the images found show, and where it takes the place of the file
// system's.
TEST(RebuildOffTheGrid, TheGridTheOffsetsShow) {
  const UnitGrid fat{0, CARD, 45568, CLUSTER, "FAT12/16", false, false};
  const UnitGrid page{0, CARD, 0, CLUSTER, "4 KiB", true, false};
  const UnitGrid sectors{0, CARD, 0, SECTOR, "sectors", true, false};
  // Offsets on the 4 KiB clusters of a heap at 2560, at odd and even clusters.
  const std::vector<std::uint64_t> old_grid = {2560 + 10 * CLUSTER, 2560 + 13 * CLUSTER,
                                               2560 + 18 * CLUSTER, 2560 + 27 * CLUSTER,
                                               2560 + 40 * CLUSTER, 2560 + 41 * CLUSTER};
  struct Case {
    const char* what;
    std::vector<UnitGrid> grids;
    std::vector<std::uint64_t> offsets;
    std::vector<std::string> names;  // of the grids fitted
  };
  std::vector<std::uint64_t> with_thumbnails = old_grid;
  for (const std::uint64_t at : old_grid) with_thumbnails.push_back(at + 430);
  std::vector<std::uint64_t> on_fat;
  for (const std::uint64_t at : old_grid) on_fat.push_back(at - 2560 + 45568 % CLUSTER);
  std::vector<std::uint64_t> on_page;
  for (const std::uint64_t at : old_grid) on_page.push_back(at - 2560);
  std::vector<std::uint64_t> scattered;
  for (std::uint64_t i = 0; i < 40; ++i) scattered.push_back((i * 7919 % 301) * SECTOR);
  const Case cases[] = {
      {"off the file system's grid",
       {fat},
       old_grid,
       {"4 KiB units from the data", "4 KiB units", "sectors"}},
      {"thumbnails off sectors do not count",
       {fat},
       with_thumbnails,
       {"4 KiB units from the data", "4 KiB units", "sectors"}},
      {"on the file system's grid", {fat}, on_fat, {"FAT12/16 4 KiB units"}},
      {"too few offsets", {fat}, {old_grid[0], old_grid[1], old_grid[2]}, {"FAT12/16 4 KiB units"}},
      {"no file system, off 4 KiB",
       {page, sectors},
       old_grid,
       {"4 KiB units from the data", "4 KiB units", "sectors"}},
      {"no file system, on 4 KiB", {page, sectors}, on_page, {"4 KiB units", "sectors"}},
      {"offsets on sectors only", {page, sectors}, scattered, {"4 KiB units", "sectors"}},
  };
  for (const Case& c : cases) {
    const std::vector<UnitGrid> fitted = fit_unit_grids(c.grids, c.offsets);
    std::vector<std::string> names;
    for (const UnitGrid& grid : fitted) names.push_back(grid_name(grid));
    EXPECT_EQ(names, c.names) << c.what;
    if (!fitted.empty() && fitted[0].from_data) {
      EXPECT_EQ(fitted[0].base % fitted[0].unit, 2560u) << c.what;
      EXPECT_GE(fitted[0].base, fitted[0].begin) << c.what;
    }
  }
}

// A last piece under 2 KB in the photo's last row of MCUs, where that row is one row at an
// eighth of the size (colour not subsampled): its row is compared with the one before, and the
// photo is rebuilt; with another photo's last bytes in its place, nothing is.
TEST(RebuildSmallPieces, ALastPieceInTheLastRowOfMcus) {
  const Bytes photo = picture(1600, 200, 7, true);
  const Bytes other = picture(1600, 200, 8, true);
  constexpr std::size_t UNIT = 512;
  const std::size_t cut = (photo.size() - 1000) / UNIT * UNIT;
  const std::size_t tail = photo.size() - cut;
  ASSERT_GE(tail, 1000u);
  ASSERT_LT(tail, 2048u);
  // A row of MCUs holds about this many bytes: the tail lies in the last.
  ASSERT_GT((photo.size() - scan_data_start(photo)) / 25, tail);
  for (const bool own : {true, false}) {
    Bytes input(UNIT, 't');
    input += photo.substr(0, cut);
    for (std::size_t i = 0; i < UNIT; ++i) input += static_cast<char>((i * 7919 + 13) % 251);
    const std::uint64_t tail_at = input.size();
    input += own ? photo.substr(cut) : other.substr(other.size() - tail);
    while (input.size() % UNIT != 0) input += 'x';
    input += Bytes(2 * UNIT, 'x');
    TempDir dir;
    write_file(dir / "pieces.img", input);
    const int fd = ::open((dir / "pieces.img").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const std::vector<UnitGrid> grids = find_unit_grids(fd, input.size());
    Rebuilder rebuilder(fd, input.size(), grids, {});
    Rebuilt rebuilt;
    std::uint64_t trials = 0;
    const bool done = rebuilder.rebuild(UNIT, rebuilt, trials);
    ::close(fd);
    EXPECT_EQ(done, own) << "after " << trials << " joins";
    if (!done) continue;
    ASSERT_EQ(rebuilt.runs.size(), 2u);
    EXPECT_EQ(rebuilt.runs[0].offset, UNIT);
    EXPECT_EQ(rebuilt.runs[0].length, cut);
    EXPECT_EQ(rebuilt.runs[1].offset, tail_at);
    EXPECT_EQ(rebuilt.runs[1].length, tail);
  }
}

}  // namespace
