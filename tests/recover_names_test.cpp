// Names and times from what the media remembers, end to end: camera cards made by
// bench/make_named_cards.py (FAT32 with mtools, exFAT with mkfs.exfat; filled, a third deleted,
// filled again, quick-formatted), a FAT volume whose entries are made hostile, and photos with
// Exif blocks in a plain file, run, resumed and merged from ranges.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "tests/jpeg_encoder.h"
#include "tests/recover_support.h"

namespace {

using namespace test;
namespace fs = std::filesystem;

bool have_tool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The times the program gives files are read in UTC, as the cards' tools wrote them.
void in_utc() { ::setenv("TZ", "UTC", 1); }

std::string leaf_of(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

struct Truth {
  std::string sha256;
  bool intact = false;
  bool recorded = false;
  std::int64_t clock = 0;
  std::string path;
};

std::vector<Truth> read_truth(const std::string& file) {
  std::vector<Truth> photos;
  std::istringstream lines(read_file(file));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    Truth photo;
    std::uint64_t size = 0;
    int intact = 0, recorded = 0;
    words >> photo.sha256 >> size >> intact >> recorded >> photo.clock;
    std::getline(words >> std::ws, photo.path);
    photo.intact = intact != 0;
    photo.recorded = recorded != 0;
    photos.push_back(photo);
  }
  return photos;
}

struct CardCase {
  const char* name;
  std::vector<std::string> args;  // make_named_cards.py's
  const char* tool;
};

void PrintTo(const CardCase& card, std::ostream* out) { *out << card.name; }

class NamedCard : public ::testing::TestWithParam<CardCase> {};

// Every photo that came back whose directory entry survives gets its original name and time,
// in the report and as its file's time; no photo gets a name another photo had; with
// --names=offset every image keeps its offset name and no time.
TEST_P(NamedCard, PhotosGetTheirOwnNamesAndTimes) {
  const CardCase& card = GetParam();
  for (const char* tool : {card.tool, "jpegtran"}) {
    if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed: it makes the card";
  }
  in_utc();
  TempDir dir;
  std::vector<std::string> words{"python3",
                                 std::string(KAVREL_SOURCE_DIR) + "/bench/make_named_cards.py"};
  words.insert(words.end(), card.args.begin(), card.args.end());
  const RunResult made = run_command("python3", words, dir.path());
  ASSERT_EQ(made.status, 0) << made.err;
  const RunResult run = run_recover({"-j", "4", "-o", "out", "card.img"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;

  const ReportContents report = read_report(dir / "out/report.xml");
  std::map<std::string, ReportRow> rows;
  for (const ReportRow& row : report.rows) rows.emplace(row.sha256, row);
  std::multimap<std::string, std::string> owners;  // photo names, in lower case, to their bytes
  unsigned named = 0, back = 0;
  for (const Truth& photo : read_truth(dir / "truth.txt")) {
    std::string leaf = leaf_of(photo.path);
    for (char& c : leaf) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    owners.emplace(leaf, photo.sha256);
    const auto row = rows.find(photo.sha256);
    if (!photo.intact || !photo.recorded || row == rows.end()) continue;
    ++back;
    // Where the table is gone, a long name whose entries lie in another cluster of the folder
    // than its short entry leaves the short one ("COLOSS~1.JPG"), and an exFAT entry set cut
    // between two clusters is lost: the photo is then named by its Exif date.
    const std::string given = leaf_of(row->second.original);
    if (given.empty()) {
      EXPECT_EQ(row->second.mtime.rfind("exif ", 0), 0u) << photo.path;
      EXPECT_EQ(seconds_of(row->second.mtime), photo.clock) << photo.path;
      continue;
    }
    if (given == leaf_of(photo.path)) {
      ++named;
    } else {
      EXPECT_NE(given.find('~'), std::string::npos) << given << " for " << photo.path;
    }
    EXPECT_EQ(leaf_of(row->second.filename), given) << row->second.filename;
    ASSERT_EQ(row->second.mtime.rfind("record ", 0), 0u) << photo.path;
    // FAT keeps times to two seconds.
    EXPECT_LT(photo.clock - seconds_of(row->second.mtime), 2) << photo.path;
    EXPECT_GE(photo.clock - seconds_of(row->second.mtime), 0) << photo.path;
    EXPECT_EQ(modified_of(dir / ("out/" + row->second.filename)), seconds_of(row->second.mtime));
  }
  EXPECT_GT(back, 20u);
  EXPECT_GE(named * 100, back * 90) << named << " of " << back;
  for (const ReportRow& row : report.rows) {
    if (row.original.empty()) continue;
    std::string leaf = leaf_of(row.original);
    for (char& c : leaf) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto [first, last] = owners.equal_range(leaf);
    bool own = first == last;
    for (auto it = first; it != last; ++it) own = own || it->second == row.sha256;
    EXPECT_TRUE(own) << row.filename << " holds another photo than the one named so";
  }
  if (!dfxml_schema().empty()) {
    EXPECT_EQ(schema_errors(dir / "out/report.xml"), "");
  }

  const RunResult offsets =
      run_recover({"-j", "4", "--names=offset", "-o", "offsets", "card.img"}, dir.path());
  ASSERT_EQ(offsets.status, 0) << offsets.err;
  for (const ReportRow& row : read_report(dir / "offsets/report.xml").rows) {
    EXPECT_EQ(row.original, "");
    EXPECT_EQ(row.mtime, "");
    EXPECT_EQ(std::count(row.filename.begin(), row.filename.end(), '/'), 2) << row.filename;
  }
}

const CardCase CARDS[] = {
    {"Fat32",
     {"fat", "card.img", "36M", "512", "truth.txt", "--seed", "4", "--largest", "300K"},
     "mcopy"},
    {"ExFat",
     {"exfat", "card.img", "24M", "4K", "truth.txt", "--seed", "5", "--largest", "300K"},
     "mkfs.exfat"},
};

INSTANTIATE_TEST_SUITE_P(Cards, NamedCard, ::testing::ValuesIn(CARDS),
                         [](const auto& param) { return std::string(param.param.name); });

// The UTF-16 code units of `text`, as a long name holds them.
Bytes utf16(const std::string& text) {
  Bytes units;
  for (const char c : text) units += std::string{c, '\0'};
  return units;
}

void mtools(const std::string& dir, const std::vector<std::string>& words) {
  std::vector<std::string> command{"env", "MTOOLS_SKIP_CHECK=1"};
  command.insert(command.end(), words.begin(), words.end());
  const RunResult done = run_command("env", command, dir);
  ASSERT_EQ(done.status, 0) << done.err;
}

// Long names holding "/", "..", backslashes and control characters, a folder whose entry points
// back at its parent, a file longer than the volume: every photo is written under the class
// folder, each hostile component written with %XX, and the run ends.
TEST(RecordNames, HostileEntriesNeverLeaveTheirFolder) {
  if (!have_tool("mcopy")) GTEST_SKIP() << "mtools is not installed: it makes the volume";
  in_utc();
  TempDir dir;
  write_file(dir / "fat.img", Bytes(8 << 20, '\0'));
  mtools(dir.path(), {"mformat", "-i", "fat.img", "-T", "16384", "-c", "4", "::"});
  mtools(dir.path(), {"mmd", "-i", "fat.img", "::DCIM", "::DCIM/SUB", "::DCIM/SUB/LOOP"});
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"a0123456789ABCDEFGHI", std::string("../../../tmp/evil\x01\x7Fx")},
      {"b0123456789ABCDEFGHI", std::string("..\0", 3) + std::string(17, '\xFF')},
      {"c0123456789ABCDEFGHI", "\\..\\..\\windows\\..\\cc"},
      {"d0123456789ABCDEFGHI", "d0123456789ABCDEFGHI"},
  };
  std::vector<Bytes> photos;
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    photos.push_back(gradient_photo(64 + 16 * static_cast<unsigned>(i), 48));
    write_file(dir / "photo.jpg", photos.back());
    mtools(dir.path(),
           {"mcopy", "-i", "fat.img", "photo.jpg", "::DCIM/SUB/" + hostile[i].first + ".jpg"});
  }
  Bytes image = read_file(dir / "fat.img");
  for (const auto& [name, replacement] : hostile) {
    // The long name's first five code units and the next six, in its first entry.
    const Bytes from = utf16(name.substr(0, 5));
    const std::size_t at = image.find(from);
    ASSERT_NE(at, Bytes::npos) << name;
    Bytes units;
    for (const char c : replacement) {
      units += c == '\xFF' ? std::string("\xFF\xFF") : std::string{c, '\0'};
    }
    // The long name's entries, last first: write the name into the first (ordinal 1) entry's
    // five, six and two units, and the rest into the entry before it.
    const std::size_t entry = at - 1;
    const std::size_t spans[] = {1, 14, 28};
    const std::size_t lengths[] = {10, 12, 4};
    std::size_t taken = 0;
    for (int part = 0; part < 2; ++part) {
      const std::size_t base = part == 0 ? entry : entry - 32;
      for (int span = 0; span < 3; ++span) {
        const std::size_t length = std::min(lengths[span], units.size() - taken);
        image.replace(base + spans[span], length, units.substr(taken, length));
        taken += length;
      }
    }
  }
  // LOOP's entry in SUB points at DCIM's first cluster; the last photo's size is past the
  // volume's end.
  const std::size_t loop = image.find("LOOP       ");
  const std::size_t dcim = image.find("DCIM       ");
  ASSERT_NE(loop, Bytes::npos);
  ASSERT_NE(dcim, Bytes::npos);
  image.replace(loop + 26, 2, image.substr(dcim + 26, 2));
  const std::size_t big = image.find(utf16("d0123"));
  ASSERT_NE(big, Bytes::npos);
  const std::size_t short_entry = big - 1 + 32;
  image.replace(short_entry + 28, 4, "\xF0\xFF\xFF\x0F");
  write_file(dir / "fat.img", image);

