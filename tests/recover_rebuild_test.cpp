// Rebuilding photos stored in pieces, end to end: camera cards written by bench/make_cards.py
// the way a camera leaves them (filled, a third deleted, filled again, quick-formatted), whose
// photos' cluster chains it read before the format, and a disk image with photos in two pieces
// between other files. Every rebuilt photo must be one of the photos, its byte runs its
// pieces; every photo in one piece comes back whole.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>

// After <cstdio>, which it needs.
#include <jpeglib.h>

#include "recover/rebuild/rebuilder.h"
#include "recover/rebuild/units.h"
#include "tests/jpeg_encoder.h"
#include "tests/recover_support.h"

namespace {

using namespace test;

// What the manifest says of one photo.
struct Truth {
  std::string sha256;
  std::uint64_t size = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  bool intact = false;
  std::string name;
};

std::vector<Truth> read_truth(const std::string& path) {
  std::vector<Truth> photos;
  std::istringstream lines(read_file(path));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    Truth photo;
    unsigned pieces = 0;
    int intact = 0;
    std::string runs;
    words >> photo.sha256 >> photo.size >> pieces >> intact >> runs >> photo.name;
    photo.intact = intact != 0;
    std::istringstream list(runs);
    std::uint64_t offset = 0, length = 0;
    char colon = 0, comma = 0;
    while (list >> offset >> colon >> length) {
      photo.runs.emplace_back(offset, length);
      list >> comma;
    }
    EXPECT_EQ(photo.runs.size(), pieces) << line;
    photos.push_back(photo);
  }
  return photos;
}

bool have_tool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

struct CardCase {
  const char* name;
  std::vector<std::string> args;  // make_cards.py's, after the kind and the card
  std::vector<std::string> tools;
};

// The case's name in test listings, in place of its bytes.
void PrintTo(const CardCase& card, std::ostream* out) { *out << card.name; }

// The rows of the report by the SHA-256 of their bytes.
std::multimap<std::string, ReportRow> rows_by_hash(const ReportContents& report) {
  std::multimap<std::string, ReportRow> rows;
  for (const ReportRow& row : report.rows) rows.emplace(row.sha256, row);
  return rows;
}

class RebuildCard : public ::testing::TestWithParam<CardCase> {};

