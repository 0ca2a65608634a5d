// What NTFS and ext4 remember of their files, through the whole program: volumes that the
// ntfs-3g driver and the kernel wrote (live photos, deleted ones, a photo stored in pieces out
// of order, and one in pieces whose later pieces another file took), run with kavrel-recover.
// Each photo a record still gives comes back under its original path with its recorded time;
// the one in pieces is assembled byte-exact into rebuilt/ from its record's pieces (on ext4
// from the journal's copy of its inode, the file deleted); the one overwritten is no photo
// marked whole, and its name is nobody's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "recover/records/ext4.h"
#include "recover/records/ntfs.h"
#include "tests/records_support.h"
#include "tests/recover_support.h"

namespace {

using namespace test;

// 2024-06-11 14:03:22 UTC.
constexpr std::int64_t WHEN = 1718114602;

void set_time(const std::string& path, std::int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Writes `bytes` to `path` in two pieces out of order: blocks are taken for its second half
// alone (allocated, not written), a file of `filler` takes the blocks after them, and the whole
// written then gives its first half blocks after the filler's. Each step is made durable
// before the next.
void write_out_of_order(const std::string& path, const Bytes& bytes, const std::string& filler) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  const auto half = static_cast<off_t>(bytes.size() / 2 / 4096 * 4096);
  EXPECT_EQ(::fallocate(fd, 0, half, static_cast<off_t>(bytes.size()) - half), 0)
      << std::strerror(errno);
  EXPECT_EQ(::fsync(fd), 0);
  write_file(filler, random_bytes(bytes.size(), static_cast<std::size_t>(half)));
  const int other = ::open(filler.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(::fsync(other), 0);
  ::close(other);
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(::fsync(fd), 0);
  ::close(fd);
}

// Random bytes over every piece of `record` but its first, in the image at `image`: what a
// file written after the record's file was deleted leaves there.
void overwrite_later_pieces(const std::string& image, const records::FileRecord& record) {
  Bytes bytes = read_file(image);
  for (std::size_t i = 1; i < record.pieces.size(); ++i) {
    const ByteRun& piece = record.pieces[i];
    ASSERT_LE(piece.offset + piece.length, bytes.size());
    bytes.replace(piece.offset, piece.length, random_bytes(77 + i, piece.length));
  }
  write_file(image, bytes);
}

struct Photo {
  std::string path;  // in the volume
  Bytes bytes;
  std::int64_t seconds = 0;  // its recorded modification time
  const char* folder = "";   // where it is written: "whole" or "rebuilt"
};

// Runs kavrel-recover on `image` in `dir` and checks what it gives of each photo and of the
// one whose later pieces were overwritten (`gone`, in the volume).
void check_run(const TempDir& dir, const std::string& image, const std::vector<Photo>& photos,
               const std::string& gone) {
  ::setenv("TZ", "UTC", 1);
  const RunResult run = run_recover({"-j", "4", "-o", "out", image}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const ReportContents report = read_report(dir / "out/report.xml");
  for (const Photo& photo : photos) {
    SCOPED_TRACE(photo.path);
    const std::string file = image + "/" + photo.folder + "/" + photo.path;
    EXPECT_TRUE(read_file(dir / ("out/" + file)) == photo.bytes) << file;
    const ReportRow* found = nullptr;
    for (const ReportRow& row : report.rows)
      if (row.filename == file) found = &row;
    ASSERT_NE(found, nullptr) << file << " is not in the report";
    EXPECT_EQ(found->original, photo.path);
    EXPECT_EQ(found->state, "whole");
    EXPECT_EQ(found->sha256, sha256_hex(photo.bytes));
    ASSERT_EQ(found->mtime.rfind("record ", 0), 0u) << found->mtime;
    EXPECT_EQ(seconds_of(found->mtime), photo.seconds);
    EXPECT_EQ(modified_of(dir / ("out/" + file)), photo.seconds);
  }
  // The overwritten photo: its first piece may come back as the start of a photo, never whole
  // and never under its name.
  const std::string gone_leaf = gone.substr(gone.find_last_of('/') + 1);
  for (const ReportRow& row : report.rows) {
    EXPECT_NE(row.original, gone) << row.filename;
    for (const Photo& photo : photos) {
      if (row.original == photo.path) {
        EXPECT_EQ(row.sha256, sha256_hex(photo.bytes)) << row.filename << " is another's";
      }
    }
    EXPECT_EQ(row.filename.find(gone_leaf), std::string::npos) << row.filename;
    if (row.state != "whole" || row.runs.size() < 2) continue;
    bool known = false;
    for (const Photo& photo : photos) known = known || row.sha256 == sha256_hex(photo.bytes);
    EXPECT_TRUE(known) << row.filename << " is a photo in pieces that was never written";
  }
  if (!dfxml_schema().empty()) {
    EXPECT_EQ(schema_errors(dir / "out/report.xml"), "");
  }
}

TEST(RecordsEndToEnd, NtfsNamesTimesAndPieces) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting an NTFS image with ntfs-3g needs root";
  if (!has_tool("mkntfs") || !has_tool("ntfs-3g") || !has_tool("mountpoint"))
    GTEST_SKIP() << "mkntfs and ntfs-3g (ntfs-3g) are not installed";
  TempDir dir;
  const std::string image = "ntfs.img";
  std::string output;
  write_file(dir / image, "");
  ASSERT_EQ(::truncate((dir / image).c_str(), 8 << 20), 0);
  ASSERT_TRUE(run_shell("mkntfs -q -F -f -c 4096 '" + (dir / image) + "'", output)) << output;
  const std::string point = dir / "mnt";
  ::mkdir(point.c_str(), 0700);
  std::vector<Photo> photos = {
      {"DCIM/100CANON/PHOTO.JPG", noise_photo(640, 21), WHEN, "rebuilt"},
      {"DCIM/100CANON/IMG_0001.JPG", noise_photo(150, 22), WHEN + 1, "whole"},
      {"DCIM/100CANON/IMG_0002.JPG", noise_photo(170, 23), WHEN + 2, "whole"},
  };
  const std::string gone = "DCIM/100CANON/GONE.JPG";
  {
    Mounted mounted(dir / image, point);
    if (!mounted.mounted()) GTEST_SKIP() << "ntfs-3g cannot mount here (no FUSE?)";
    const std::string folder = point + "/DCIM/100CANON";
    ASSERT_TRUE(run_shell("mkdir -p '" + folder + "'", output)) << output;
    // Fill the volume, free two holes, take the start of the later one: a photo larger than
    // what is left of it takes the rest of it and then the earlier hole.
    run_shell("for i in $(seq 1 40); do head -c 400000 /dev/urandom > '" + folder +
                  "/F'$i.BIN || break; done",
              output);
    for (const char* filler : {"F3.BIN", "F9.BIN"})
      ASSERT_EQ(::unlink((folder + "/" + filler).c_str()), 0);
    write_file(folder + "/SMALL.BIN", random_bytes(99, 100000));
    write_file(point + "/" + photos[0].path, photos[0].bytes);
    // Two more holes for the photo whose pieces are overwritten.
    for (const char* filler : {"F5.BIN", "F12.BIN"})
      ASSERT_EQ(::unlink((folder + "/" + filler).c_str()), 0);
    write_file(folder + "/SMALL2.BIN", random_bytes(98, 100000));
    write_file(point + "/" + gone, noise_photo(620, 24));
    for (std::size_t i = 1; i < photos.size(); ++i)
      write_file(point + "/" + photos[i].path, photos[i].bytes);
    for (const Photo& photo : photos) set_time(point + "/" + photo.path, photo.seconds);
    ASSERT_EQ(::unlink((point + "/" + gone).c_str()), 0);
    ASSERT_EQ(::unlink((point + "/" + photos[2].path).c_str()), 0);
    mounted.unmount();
  }
  const auto found = records_of(records::read_ntfs, dir / image);
  const records::FileRecord* pieces = find_record(found, photos[0].path, "NTFS");
  ASSERT_NE(pieces, nullptr);
  ASSERT_GE(pieces->pieces.size(), 2u);
  if (pieces->pieces[1].offset > pieces->pieces[0].offset)
    std::printf("note: the driver wrote the photo's pieces in order this time\n");
  const records::FileRecord* overwritten = find_record(found, gone, "NTFS");
  ASSERT_NE(overwritten, nullptr);
  ASSERT_GE(overwritten->pieces.size(), 2u);
  overwrite_later_pieces(dir / image, *overwritten);
  check_run(dir, image, photos, gone);
}

TEST(RecordsEndToEnd, Ext4NamesTimesAndPiecesFromTheJournal) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting an ext4 image needs root";
  if (!has_tool("mkfs.ext4")) GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is not installed";
  TempDir dir;
  const std::string image = "ext4.img";
  const std::string mount = dir / "mnt";
  ::mkdir(mount.c_str(), 0700);
  std::string output;
  ASSERT_TRUE(run_shell("mkfs.ext4 -q -F -b 4096 '" + (dir / image) + "' 32M", output)) << output;
  if (!run_shell("mount -o loop '" + (dir / image) + "' '" + mount + "'", output))
    GTEST_SKIP() << "the image cannot be mounted here: " << output;
  std::vector<Photo> photos = {
      {"DCIM/100CANON/PHOTO.JPG", noise_photo(400, 31), WHEN, "rebuilt"},
      {"DCIM/100CANON/IMG_0001.JPG", noise_photo(150, 32), WHEN + 1, "whole"},
      {"DCIM/100CANON/IMG_0002.JPG", noise_photo(170, 33), WHEN + 2, "whole"},
  };
  const std::string gone = "DCIM/100CANON/GONE.JPG";
  const std::string folder = mount + "/DCIM/100CANON";
  bool written = run_shell("mkdir -p '" + folder + "'", output);
  if (written) {
    write_file(mount + "/" + photos[1].path, photos[1].bytes);
    write_file(mount + "/" + photos[2].path, photos[2].bytes);
    write_out_of_order(mount + "/" + photos[0].path, photos[0].bytes, folder + "/F1.BIN");
    write_out_of_order(mount + "/" + gone, noise_photo(390, 34), folder + "/F2.BIN");
    for (const Photo& photo : photos) set_time(mount + "/" + photo.path, photo.seconds);
    // The photos in pieces are deleted: the journal's copies of their inodes keep the pieces.
    written = run_shell("sync && rm '" + mount + "/" + photos[0].path + "' '" + mount + "/" + gone +
                            "' '" + mount + "/" + photos[2].path + "' && sync",
                        output);
  }
  // A photo written after them takes the number of one of their inodes: its name is its own,
  // and the earlier file's copy keeps the name its deleted entry gives.
  const Photo later = {"DCIM/100CANON/IMG_0003.JPG", noise_photo(130, 35), WHEN + 3, "whole"};
  if (written) {
    write_file(mount + "/" + later.path, later.bytes);
    set_time(mount + "/" + later.path, later.seconds);
    written = run_shell("sync", output);
  }
  photos.push_back(later);
  std::string unmounted;
  ASSERT_TRUE(run_shell("umount '" + mount + "'", unmounted)) << unmounted;
  ASSERT_TRUE(written) << output;
  const auto found = records_of(records::read_ext4, dir / image);
  const records::FileRecord* pieces = find_record(found, photos[0].path, "ext4 journal");
  ASSERT_NE(pieces, nullptr);
  ASSERT_GE(pieces->pieces.size(), 2u);
  if (pieces->pieces[1].offset > pieces->pieces[0].offset)
    std::printf("note: the kernel wrote the photo's pieces in order this time\n");
  const records::FileRecord* overwritten = find_record(found, gone, "ext4 journal");
  ASSERT_NE(overwritten, nullptr);
  ASSERT_GE(overwritten->pieces.size(), 2u);
  overwrite_later_pieces(dir / image, *overwritten);
  check_run(dir, image, photos, gone);
}

}  // namespace
