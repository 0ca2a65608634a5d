// The NTFS record reader on volumes mkntfs makes and ntfscp or the ntfs-3g driver writes (live
// files, a photo in pieces out of order, a deleted one, and all of them again after a
// reformat, from the stray records of the earlier table), and on small volumes made here
// record by record, hostile ones among them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "recover/records/ntfs.h"
#include "tests/records_support.h"
#include "tests/recover_support.h"

namespace {

using namespace test;

// 2024-06-11 14:03:22.5 UTC.
constexpr std::int64_t WHEN = 1718114602;
// NTFS counts time in 100 ns ticks from 1601, which lies 11644473600 seconds before 1970. The last
// 5,000,000 ticks are the half second that the readers must give back as 500000000 ns.
constexpr std::uint64_t WHEN_TICKS = (WHEN + 11644473600ull) * 10000000ull + 5000000ull;

// Returns the path of a freshly formatted 16 MiB image, or an empty string when sizing or
// formatting it fails; callers assert on that and print `output`. The file is created empty and
// then extended, since mkntfs takes the volume's size from the file it is given.
std::string make_volume(const TempDir& dir, std::string& output) {
  const std::string image = dir / "fs.img";
  write_file(image, "");
  if (::truncate(image.c_str(), 16 << 20) != 0 ||
      !run_shell("mkntfs -q -F -f -c 4096 '" + image + "'", output))
    return "";
  return image;
}

// Needs neither root nor a mount, as ntfscp writes into the image file directly.
TEST(NtfsRecords, FilesNtfscpWrote) {
  if (!has_tool("mkntfs") || !has_tool("ntfscp"))
    GTEST_SKIP() << "mkntfs and ntfscp (ntfs-3g) are not installed";
  TempDir dir;
  std::string output;
  const std::string image = make_volume(dir, output);
  ASSERT_FALSE(image.empty()) << output;
  const Bytes photos[] = {noise_photo(200, 1), noise_photo(90, 2), noise_photo(260, 3)};
  for (int i = 0; i < 3; ++i) {
    const std::string source = dir / ("photo" + std::to_string(i));
    write_file(source, photos[i]);
    // The second entry is the modification time. It differs by one second per photo, so a time
    // taken from another file's record fails the check below.
    const timespec times[2] = {{WHEN, 500000000}, {WHEN + i, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    ASSERT_TRUE(run_shell(
        "ntfscp -q -t '" + image + "' '" + source + "' IMG_000" + std::to_string(i + 1) + ".JPG",
        output))
        << output;
  }
  // Read only after the last ntfscp run: the pieces are offsets into the image, so these bytes
  // must be those the reader sees.
  const Bytes bytes = read_file(image);
  const auto found = records_of(records::read_ntfs, image);
  for (int i = 0; i < 3; ++i) {
    const std::string name = "IMG_000" + std::to_string(i + 1) + ".JPG";
    SCOPED_TRACE(name);
    const records::FileRecord* record = find_record(found, name, "NTFS");
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(record->deleted);
    EXPECT_EQ(record->size, photos[i].size());
    EXPECT_TRUE(record->pieces_complete);
    EXPECT_TRUE(piece_bytes(bytes, *record) == photos[i]);
    ASSERT_TRUE(record->modified.has_value());
    EXPECT_EQ(record->modified->seconds, WHEN + i);
    EXPECT_FALSE(record->modified->local);
  }
  // The file system's own files are not among them.
  for (const records::FileRecord& record : found)
    EXPECT_TRUE(record.path.empty() || record.path.front() != '$') << record.path;
}

// Takes one volume through two readings: first with live and deleted files in its table, then
// after a second mkntfs, when the same four files must come back from records the new table does
// not cover.
TEST(NtfsRecords, WrittenDeletedAndReformatted) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting an NTFS image with ntfs-3g needs root";
  if (!has_tool("mkntfs") || !has_tool("ntfs-3g") || !has_tool("mountpoint"))
    GTEST_SKIP() << "mkntfs and ntfs-3g (ntfs-3g) are not installed";
  TempDir dir;
  const std::string image = dir / "fs.img";
  write_file(image, "");
  std::string output;
  ASSERT_EQ(::truncate(image.c_str(), 8 << 20), 0);
  ASSERT_TRUE(run_shell("mkntfs -q -F -f -c 4096 '" + image + "'", output)) << output;
  const std::string point = dir / "mnt";
  ::mkdir(point.c_str(), 0700);
  const Bytes photo = noise_photo(640, 11);  // larger than any hole the fillers leave
  const Bytes kept = noise_photo(150, 12);
  const Bytes removed = noise_photo(170, 13);
  const Bytes in_a_gone_folder = noise_photo(140, 14);
  {
    // The mount lives in its own block so that it is gone before the image is read, even where an
    // assertion leaves the test early.
    Mounted mounted(image, point);
    if (!mounted.mounted()) GTEST_SKIP() << "ntfs-3g cannot mount here (no FUSE?)";
    const std::string folder = point + "/DCIM/100CANON";
    ASSERT_TRUE(run_shell("mkdir -p '" + folder + "'", output)) << output;
    // Fill the volume, free two holes, take the start of the later one: the photo then takes
    // the rest of it and the earlier hole after it.
    run_shell("for i in $(seq 1 40); do head -c 400000 /dev/urandom > '" + folder +
                  "/F'$i.BIN || break; done",
              output);
    // Forty files of 400,000 bytes would need 16,000,000 bytes, and the volume has 8,388,608, so
    // the loop above ends on a failed write. That is why its result is not asserted.
    ASSERT_EQ(::unlink((folder + "/F3.BIN").c_str()), 0);
    ASSERT_EQ(::unlink((folder + "/F9.BIN").c_str()), 0);
    // Must come before the photo: it takes up part of a hole, so that what is left there cannot
    // hold the photo in one piece.
    write_file(folder + "/SMALL.BIN", random_bytes(99, 100000));
    write_file(folder + "/PHOTO.JPG", photo);
    write_file(folder + "/IMG_0001.JPG", kept);
    write_file(folder + "/IMG_0002.JPG", removed);
    ASSERT_TRUE(run_shell("mkdir '" + point + "/DCIM/101CANON'", output)) << output;
    write_file(point + "/DCIM/101CANON/IMG_0100.JPG", in_a_gone_folder);
    // Removed last, so that nothing is written over them.
    ASSERT_EQ(::unlink((folder + "/IMG_0002.JPG").c_str()), 0);
    ASSERT_TRUE(run_shell("rm -r '" + point + "/DCIM/101CANON'", output)) << output;
    // Everything below reads the image file itself, so the driver has to write out what it holds
    // and let go first.
    mounted.unmount();
  }
  // One table serves both readings. The second ignores `deleted`, because after the format even
  // the live files count as deleted.
  const struct {
    const char* path;
    const Bytes& bytes;
    bool deleted;
  } expected[] = {{"DCIM/100CANON/PHOTO.JPG", photo, false},
                  {"DCIM/100CANON/IMG_0001.JPG", kept, false},
                  {"DCIM/100CANON/IMG_0002.JPG", removed, true},
                  {"DCIM/101CANON/IMG_0100.JPG", in_a_gone_folder, true}};
  const Bytes written = read_file(image);
  const auto found = records_of(records::read_ntfs, image);
  for (const auto& file : expected) {
    SCOPED_TRACE(file.path);
    const records::FileRecord* record = find_record(found, file.path, "NTFS");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->deleted, file.deleted);
    EXPECT_EQ(record->size, file.bytes.size());
    EXPECT_TRUE(record->pieces_complete);
    EXPECT_TRUE(piece_bytes(written, *record) == file.bytes);
    EXPECT_TRUE(record->modified.has_value());
  }
  // The loop has already asserted that this record exists, so its pointer is used without another
  // check.
  const records::FileRecord* pieces = find_record(found, "DCIM/100CANON/PHOTO.JPG", "NTFS");
  ASSERT_GE(pieces->pieces.size(), 2u);
  // Where the clusters go is the driver's choice. Two or more pieces are required, but their order
  // on disk is only reported; the hand-made volumes below test a run that goes backwards.
  if (pieces->pieces[1].offset > pieces->pieces[0].offset)
    std::printf("note: the driver wrote the photo's pieces in order this time\n");

  // A quick format writes a new, small table: the records past it survive, as strays.
  ASSERT_TRUE(run_shell("mkntfs -q -F -f -c 4096 '" + image + "'", output)) << output;
  // Read again, because the format overwrote parts of the image: the strays' pieces have to give
  // the photos from the bytes as they are now.
  const Bytes formatted = read_file(image);
  const auto strays = records_of(records::read_ntfs, image);
  for (const auto& file : expected) {
    SCOPED_TRACE(std::string("after the format: ") + file.path);
    const records::FileRecord* record = find_record(strays, file.path, "NTFS");
    ASSERT_NE(record, nullptr);
    // Holds for all four files, the two that were live before the format included: no table in use
    // lists them any more.
    EXPECT_TRUE(record->deleted);
    EXPECT_TRUE(record->pieces_complete);
    EXPECT_TRUE(piece_bytes(formatted, *record) == file.bytes);
  }
}

// A small volume made here: 512-byte clusters, 1 KiB records, a table of 32 records at cluster
// 16, and the data after it.
constexpr std::uint64_t CLUSTER = 512;
// Two 512-byte sectors, so each record has two sector ends for the update sequence to protect.
constexpr std::uint64_t RECORD = 1024;
constexpr std::uint64_t TABLE_CLUSTER = 16;
// 32 records of 1,024 bytes fill 64 clusters, 16 to 79. Cases that want something outside the
// table place it at cluster 80 or later.
constexpr std::uint64_t TABLE_RECORDS = 32;
// 1,024 clusters, numbered 0 to 1023.
constexpr std::uint64_t VOLUME = 512 * 1024;

// Writes the low `bytes` bytes of `value`, lowest first, as NTFS stores numbers: 512 in two bytes
// becomes 00 02. It overwrites in place and does not grow the buffer, so the whole field must
// already exist.
void put(Bytes& b, std::size_t at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    b[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
}

// Each character becomes itself and a zero byte, which is little-endian UTF-16 for ASCII only. A
// name of n characters takes 2n bytes.
Bytes utf16(const std::string& ascii) {
  Bytes out;
  for (const char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// One attribute: its header and its value (resident) or run list (not).
Bytes attribute(std::uint32_t type, const Bytes& value) {
  // Byte 8 stays zero, which marks the attribute as resident: its value follows the 24-byte header
  // inside the record.
  Bytes a(24, '\0');
  put(a, 0, type, 4);
  put(a, 16, value.size(), 4);
  put(a, 20, 24, 2);
  a += value;
  // Attributes start on multiples of 8. With the value "hello", 24 + 5 = 29 bytes are padded to
  // 32. The length at byte 4 is how a reader finds the next attribute, so it is written after the
  // padding.
  a.resize((a.size() + 7) / 8 * 8, '\0');
  put(a, 4, a.size(), 4);
  return a;
}

// Builds a data attribute whose content lies in clusters elsewhere, described by `runs`. The sizes
// are written as given and need not agree with the runs, which several cases rely on.
Bytes data_runs(const Bytes& runs, std::uint64_t size, std::uint64_t initialized) {
  Bytes a(64, '\0');
  put(a, 0, 0x80, 4);
  a[8] = 1;
  put(a, 24, 0, 8);  // last cluster of the stream: not read
  put(a, 32, 64, 2);
  // The allocated size is rounded up to whole clusters: 4,000 bytes give 4,096.
  put(a, 40, (size + CLUSTER - 1) / CLUSTER * CLUSTER, 8);
  put(a, 48, size, 8);
  put(a, 56, initialized, 8);
  a += runs;
  // Adding 8 rather than 7 leaves at least one zero byte after the runs, even when they already
  // end on a multiple of 8. A zero header byte is what ends a run list.
  a.resize((a.size() + 8) / 8 * 8, '\0');
  put(a, 4, a.size(), 4);
  return a;
}

// `parent` and `sequence` make up one 8-byte reference: the record number in the low 48 bits, the
// sequence number in the top 16. A reference holds only while the parent's record still carries
// that sequence number.
Bytes file_name(std::uint64_t parent, std::uint16_t sequence, const std::string& name, int space) {
  Bytes v(66, '\0');
  put(v, 0, parent | std::uint64_t{sequence} << 48, 8);
  // The length counts characters, not bytes, and has one byte, so names stop at 255. The next byte
  // is the name space: 1 for a long name, 2 for a DOS name, 3 for one that serves as both.
  v[64] = static_cast<char>(name.size());
  v[65] = static_cast<char>(space);
  return attribute(0x30, v + utf16(name));
}

Bytes standard_information(std::uint64_t created, std::uint64_t modified) {
  Bytes v(72, '\0');
  put(v, 0, created, 8);
  put(v, 8, modified, 8);
  return attribute(0x10, v);
}

// A record, its update sequence applied.
Bytes record(std::uint32_t number, unsigned flags, const Bytes& attributes,
             std::uint16_t sequence = 1) {
  // Fields are written first and the update sequence last. The attributes must leave room for the
  // 8 bytes after them within 1,024, or the replacements and writes below run past the record.
  Bytes r(RECORD, '\0');
  r.replace(0, 4, "FILE");
  put(r, 4, 0x30, 2);
  // Three entries: the update sequence number itself and one saved pair of bytes for each of the
  // two sectors.
  put(r, 6, 3, 2);
  put(r, 16, sequence, 2);
  put(r, 20, 0x38, 2);
  // Bit 0 means in use and bit 1 a folder, so 1 is a live file, 3 a live folder and 0 a deleted
  // file.
  put(r, 22, flags, 2);
  put(r, 28, RECORD, 4);
  put(r, 44, number, 4);
  r.replace(0x38, attributes.size(), attributes);
  // This type value ends the attribute list. The used size written next counts it and the 4 bytes
  // after it.
  put(r, 0x38 + attributes.size(), 0xFFFFFFFF, 4);
  put(r, 24, 0x38 + attributes.size() + 8, 4);
  put(r, 0x30, 0x0007, 2);  // the update sequence number
  // Saves the last two bytes of each sector, at 510 and 1022, into 0x32 and 0x34, then puts the
  // sequence number in their place. A reader compares and restores them. Changing a sector end
  // after this loop makes the record look torn; other bytes can still be edited.
  for (std::size_t i = 1; i <= 2; ++i) {
    r[0x30 + 2 * i] = r[i * 512 - 2];
    r[0x30 + 2 * i + 1] = r[i * 512 - 1];
    put(r, i * 512 - 2, 0x0007, 2);
  }
  return r;
}

// An image held in memory with just what the reader needs to start: a boot sector, the table's own
// record and the root folder. Cases add or replace records before it is written to a file.
struct Volume {
  Bytes bytes = Bytes(VOLUME, '\0');

  // The root is record 5 with sequence number 5, so files lying directly in it name their parent
  // as `file_name(5, 5, ...)`.
  Volume() {
    bytes.replace(3, 8, "NTFS    ");
    put(bytes, 11, 512, 2);
    bytes[13] = 1;
    put(bytes, 40, VOLUME / 512 - 1, 8);
    put(bytes, 48, TABLE_CLUSTER, 8);
    bytes[64] = static_cast<char>(0xF6);  // records of 2^10 bytes
    // The table's own record: 64 clusters from cluster 16.
    const Bytes runs("\x11\x40\x10\x00", 4);
    set(0, record(0, 1,
                  file_name(5, 5, "$MFT", 3) +
                      data_runs(runs, TABLE_RECORDS * RECORD, TABLE_RECORDS * RECORD)));
    set(5, record(5, 3, file_name(5, 5, ".", 3), 5));
  }
  // Record 16, for example, goes to byte 8192 + 16 * 1024 = 24576. The number must be below 32 to
  // stay in the table, and `r` must be exactly one record long, or the replacement shifts
  // everything after it.
  void set(std::uint64_t number, const Bytes& r) {
    bytes.replace(TABLE_CLUSTER * CLUSTER + number * RECORD, RECORD, r);
  }
  // Fills `count` clusters from `cluster` with bytes of `seed`.
  Bytes fill(std::uint64_t cluster, std::uint64_t count, char seed) {
    Bytes b;
    // With a step of 7 the pattern repeats only every 256 bytes, and two different seeds differ at
    // every position, so bytes taken from the wrong run do not compare equal.
    for (std::uint64_t i = 0; i < count * CLUSTER; ++i)
      b += static_cast<char>(static_cast<std::uint64_t>(seed) + i * 7);
    bytes.replace(cluster * CLUSTER, b.size(), b);
    return b;
  }
};

// The photo's runs: four clusters at 300, then four at 200, out of order.
const Bytes OUT_OF_ORDER("\x21\x04\x2C\x01\x11\x04\x9C\x00", 9);  // +300, then -100

// Each case starts from a fresh volume, changes it with `make`, has it read from a file, and
// states in `check` what must come out. The loop at the end adds the bounds that hold for every
// case.
TEST(NtfsRecords, HandMadeRecords) {
  struct Case {
    const char* name;
    std::function<void(Volume&)> make;
    std::function<void(const std::vector<records::FileRecord>&, const Volume&)> check;
  };
  // Uses record 16 because NTFS keeps 0 to 15 for its own files. The creation time is 10,000,000
  // ticks, one second, before the modification time, so swapping the two shows.
  const auto photo = [](const Bytes& runs, std::uint64_t size = 4000, unsigned flags = 1) {
    return record(16, flags,
                  standard_information(WHEN_TICKS - 10000000, WHEN_TICKS) +
                      file_name(5, 5, "PHOTO.JPG", 1) + data_runs(runs, size, size));
  };
  // Null unless exactly one record was found, so asserting on it also proves that no folder and
  // none of the table's own files were reported.
  const auto one = [](const std::vector<records::FileRecord>& found) {
    return found.size() == 1 ? &found[0] : nullptr;
  };
  const Case cases[] = {
      {"pieces out of order, times", [&](Volume& v) { v.set(16, photo(OUT_OF_ORDER)); },
       [&](const std::vector<records::FileRecord>& found, const Volume& v) {
         const records::FileRecord* r = one(found);
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->path, "PHOTO.JPG");
         EXPECT_EQ(r->size, 4000u);
         EXPECT_FALSE(r->deleted);
         EXPECT_TRUE(r->pieces_complete);
         // In the run list, 21 announces one length byte and two offset bytes: 4 clusters at
         // 0x012C = 300. Then 11 announces one of each: 4 clusters at 9C, which is signed and
         // means -100 from the previous start, so 200.
         ASSERT_EQ(r->pieces.size(), 2u);
         EXPECT_EQ(r->pieces[0].offset, 300 * CLUSTER);
         EXPECT_EQ(r->pieces[0].length, 4 * CLUSTER);
         EXPECT_EQ(r->pieces[1].offset, 200 * CLUSTER);
         // The runs hold 4,096 bytes and the file 4,000, so the last piece is cut to 1,952.
         EXPECT_EQ(r->pieces[1].length, 4000 - 4 * CLUSTER);
         EXPECT_TRUE(piece_bytes(v.bytes, *r) ==
                     v.bytes.substr(300 * CLUSTER, 2048) + v.bytes.substr(200 * CLUSTER, 1952));
         ASSERT_TRUE(r->modified && r->created);
         EXPECT_EQ(r->modified->seconds, WHEN);
         EXPECT_EQ(r->modified->nanoseconds, 500000000u);
         EXPECT_EQ(r->created->seconds, WHEN - 1);
       }},
      {"deleted, in a folder, the long name rather than the DOS one",
       [&](Volume& v) {
         v.set(20, record(20, 3, file_name(5, 5, "DCIM", 1), 4));
         // The DOS name is put first, so a reader that simply took the first name would fail.
         v.set(16, record(16, 0,
                          file_name(20, 4, "PHOTO~1.JPG", 2) +
                              file_name(20, 4, "Photo of the day.jpg", 1) +
                              data_runs(OUT_OF_ORDER, 4000, 4000),
                          2));
       },
       [&](const std::vector<records::FileRecord>& found, const Volume&) {
         const records::FileRecord* r = one(found);
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->path, "DCIM/Photo of the day.jpg");
         EXPECT_TRUE(r->deleted);
         EXPECT_TRUE(r->pieces_complete);
       }},
      {"a folder reused since: the path starts below it",
       [&](Volume& v) {
         // The file names its parent as record 20 with sequence 4, but that record now has 9: it
         // belongs to another folder, whose name must not appear in the path.
         v.set(20, record(20, 3, file_name(5, 5, "OTHER", 1), 9));
         v.set(16, record(16, 1,
                          file_name(20, 4, "PHOTO.JPG", 1) + data_runs(OUT_OF_ORDER, 4000, 4000)));
       },
       [&](const std::vector<records::FileRecord>& found, const Volume&) {
         ASSERT_NE(one(found), nullptr);
         EXPECT_EQ(one(found)->path, "PHOTO.JPG");
       }},
      {"folders that are each other's parents",
       [&](Volume& v) {
         v.set(20, record(20, 3, file_name(21, 1, "A", 1)));
         v.set(21, record(21, 3, file_name(20, 1, "B", 1)));
         v.set(16, record(16, 1,
                          file_name(20, 1, "PHOTO.JPG", 1) + data_runs(OUT_OF_ORDER, 4000, 4000)));
       },
       [&](const std::vector<records::FileRecord>& found, const Volume&) {
         ASSERT_NE(one(found), nullptr);
         // From the photo the parents run 20 (A), 21 (B) and then 20 again, where the walk has to
         // stop: each folder is named once.
         EXPECT_EQ(one(found)->path, "B/A/PHOTO.JPG");
       }},
      {"a name with a slash, dots and a control character, kept raw",
       [&](Volume& v) {
         v.set(16,
               record(16, 1,
                      file_name(5, 5, "../a/\x01.jpg", 1) + data_runs(OUT_OF_ORDER, 4000, 4000)));
       },
       [&](const std::vector<records::FileRecord>& found, const Volume&) {
         ASSERT_NE(one(found), nullptr);
         EXPECT_EQ(one(found)->path, "../a/\x01.jpg");
       }},
      {"a run past the volume's end",
       [&](Volume& v) { v.set(16, photo(Bytes("\x21\x04\x2C\x01\x31\x04\x00\x00\x10\x00", 11))); },
       [&](const std::vector<records::FileRecord>& found, const Volume&) {
         const records::FileRecord* r = one(found);
         ASSERT_NE(r, nullptr);
         EXPECT_FALSE(r->pieces_complete);
         // The second run starts at 300 + 0x100000 = cluster 1,048,876 of a volume of 1,024, so
         // only the first is given.
         ASSERT_EQ(r->pieces.size(), 1u);
         EXPECT_EQ(r->pieces[0].offset, 300 * CLUSTER);
       }},
      {"a sparse run: the pieces stop before it",
       [&](Volume& v) { v.set(16, photo(Bytes("\x21\x04\x2C\x01\x01\x04\x00", 8))); },
       [&](const std::vector<records::FileRecord>& found, const Volume&) {
         const records::FileRecord* r = one(found);
         ASSERT_NE(r, nullptr);
         // The second run's header, 01, has a length but no offset bytes, which in NTFS means a
         // hole with no clusters on disk.
         EXPECT_FALSE(r->pieces_complete);
         ASSERT_EQ(r->pieces.size(), 1u);
         EXPECT_EQ(r->pieces[0].length, 4 * CLUSTER);
       }},
      {"a run list with no end and a run of 2^64 - 1 clusters",
       [&](Volume& v) {
         // Eight length bytes of FF; the run's single offset byte is the first one the loop
         // appends. Adding such a length to a start cluster wraps around in 64 bits.
         Bytes runs("\x18\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 9);
         while (runs.size() < 400) runs += Bytes("\x11\x01\x01", 3);
         v.set(16, photo(runs));
       },
       [&](const std::vector<records::FileRecord>& found, const Volume&) {
         ASSERT_NE(one(found), nullptr);
         EXPECT_FALSE(one(found)->pieces_complete);
         EXPECT_TRUE(one(found)->pieces.empty());
       }},
      {"a size past its runs", [&](Volume& v) { v.set(16, photo(OUT_OF_ORDER, 1u << 30)); },
       [&](const std::vector<records::FileRecord>& found, const Volume&) {
         ASSERT_NE(one(found), nullptr);
         // Both runs are sound and are kept, but their 4,096 bytes fall short of the 2^30 claimed.
         EXPECT_FALSE(one(found)->pieces_complete);
         EXPECT_EQ(one(found)->pieces.size(), 2u);
       }},
      {"resident data: no pieces",
       [&](Volume& v) {
         v.set(16, record(16, 1, file_name(5, 5, "TINY.TXT", 1) + attribute(0x80, "hello")));
       },
       [&](const std::vector<records::FileRecord>& found, const Volume&) {
         ASSERT_NE(one(found), nullptr);
         EXPECT_EQ(one(found)->size, 5u);
         // The five bytes lie inside the table record itself, not in clusters of their own, so the
         // record gives a size and no pieces.
         EXPECT_TRUE(one(found)->pieces.empty());
         EXPECT_FALSE(one(found)->pieces_complete);
       }},
      {"a torn record: its update sequence does not check",
       [&](Volume& v) {
         Bytes r = photo(OUT_OF_ORDER);
         // Byte 1022 held the 07 of the update sequence number. The second sector now ends in
         // 0x0055 instead of 0x0007, and the whole record is dropped.
         r[1022] = 0x55;
         v.set(16, r);
       },
       [&](const std::vector<records::FileRecord>& found, const Volume&) {
         EXPECT_TRUE(found.empty());
       }},
      {"an attribute of length 0, one longer than the record",
       [&](Volume& v) {
         Bytes a = file_name(5, 5, "PHOTO.JPG", 1);
         Bytes b = data_runs(OUT_OF_ORDER, 4000, 4000);
         // A reader that steps by this length would stay on the same attribute for ever.
         put(b, 4, 0, 4);
         v.set(16, record(16, 1, a + b));
         // Changed only after record 16 took its copy, so that record keeps a sound name and has
         // just the zero length to trip over.
         put(a, 4, 0xFFFFFFF0, 4);
         v.set(17, record(17, 1, a));
       },
       [&](const std::vector<records::FileRecord>& found, const Volume&) {
         EXPECT_TRUE(found.empty());
       }},
      {"a table of 2^60 bytes over 64 clusters",
       [&](Volume& v) {
         const Bytes runs("\x11\x40\x10\x00", 4);
         // The size claims 2^50 records while the runs hold 32, so the reader must be bound by the
         // runs to finish at all.
         v.set(0, record(0, 1, data_runs(runs, std::uint64_t{1} << 60, std::uint64_t{1} << 60)));
         v.set(16, photo(OUT_OF_ORDER));
       },
       [&](const std::vector<records::FileRecord>& found, const Volume&) {
         EXPECT_EQ(found.size(), 1u);
       }},
      {"a stray record of an earlier table, outside this one",
       [&](Volume& v) {
         // Cluster 400 is far past the table's last one, 79, so only a search of the volume
         // outside the table can find this record.
         v.bytes.replace(
             400 * CLUSTER, RECORD,
             record(40, 1, file_name(5, 5, "OLD.JPG", 1) + data_runs(OUT_OF_ORDER, 4000, 4000)));
       },
       [&](const std::vector<records::FileRecord>& found, const Volume&) {
         const records::FileRecord* r = one(found);
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->path, "OLD.JPG");
         // Its flags say in use, but they speak for a table that is gone.
         EXPECT_TRUE(r->deleted);
         EXPECT_TRUE(r->pieces_complete);
       }},
      {"a table whose later runs only an extension record of its own gives",
       [&](Volume& v) {
         // Record 0's runs cover 24 records; record 17, an extension of it, gives the rest at
         // cluster 150, where record 26 lies.
         const Bytes first("\x11\x30\x10\x00", 4);
         v.set(0, record(0, 1, data_runs(first, TABLE_RECORDS * RECORD, TABLE_RECORDS * RECORD)));
         // 21 10 96 00 reads as 16 clusters, or 8 records, at cluster 150. The sizes are zero
         // because record 0 already gives them for the whole stream.
         Bytes rest = data_runs(Bytes("\x21\x10\x96\x00\x00", 5), 0, 0);
         // The first cluster of the stream that these runs describe: they go on where record 0's
         // 48 clusters end.
         put(rest, 16, 48, 8);
         Bytes extension = record(17, 1, rest);
         // The reference to the base record: number 0 with sequence 1, the one `record` gives by
         // default. Bytes 32 to 39 are no sector end, so the update sequence still checks.
         put(extension, 32, std::uint64_t{1} << 48, 8);
         v.set(17, extension);
         // Cluster 150 holds record 24, and each record takes two clusters, so record 26 is at
         // 154.
         v.bytes.replace(
             154 * CLUSTER, RECORD,
             record(26, 1, file_name(5, 5, "LATER.JPG", 1) + data_runs(OUT_OF_ORDER, 4000, 4000)));
       },
       [&](const std::vector<records::FileRecord>& found, const Volume&) {
         const records::FileRecord* r = one(found);
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->path, "LATER.JPG");
         // A search for strays would find this record too, but would call it deleted; only being
         // live shows that the extension's runs were followed.
         EXPECT_FALSE(r->deleted) << "read as a stray, not from the table";
       }},
      {"no NTFS boot sector", [&](Volume& v) { v.bytes[3] = 'X'; },
       [&](const std::vector<records::FileRecord>& found, const Volume&) {
         EXPECT_TRUE(found.empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Volume volume;
    // The data is laid down before `make` runs, so a case may overwrite it. These are the clusters
    // that `OUT_OF_ORDER` points at.
    volume.fill(200, 4, 'a');
    volume.fill(300, 4, 'k');
    c.make(volume);
    write_file(dir / "volume.img", volume.bytes);
    const auto found = records_of(records::read_ntfs, dir / "volume.img");
    for (const records::FileRecord& r : found) {
      std::uint64_t sum = 0;
      for (const ByteRun& piece : r.pieces) {
        EXPECT_LE(piece.offset + piece.length, VOLUME);
        sum += piece.length;
      }
      // Pieces may fall short of the file's size but never exceed it, even when a size or a run is
      // false.
      EXPECT_LE(sum, r.size);
      EXPECT_STREQ(r.source, "NTFS");
    }
    c.check(found, volume);
  }
}

}  // namespace
