// Which first pieces no search can finish: a deleted file's record gives all its pieces, and a
// live file's record gives some of the same bytes to that file. A table of records and the
// first pieces they rule out, and the records of the exFAT fuzz seed, read from its bytes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "recover/records/assemble.h"
#include "recover/records/exfat.h"
#include "tests/records_support.h"

namespace {

using records::FileRecord;

constexpr std::uint64_t K = 4096;

FileRecord record(std::vector<ByteRun> pieces, bool deleted, bool complete = true) {
  FileRecord file;
  file.pieces = std::move(pieces);
  for (const ByteRun& piece : file.pieces) file.size += piece.length;
  file.deleted = deleted;
  file.pieces_complete = complete;
  return file;
}

struct Case {
  const char* what;
  std::vector<FileRecord> found;
  std::set<std::uint64_t> lost;
};

TEST(OverwrittenFirstPieces, OnlyWhereALiveFileTookTheDeletedOnesBytes) {
  const Case cases[] = {
      {"a live file took the deleted one's tail",
       {record({{100 * K, 50 * K}}, true), record({{120 * K, 40 * K}}, false)},
       {100 * K}},
      {"a live file just after it takes none of it",
       {record({{100 * K, 50 * K}}, true), record({{150 * K, 40 * K}}, false)},
       {}},
      {"a live file starts there too: the photo may be the live one",
       {record({{100 * K, 50 * K}}, true), record({{100 * K, 30 * K}, {300 * K, 20 * K}}, false)},
       {}},
      {"the live file's pieces are a guess, not its record's",
       {record({{100 * K, 50 * K}}, true), record({{120 * K, 40 * K}}, false, false)},
       {}},
      {"the deleted file's pieces are a guess",
       {record({{100 * K, 50 * K}}, true, false), record({{120 * K, 40 * K}}, false)},
       {}},
      {"another deleted record from there gives pieces nobody holds",
       {record({{100 * K, 50 * K}}, true), record({{100 * K, 10 * K}, {400 * K, 40 * K}}, true),
        record({{120 * K, 40 * K}}, false)},
       {}},
      {"a later piece out of order, taken by a live file's second piece",
       {record({{100 * K, 10 * K}, {60 * K, 20 * K}}, true),
        record({{10 * K, 5 * K}, {70 * K, 4 * K}}, false)},
       {100 * K}},
      {"a long live piece from before it reaches over it, shorter ones after",
       {record({{200 * K, 8 * K}, {100 * K, 8 * K}}, true), record({{50 * K, 100 * K}}, false),
        record({{90 * K, 2 * K}}, false), record({{150 * K, 2 * K}}, false)},
       {200 * K}},
      {"a deleted file's bytes taken by another deleted file prove nothing",
       {record({{100 * K, 50 * K}}, true), record({{120 * K, 40 * K}}, true)},
       {}},
      {"no records", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(records::overwritten_first_pieces(c.found), c.lost);
  }
}

// The exFAT volume fuzz/make_records_seeds.py builds: 512-byte clusters from byte 16384 (cluster
// 2); a photo in three pieces by its chain (10, 12, 11), one stored whole in a folder (30), and
// a deleted one whose clusters (28 to 31) that photo took since.
TEST(OverwrittenFirstPieces, TheExfatSeedsDeletedPhotoIsRuledOut) {
  const std::string seed = std::string(KAVREL_SOURCE_DIR) + "/fuzz/records_seeds/exfat_small.bin";
  const std::vector<FileRecord> found = test::records_of(records::read_exfat, seed);
  ASSERT_EQ(found.size(), 3u);
  const auto cluster = [](std::uint64_t n) { return 16384 + (n - 2) * 512; };
  struct Expected {
    const char* path;
    bool deleted;
    std::vector<ByteRun> pieces;
  };
  const Expected expected[] = {
      {"DCIM/IMG_0001.JPG", false, {{cluster(30), 700}}},
      {"OLD.JPG", true, {{cluster(28), 1900}}},
      {"PHOTO.JPG", false, {{cluster(10), 512}, {cluster(12), 512}, {cluster(11), 276}}},
  };
  for (const Expected& want : expected) {
    SCOPED_TRACE(want.path);
    const FileRecord* record = nullptr;
    for (const FileRecord& file : found)
      if (file.path == want.path) record = &file;
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->deleted, want.deleted);
    EXPECT_TRUE(record->pieces_complete);
    ASSERT_EQ(record->pieces.size(), want.pieces.size());
    for (std::size_t i = 0; i < want.pieces.size(); ++i) {
      EXPECT_EQ(record->pieces[i].offset, want.pieces[i].offset) << i;
      EXPECT_EQ(record->pieces[i].length, want.pieces[i].length) << i;
    }
  }
  EXPECT_EQ(records::overwritten_first_pieces(found), std::set<std::uint64_t>{cluster(28)});
}

}  // namespace