  const RunResult run = run_recover({"-o", "out", "fat.img"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(fs::exists(dir / "tmp")) << "a name left the output folder";
  std::vector<std::string> names;
  for (const auto& [path, bytes] : tree(dir / "out")) {
    if (path.back() != '/' && path != "report.xml") names.push_back(path);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = {
      "fat.img/whole/DCIM/SUB/%2E%2E",
      "fat.img/whole/DCIM/SUB/%5C..%5C..%5Cwindows%5C..%5Ccc.jpg",
      "fat.img/whole/DCIM/SUB/..%2F..%2F..%2Ftmp%2Fevil%01%7Fx.jpg",
  };
  // The photo whose size its entry gives past the volume is named by its offset.
  ASSERT_EQ(names.size(), 4u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0].rfind("fat.img/whole/0", 0), 0u) << names[0];
  names.erase(names.begin());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

// A live file in two pieces, as its cluster chain gives them: assembled from them, as they
// decode whole, into rebuilt/ under its name, with its time.
TEST(RecordNames, ALiveChainAssemblesAPhotoInPieces) {
  if (!have_tool("mcopy")) GTEST_SKIP() << "mtools is not installed: it makes the volume";
  in_utc();
  TempDir dir;
  write_file(dir / "fat.img", Bytes(8 << 20, '\0'));
  mtools(dir.path(), {"mformat", "-i", "fat.img", "-T", "16384", "-c", "1", "::"});
  const std::vector<Bytes> photos = {gradient_photo(64, 48), gradient_photo(80, 48),
                                     gradient_photo(96, 48), gradient_photo(640, 480)};
  const char* names[] = {"A.JPG", "B.JPG", "C.JPG", "PIECES.JPG"};
  for (std::size_t i = 0; i < photos.size(); ++i) {
    write_file(dir / "photo.jpg", photos[i]);
    mtools(dir.path(), {"mcopy", "-m", "-i", "fat.img", "photo.jpg", std::string("::") + names[i]});
    // B's clusters are freed: the last photo takes them first, and the rest after C.
    if (i == 2) mtools(dir.path(), {"mdel", "-i", "fat.img", "::B.JPG"});
  }
  ASSERT_GT(photos[3].size(), photos[1].size() + 1024);
  const RunResult run = run_recover({"-o", "out", "fat.img"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(dir / "out/fat.img/rebuilt/PIECES.JPG"), photos[3]);
  bool found = false;
  for (const ReportRow& row : read_report(dir / "out/report.xml").rows) {
    if (row.filename != "fat.img/rebuilt/PIECES.JPG") continue;
    found = true;
    EXPECT_EQ(row.original, "PIECES.JPG");
    EXPECT_EQ(row.runs.size(), 2u);
    EXPECT_EQ(row.state, "whole");
    EXPECT_EQ(row.mtime.rfind("record ", 0), 0u);
  }
  EXPECT_TRUE(found);
}

// An APP1 segment with Make, Model and DateTimeOriginal in a little-endian TIFF block.
Bytes exif_app1(const std::string& date, const std::string& make, const std::string& model) {
  const auto u16 = [](unsigned v) {
    return Bytes{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  };
  const auto u32 = [&](std::uint32_t v) { return u16(v & 0xFFFF) + u16(v >> 16); };
  const auto entry = [&](unsigned tag, unsigned type, std::uint32_t count, std::uint32_t value) {
    return u16(tag) + u16(type) + u32(count) + u32(value);
  };
  const Bytes make_z = make + '\0', model_z = model + '\0', date_z = date + '\0';
  const std::uint32_t after0 = 8 + 2 + 3 * 12 + 4;
  const auto exif_ifd = static_cast<std::uint32_t>(after0 + make_z.size() + model_z.size());
  Bytes tiff = Bytes("II*\0", 4) + u32(8) + u16(3) +
               entry(0x010F, 2, static_cast<std::uint32_t>(make_z.size()), after0) +
               entry(0x0110, 2, static_cast<std::uint32_t>(model_z.size()),
                     static_cast<std::uint32_t>(after0 + make_z.size())) +
               entry(0x8769, 4, 1, exif_ifd) + u32(0) + make_z + model_z + u16(1) +
               entry(0x9003, 2, static_cast<std::uint32_t>(date_z.size()), exif_ifd + 18) + u32(0) +
               date_z;
  const Bytes body = Bytes("Exif\0\0", 6) + tiff;
  const std::size_t length = body.size() + 2;
  return Bytes("\xFF\xE1") + static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF) +
         body;
}

Bytes with_exif(const Bytes& photo, const Bytes& app1) {
  return photo.substr(0, 2) + app1 + photo.substr(2);
}

// Photos with Exif dates in a file that holds no file system: each named by its date and
// camera, the second with the same ones taking its offset, the one without by its offset; each
// file's time its date. A run over the finished folder gives it again, and the runs over two
// ranges, merged, give what one run gives.
TEST(RecordNames, ExifDatesNameThePhotosAndTies) {
  in_utc();
  TempDir dir(memory_folder());
  const Bytes canon = exif_app1("2024:06:11 14:03:22", "Canon", "Canon EOS 80D");
  const std::vector<Bytes> photos = {
      with_exif(gradient_photo(96, 64), canon),
      with_exif(gradient_photo(112, 64), canon),
      // Its model's text ends at a NUL, with 6000 bytes after it: a block longer than the
      // first bytes read.
      with_exif(gradient_photo(128, 64),
                exif_app1("2023:12:31 23:59:58", "NIKON",
                          std::string("D750 / \x01\0", 9) + std::string(6000, 'x'))),
      gradient_photo(80, 64),
  };
  Bytes input;
  std::vector<std::uint64_t> offsets;
  for (const Bytes& photo : photos) {
    input += random_bytes(offsets.size() + 1, 300000);
    offsets.push_back(input.size());
    input += photo;
  }
  input += random_bytes(9, 4096);
  write_file(dir / "disk.img", input);
  const RunResult run = run_recover({"--no-rebuild", "-o", "single", "disk.img"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  char tied[64], plain[64];
  std::snprintf(tied, sizeof tied, "2024-06-11_14-03-22_Canon_EOS_80D_%016llX.jpg",
                static_cast<unsigned long long>(offsets[1]));
  std::snprintf(plain, sizeof plain, "%016llX_80x64.jpg",
                static_cast<unsigned long long>(offsets[3]));
  Files files = tree(dir / "single");
  const Files expected_files = {
      {"disk.img/", ""},
      {"disk.img/whole/", ""},
      {"disk.img/whole/2024-06-11_14-03-22_Canon_EOS_80D.jpg", photos[0]},
      {std::string("disk.img/whole/") + tied, photos[1]},
      {"disk.img/whole/2023-12-31_23-59-58_NIKON_D750.jpg", photos[2]},
      {std::string("disk.img/whole/") + plain, photos[3]},
  };
  const Bytes report = files["report.xml"];
  files.erase("report.xml");
  EXPECT_EQ(files, expected_files);
  EXPECT_EQ(modified_of(dir / "single/disk.img/whole/2024-06-11_14-03-22_Canon_EOS_80D.jpg"),
            1718114602);
  EXPECT_EQ(modified_of(dir / "single/disk.img/whole/2023-12-31_23-59-58_NIKON_D750.jpg"),
            1704067198);
  const ReportContents contents = read_report(dir / "single/report.xml");
  ASSERT_EQ(contents.rows.size(), 4u);
  EXPECT_EQ(contents.rows[0].mtime, "exif 2024-06-11T14:03:22");
  EXPECT_EQ(contents.rows[3].mtime, "");

  // Again over the finished folder: the same names, from the journal.
  const RunResult again = run_recover({"--no-rebuild", "-o", "single", "disk.img"}, dir.path());
  ASSERT_EQ(again.status, 0) << again.err;
  Files after = tree(dir / "single");
  EXPECT_EQ(after["report.xml"], report);
  after.erase("report.xml");
  EXPECT_EQ(after, expected_files);

  // Two ranges, the tie in the second: merged, it takes its offset as in one run.
  const std::string cut = std::to_string(offsets[1] - 10);
  for (const std::string& range : {":" + cut, cut + ":"}) {
    const RunResult part = run_recover({"--no-rebuild", "--range=" + range, "-o",
                                        "part" + std::to_string(range[0] == ':'), "disk.img"},
                                       dir.path());
    ASSERT_EQ(part.status, 0) << part.err;
  }
  const RunResult merged = run_recover(
      {"--merge", "-o", "merged", "--part=1:part1", "--part=1:part0", "disk.img"}, dir.path());
  ASSERT_EQ(merged.status, 0) << merged.err;
  Files merged_files = tree(dir / "merged");
  merged_files.erase("report.xml");
  EXPECT_EQ(merged_files, expected_files);
}

}  // namespace