TEST_P(RebuildCard, RebuildsPhotosInPiecesAndNothingElse) {
  const CardCase& card = GetParam();
  // Without the shared camera photos, the card holds photos the encoder made from pictures
  // drawn by make_cards.py (cjpeg, from libjpeg-turbo-progs as jpegtran).
  for (const std::string& tool : card.tools) {
    if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed: it makes the card";
  }
  TempDir dir;
  std::vector<std::string> words{"python3",
                                 std::string(KAVREL_SOURCE_DIR) + "/bench/make_cards.py"};
  words.insert(words.end(), card.args.begin(), card.args.end());
  const RunResult made = run_command("python3", words, dir.path());
  ASSERT_EQ(made.status, 0) << made.err;
  const RunResult run = run_recover({"-j", "4", "-o", "out", "card.img"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");

  const Bytes image = read_file(dir / "card.img");
  const ReportContents report = read_report(dir / "out/report.xml");
  const auto rows = rows_by_hash(report);
  std::map<std::string, Truth> truth;
  for (const Truth& photo : read_truth(dir / "truth.txt")) truth[photo.sha256] = photo;

  // Every rebuilt photo is one of the photos, from its own pieces, in order.
  unsigned rebuilt = 0;
  for (const ReportRow& row : report.rows) {
    if (row.filename.find("/rebuilt/") == std::string::npos) continue;
    ++rebuilt;
    const auto photo = truth.find(row.sha256);
    ASSERT_NE(photo, truth.end()) << "a false join: " << row.filename;
    EXPECT_EQ(row.runs, photo->second.runs) << photo->second.name;
    EXPECT_EQ(row.state, "whole");
    Bytes bytes;
    for (const auto& [offset, length] : row.runs) bytes += image.substr(offset, length);
    EXPECT_EQ(sha256_hex(bytes), row.sha256);
    EXPECT_EQ(read_file(dir / ("out/" + row.filename)), bytes) << row.filename;
  }

  unsigned in_pieces = 0;
  for (const auto& [sha256, photo] : truth) {
    if (!photo.intact) continue;
    Bytes bytes;
    for (const auto& [offset, length] : photo.runs) bytes += image.substr(offset, length);
    ASSERT_EQ(sha256_hex(bytes), sha256) << photo.name;
    const auto found = rows.find(sha256);
    if (photo.runs.size() == 1) {
      // A photo in one piece comes back whole.
      ASSERT_NE(found, rows.end()) << photo.name;
      EXPECT_EQ(found->second.state, "whole") << photo.name;
      continue;
    }
    // A photo in two pieces whose cut lies in its entropy-coded data and whose second piece
    // holds a good stretch of it is rebuilt.
    const std::uint64_t cut = photo.runs[0].second;
    if (photo.runs.size() == 2 && cut > scan_data_start(bytes) && photo.runs[1].second >= 4096) {
      ++in_pieces;
      EXPECT_NE(found, rows.end()) << photo.name << " was not rebuilt";
    }
  }
  EXPECT_GT(in_pieces, 0u) << "the card holds no photo in two pieces to rebuild";
  EXPECT_NE(run.out.find(", " + std::to_string(rebuilt) + " rebuilt;"), std::string::npos)
      << run.out;
}

const CardCase CARDS[] = {
    {"Fat16",
     {"fat", "card.img", "16M", "2K", "truth.txt", "--fat", "16", "--seed", "5", "--largest",
      "400K"},
     {"mcopy", "jpegtran", "cjpeg"}},
    {"ExFat",
     {"exfat", "card.img", "16M", "4K", "truth.txt", "--seed", "6", "--largest", "400K"},
     {"mkfs.exfat", "fsck.exfat", "jpegtran", "cjpeg"}},
    // Made with mkfs.vfat, quick-formatted with mformat onto clusters 2 KiB off the first ones:
    // the photos' pieces lie on the grid the images found show, not on the file system's.
    {"Fat16FormattedAnew",
     {"fat", "card.img", "16M", "4K", "truth.txt", "--fat", "16", "--seed", "7", "--largest",
      "400K", "--reformat"},
     {"mkfs.vfat", "mformat", "mcopy", "jpegtran", "cjpeg"}},
};

INSTANTIATE_TEST_SUITE_P(Cards, RebuildCard, ::testing::ValuesIn(CARDS),
                         [](const auto& param) { return std::string(param.param.name); });

// Photos in two pieces with other files between them, on 512-byte sectors with no file system:
// plain text, a document, random bytes, another whole photo, another photo's first piece, a
// sector starting FF D9. Each is rebuilt from its pieces; with --no-rebuild nothing is. The
// layouts of these seeds once gave false joins: a cut a unit off with text or random bytes in
// the image, and the second of two photos whose pieces alternate (A1 B1 A2 B2) decoded on
// through A2.
class RebuildPieces : public ::testing::TestWithParam<int> {};

TEST_P(RebuildPieces, EachPhotoInTwoPiecesFromItsOwnPieces) {
  for (const char* tool : {"jpegtran", "cjpeg"}) {
    if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed: it makes the photos";
  }
  TempDir dir;
  const RunResult made =
      run_command("python3",
                  {"python3", std::string(KAVREL_SOURCE_DIR) + "/bench/make_cards.py", "pieces",
                   "disk.img", "truth.txt", "--seed", std::to_string(GetParam())},
                  dir.path());
  ASSERT_EQ(made.status, 0) << made.err;
  const RunResult run = run_recover({"-j", "4", "-o", "out", "disk.img"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const ReportContents report = read_report(dir / "out/report.xml");
  const auto rows = rows_by_hash(report);
  std::map<std::string, Truth> truth;
  for (const Truth& photo : read_truth(dir / "truth.txt")) truth[photo.sha256] = photo;
  for (const ReportRow& row : report.rows) {
    if (row.runs.size() < 2) continue;
    const auto photo = truth.find(row.sha256);
    ASSERT_NE(photo, truth.end()) << "a false join: " << row.filename;
    EXPECT_EQ(row.runs, photo->second.runs) << photo->second.name;
  }
  const std::vector<std::string> fillers = {"text",       "document",    "random",
                                            "photo",      "interleaved", "interleaved-b",
                                            "end-marker", "random-long"};
  for (const auto& [sha256, photo] : truth) {
    const bool first_of_pair =
        photo.name.rfind("split-", 0) == 0 &&
        std::find(fillers.begin(), fillers.end(), photo.name.substr(6)) != fillers.end();
    if (photo.runs.size() == 1 || first_of_pair) {
      const auto found = rows.find(sha256);
      ASSERT_NE(found, rows.end()) << photo.name << " is not back";
      EXPECT_EQ(found->second.state, "whole") << photo.name;
    }
  }

  const RunResult plain = run_recover({"--no-rebuild", "-o", "plain", "disk.img"}, dir.path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find(", 0 rebuilt; "), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find(" duplicates; 0 first pieces tried; 0 joins tried\n"), std::string::npos)
      << plain.out;
  for (const auto& [name, bytes] : tree(dir / "plain"))
    EXPECT_EQ(name.find("rebuilt"), std::string::npos) << name;
}

INSTANTIATE_TEST_SUITE_P(Seeds, RebuildPieces, ::testing::Values(1, 2, 4),
                         [](const auto& param) { return "Seed" + std::to_string(param.param); });

// An image like a forensic carving challenge's, made by make_cards.py challenge (8 MiB here):
// files one after another on 512-byte sectors, photos whole among text, zeros, random bytes,
// PNG-like, zip-like and document-like files, and seven photos in two pieces with one of those,
// or another photo, between their pieces. Every photo comes back whole, each in two pieces from
// its own pieces, and no rebuilt photo is another.
TEST(RebuildChallenge, EveryPhotoInTwoPiecesFromItsOwnPieces) {
  for (const char* tool : {"jpegtran", "cjpeg"}) {
    if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed: it makes the photos";
  }
  TempDir dir;
  const RunResult made =
      run_command("python3",
                  {"python3", std::string(KAVREL_SOURCE_DIR) + "/bench/make_cards.py", "challenge",
                   "disk.img", "truth.txt", "--seed", "1", "--size", "8M"},
                  dir.path());
  ASSERT_EQ(made.status, 0) << made.err;
  const RunResult run = run_recover({"-j", "4", "-o", "out", "disk.img"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const ReportContents report = read_report(dir / "out/report.xml");
  const auto rows = rows_by_hash(report);
  std::map<std::string, Truth> truth;
  for (const Truth& photo : read_truth(dir / "truth.txt")) truth[photo.sha256] = photo;
  unsigned rebuilt = 0;
  for (const ReportRow& row : report.rows) {
    if (row.runs.size() < 2) continue;
    ++rebuilt;
    const auto photo = truth.find(row.sha256);
    ASSERT_NE(photo, truth.end()) << "a false join: " << row.filename;
    EXPECT_EQ(row.runs, photo->second.runs) << photo->second.name;
  }
  unsigned in_pieces = 0;
  for (const auto& [sha256, photo] : truth) {
    if (photo.runs.size() == 2) ++in_pieces;
    const auto found = rows.find(sha256);
    ASSERT_NE(found, rows.end()) << photo.name << " is not back";
    EXPECT_EQ(found->second.state, "whole") << photo.name;
  }
  EXPECT_EQ(in_pieces, 7u);
  EXPECT_EQ(rebuilt, 7u);
}

// The grids the units lie on: a file system's, or, without one, 4 KiB and sectors.
TEST(UnitGrids, FromTheFileSystemOrGuessed) {
  TempDir dir;
  write_file(dir / "raw.img", Bytes(1 << 20, '\x5A'));
  const int raw = ::open((dir / "raw.img").c_str(), O_RDONLY);
  ASSERT_GE(raw, 0);
  const std::vector<UnitGrid> guessed = find_unit_grids(raw, 1 << 20);
  ::close(raw);
  ASSERT_EQ(guessed.size(), 2u);
  EXPECT_EQ(guessed[0].unit, 4096u);
  EXPECT_EQ(guessed[1].unit, 512u);
  EXPECT_TRUE(guessed[0].guessed && guessed[1].guessed);

  struct Made {
    std::string tool;
    std::vector<std::string> command;
    std::uint64_t unit;
    std::string kind;
  };
  const Made made[] = {
      {"mformat",
       {"env", "MTOOLS_SKIP_CHECK=1", "mformat", "-i", "fs.img", "-T", "131072", "-c", "1", "-F",
        "::"},
       512,
       "FAT32"},
      {"mformat",
       {"env", "MTOOLS_SKIP_CHECK=1", "mformat", "-i", "fs.img", "-T", "131072", "-c", "4", "::"},
       2048,
       "FAT12/16"},
      {"mkfs.exfat", {"env", "mkfs.exfat", "-c", "32K", "fs.img"}, 32768, "exFAT"},
  };
  for (const Made& m : made) {
    if (!have_tool(m.tool)) continue;
    write_file(dir / "fs.img", "");
    ASSERT_EQ(::truncate((dir / "fs.img").c_str(), 64 << 20), 0);
    const RunResult formatted = run_command("env", m.command, dir.path());
    ASSERT_EQ(formatted.status, 0) << formatted.err;
    const int fd = ::open((dir / "fs.img").c_str(), O_RDONLY);
    const std::vector<UnitGrid> grids = find_unit_grids(fd, 64 << 20);
    ::close(fd);
    ASSERT_EQ(grids.size(), 1u) << m.kind;
    EXPECT_EQ(grids[0].unit, m.unit) << m.kind;
    EXPECT_EQ(grids[0].kind, m.kind);
    EXPECT_FALSE(grids[0].guessed);
    EXPECT_GT(grids[0].base, 0u);
  }
}

// An input of nothing but first pieces, each a photo's headers followed by bytes that pass for
// entropy-coded data: every unit is a first piece and a candidate next piece. The joins decoded
// stay within the input's budget (a few per 512 bytes of it at most), not 2000 for each photo.
TEST(RebuildBudget, AnInputOfFirstPiecesStaysWithinItsJoins) {
  TempDir dir;
  write_file(dir / "pieces.img", first_pieces_input(2 << 20));
  const RunResult run = run_recover({"-j", "4", "-o", "out", "pieces.img"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::size_t tried = run.out.rfind(" joins tried\n");
  ASSERT_NE(tried, std::string::npos) << run.out;
  const std::uint64_t joins = std::stoull(run.out.substr(run.out.rfind(' ', tried - 1) + 1));
  EXPECT_GT(joins, 0u) << run.out;
  EXPECT_LE(joins, Rebuilder::INPUT_TRIALS_FLOOR * 3 / 2) << run.out;
}

// Boot sectors and partition tables laid out by hand: NTFS and ext, at the start or in a
// partition of an MBR or a GPT, and boot sectors no file system writes.
TEST(UnitGrids, FromBootSectorsAndPartitionTables) {
  constexpr std::size_t SIZE = 4 << 20;
  constexpr std::size_t PARTITION = 1 << 20;
  const auto put16 = [](Bytes& b, std::size_t at, unsigned v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8 & 0xFF);
  };
  const auto put32 = [&](Bytes& b, std::size_t at, std::uint64_t v) {
    put16(b, at, static_cast<unsigned>(v & 0xFFFF));
    put16(b, at + 2, static_cast<unsigned>(v >> 16 & 0xFFFF));
  };
  const auto put64 = [&](Bytes& b, std::size_t at, std::uint64_t v) {
    put32(b, at, v & 0xFFFFFFFF);
    put32(b, at + 4, v >> 32);
  };
  const auto ntfs = [&](Bytes& b, std::size_t at, unsigned cluster_code) {
    b.replace(at + 3, 8, "NTFS    ");
    put16(b, at + 11, 512);
    b[at + 13] = static_cast<char>(cluster_code);
    put64(b, at + 40, SIZE / 512 - 1);
    put16(b, at + 510, 0xAA55);
  };
  const auto ext = [&](Bytes& b, std::size_t at) {
    put32(b, at + 1024 + 4, (SIZE - at) / 4096);
    put32(b, at + 1024 + 24, 2);  // 1024 << 2
    put16(b, at + 1024 + 56, 0xEF53);
  };
  const auto mbr = [&](Bytes& b, unsigned type, std::uint64_t first) {
    b[446 + 4] = static_cast<char>(type);
    put32(b, 446 + 8, first / 512);
    put16(b, 510, 0xAA55);
  };
  const auto gpt = [&](Bytes& b, std::uint64_t first) {
    mbr(b, 0xEE, 512);
    b.replace(512, 8, "EFI PART");
    put64(b, 512 + 72, 2);  // the entries from the third sector
    put32(b, 512 + 80, 128);
    put32(b, 512 + 84, 128);
    b[1024] = 1;  // a partition type, so the entry is used
    put64(b, 1024 + 32, first / 512);
  };
  struct Case {
    const char* name;
    std::function<void(Bytes&)> lay_out;
    std::uint64_t begin;
    std::uint64_t unit;
    const char* kind;  // nullptr: no file system, the grids guessed
  };
  const Case cases[] = {
      {"ntfs", [&](Bytes& b) { ntfs(b, 0, 8); }, 0, 4096, "NTFS"},
      {"ntfs_2_mib_clusters", [&](Bytes& b) { ntfs(b, 0, 0xF4); }, 0, 2 << 20, "NTFS"},
      {"ntfs_impossible_clusters", [&](Bytes& b) { ntfs(b, 0, 0x81); }, 0, 0, nullptr},
      {"ext", [&](Bytes& b) { ext(b, 0); }, 0, 4096, "ext"},
      {"mbr_ext",
       [&](Bytes& b) {
         mbr(b, 0x83, PARTITION);
         ext(b, PARTITION);
       },
       PARTITION, 4096, "ext"},
      {"gpt_ntfs",
       [&](Bytes& b) {
         gpt(b, PARTITION);
         ntfs(b, PARTITION, 1);
       },
       PARTITION, 512, "NTFS"},
      {"mbr_partition_past_the_end", [&](Bytes& b) { mbr(b, 0x83, std::uint64_t{SIZE} * 2); }, 0, 0,
       nullptr},
  };
  TempDir dir;
  for (const Case& c : cases) {
    Bytes image(SIZE, '\0');
    c.lay_out(image);
    write_file(dir / "fs.img", image);
    const int fd = ::open((dir / "fs.img").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const std::vector<UnitGrid> grids = find_unit_grids(fd, SIZE);
    ::close(fd);
    if (c.kind == nullptr) {
      ASSERT_EQ(grids.size(), 2u) << c.name;
      EXPECT_TRUE(grids[0].guessed) << c.name;
      continue;
    }
    ASSERT_EQ(grids.size(), 1u) << c.name;
    EXPECT_EQ(grids[0].kind, c.kind) << c.name;
    EXPECT_EQ(grids[0].begin, c.begin) << c.name;
    EXPECT_EQ(grids[0].base, c.begin) << c.name;
    EXPECT_EQ(grids[0].unit, c.unit) << c.name;
    EXPECT_EQ(grids[0].end, SIZE) << c.name;
    EXPECT_FALSE(grids[0].guessed) << c.name;
  }
}

}  // namespace
