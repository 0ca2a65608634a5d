// The ext2/3/4 record reader on file systems that mke2fs makes and debugfs writes without
// mounting (live files, a file in pieces over the holes deleted files left, a deleted one),
// on one the kernel wrote and deleted from (the journal's copies), and on images made hostile
// byte by byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "recover/records/ext4.h"
#include "tests/records_support.h"
#include "tests/recover_support.h"

namespace {

using namespace test;

// 2024-06-11 14:03:22 UTC, with 250 ns (debugfs takes the extra field raw: nanoseconds << 2).
constexpr std::int64_t WHEN = 1718114602;

struct Made {
  Bytes image;
  Bytes big;      // DCIM/100CANON/BIG.JPG, written over the holes of the deleted fillers
  Bytes kept;     // DCIM/100CANON/IMG_0001.JPG
  Bytes deleted;  // DCIM/100CANON/IMG_0002.JPG, removed
  bool made = false;
  std::string why;
};

// A file system made by `mkfs` in `dir`, written by debugfs: twelve fillers, every other one
// removed, a photo larger than the holes, then two photos of which the second is removed.
Made make_image(const TempDir& dir, const std::string& mkfs, const std::string& size) {
  Made made;
  made.big = noise_photo(300, 7);
  made.kept = noise_photo(160, 8);
  made.deleted = noise_photo(150, 9);
  write_file(dir / "big", made.big);
  write_file(dir / "kept", made.kept);
  write_file(dir / "deleted", made.deleted);
  std::ostringstream script;
  script << "mkdir DCIM\nmkdir DCIM/100CANON\n";
  for (int i = 1; i <= 12; ++i) {
    write_file(dir / ("filler" + std::to_string(i)),
               random_bytes(static_cast<std::uint64_t>(i), 24000));
    script << "write " << dir.path() << "/filler" << i << " DCIM/100CANON/F" << i << ".BIN\n";
  }
  for (int i = 2; i <= 12; i += 2) script << "rm DCIM/100CANON/F" << i << ".BIN\n";
  script << "write " << dir.path() << "/big DCIM/100CANON/BIG.JPG\n"
         << "write " << dir.path() << "/kept DCIM/100CANON/IMG_0001.JPG\n"
         << "write " << dir.path() << "/deleted DCIM/100CANON/IMG_0002.JPG\n";
  for (const char* name : {"BIG.JPG", "IMG_0001.JPG", "IMG_0002.JPG"})
    script << "set_inode_field DCIM/100CANON/" << name << " mtime 20240611140322\n"
           << "set_inode_field DCIM/100CANON/" << name << " mtime_extra 1000\n";
  script << "rm DCIM/100CANON/IMG_0002.JPG\n";
  write_file(dir / "script", script.str());
  const std::string image = dir / "fs.img";
  if (!run_shell(mkfs + " -q -F '" + image + "' " + size, made.why) ||
      !run_shell("TZ=UTC debugfs -w -f '" + (dir / "script") + "' '" + image + "'", made.why))
    return made;
  made.image = read_file(image);
  made.made = true;
  return made;
}

struct Layout {
  const char* name;
  const char* mkfs;
  const char* size;
};

const Layout LAYOUTS[] = {
    {"ext4, 1 KiB blocks, 32-bit group descriptors", "mkfs.ext4 -b 1024 -O ^64bit", "8M"},
    {"ext4, 4 KiB blocks, 64-bit group descriptors", "mkfs.ext4 -b 4096 -O 64bit", "16M"},
    {"ext2, block maps", "mkfs.ext2 -b 1024", "8M"},
};

TEST(Ext4Records, FilesDebugfsWroteAndRemoved) {
  if (!has_tool("debugfs") || !has_tool("mkfs.ext4"))
    GTEST_SKIP() << "debugfs and mkfs.ext4 (e2fsprogs) are not installed";
  for (const Layout& layout : LAYOUTS) {
    SCOPED_TRACE(layout.name);
    TempDir dir;
    const Made made = make_image(dir, layout.mkfs, layout.size);
    ASSERT_TRUE(made.made) << made.why;
    const auto found = records_of(records::read_ext4, dir / "fs.img");
    const struct {
      const char* path;
      const Bytes& bytes;
    } expected[] = {{"DCIM/100CANON/BIG.JPG", made.big}, {"DCIM/100CANON/IMG_0001.JPG", made.kept}};
    for (const auto& file : expected) {
      SCOPED_TRACE(file.path);
      const records::FileRecord* record = find_record(found, file.path, "ext4");
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->size, file.bytes.size());
      EXPECT_FALSE(record->deleted);
      EXPECT_TRUE(record->pieces_complete);
      EXPECT_TRUE(piece_bytes(made.image, *record) == file.bytes);
      ASSERT_TRUE(record->modified.has_value());
      EXPECT_EQ(record->modified->seconds, WHEN);
      EXPECT_EQ(record->modified->nanoseconds, 250u);
      EXPECT_FALSE(record->modified->local);
    }
    // debugfs leaves a removed file's inode as it was, deletion time aside, but zeroes the
    // inode number of its folder entry: its record has its bytes and time, not its name.
    const records::FileRecord* removed = nullptr;
    for (const records::FileRecord& record : found)
      if (record.deleted && record.size == made.deleted.size()) removed = &record;
    ASSERT_NE(removed, nullptr);
    EXPECT_TRUE(removed->pieces_complete);
    EXPECT_TRUE(piece_bytes(made.image, *removed) == made.deleted);
    EXPECT_EQ(removed->modified->seconds, WHEN);
    // The large photo lies over the holes the removed fillers left, in several pieces.
    EXPECT_GT(find_record(found, "DCIM/100CANON/BIG.JPG", "ext4")->pieces.size(), 2u);
    // The fillers kept are there, whole.
    const records::FileRecord* filler = find_record(found, "DCIM/100CANON/F1.BIN", "ext4");
    ASSERT_NE(filler, nullptr);
    EXPECT_TRUE(piece_bytes(made.image, *filler) == random_bytes(1, 24000));
  }
}

// The kernel zeroes a deleted file's extents; the journal still holds the inode table blocks
// it wrote before, with them.
TEST(Ext4Records, JournalKeepsWhatTheKernelDeleted) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting an ext4 image needs root";
  if (!has_tool("mkfs.ext4")) GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is not installed";
  TempDir dir;
  const std::string image = dir / "fs.img";
  const std::string mount = dir / "mnt";
  ::mkdir(mount.c_str(), 0700);
  std::string output;
  ASSERT_TRUE(run_shell("mkfs.ext4 -q -F -b 4096 '" + image + "' 32M", output)) << output;
  if (!run_shell("mount -o loop '" + image + "' '" + mount + "'", output))
    GTEST_SKIP() << "the image cannot be mounted here: " << output;
  const Bytes kept = noise_photo(200, 1);
  const Bytes gone = noise_photo(220, 2);
  const Bytes also_gone = noise_photo(120, 3);
  const Bytes in_a_gone_folder = noise_photo(140, 4);
  const std::string folder = mount + "/DCIM/100CANON";
  // Three hundred entries before the photos' make the folder an indexed one (an htree), whose
  // leaf blocks are read as any folder block.
  const bool written =
      run_shell(
          "mkdir -p '" + folder + "' && cd '" + folder +
              "' && for i in $(seq 1 300); do : > a_rather_long_file_name_to_fill_blocks_$i; done",
          output) &&
      (write_file(folder + "/IMG_0001.JPG", kept), write_file(folder + "/IMG_0002.JPG", gone),
       write_file(folder + "/IMG_0003.JPG", also_gone), true) &&
      run_shell("mkdir '" + mount + "/DCIM/101CANON'", output) &&
      (write_file(mount + "/DCIM/101CANON/IMG_0100.JPG", in_a_gone_folder), true) &&
      run_shell("touch -m -d @1718114602.5 '" + folder + "/IMG_0002.JPG' && sync", output) &&
      run_shell("rm '" + folder + "/IMG_0002.JPG' '" + folder + "/IMG_0003.JPG' && rm -r '" +
                    mount + "/DCIM/101CANON' && sync",
                output);
  std::string unmounted;
  ASSERT_TRUE(run_shell("umount '" + mount + "'", unmounted)) << unmounted;
  ASSERT_TRUE(written) << output;
  const Bytes bytes = read_file(image);
  std::string tree;
  EXPECT_TRUE(run_shell("debugfs -R 'htree DCIM/100CANON' '" + image + "'", tree)) << tree;
  const auto found = records_of(records::read_ext4, image);
  EXPECT_NE(find_record(found, "DCIM/100CANON/a_rather_long_file_name_to_fill_blocks_300", "ext4"),
            nullptr);

  const records::FileRecord* live = find_record(found, "DCIM/100CANON/IMG_0001.JPG", "ext4");
  ASSERT_NE(live, nullptr);
  EXPECT_FALSE(live->deleted);
  EXPECT_TRUE(piece_bytes(bytes, *live) == kept);
  const struct {
    const char* path;
    const Bytes& bytes;
  } deleted[] = {{"DCIM/100CANON/IMG_0002.JPG", gone},
                 {"DCIM/100CANON/IMG_0003.JPG", also_gone},
                 {"DCIM/101CANON/IMG_0100.JPG", in_a_gone_folder}};
  for (const auto& file : deleted) {
    SCOPED_TRACE(file.path);
    EXPECT_EQ(find_record(found, file.path, "ext4"), nullptr) << "the table still maps it";
    const records::FileRecord* record = find_record(found, file.path, "ext4 journal");
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->deleted);
    EXPECT_EQ(record->size, file.bytes.size());
    EXPECT_TRUE(record->pieces_complete);
    EXPECT_TRUE(piece_bytes(bytes, *record) == file.bytes);
  }
  const records::FileRecord* touched =
      find_record(found, "DCIM/100CANON/IMG_0002.JPG", "ext4 journal");
  ASSERT_TRUE(touched->modified.has_value());
  EXPECT_EQ(touched->modified->seconds, WHEN);
  EXPECT_EQ(touched->modified->nanoseconds, 500000000u);
}

// The seed of the fuzz target with a journal put in by hand (fuzz/make_records_seeds.py): the
// removed file's inode is zeroed in the table, and its copy in the journal gives it back,
// checked by its checksum; a copy whose checksum fails gives nothing.
TEST(Ext4Records, JournalCopyOfTheInodeTable) {
  const std::string seed = std::string(KAVREL_SOURCE_DIR) + "/fuzz/records_seeds/ext4_journal.bin";
  const Bytes image = read_file(seed);
  ASSERT_EQ(image.size(), 65536u);
  const auto found = records_of(records::read_ext4, seed);
  const records::FileRecord* copy = find_record(found, "DCIM/IMG_0002.JPG", "ext4 journal");
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->deleted);
  EXPECT_TRUE(copy->pieces_complete);
  EXPECT_EQ(piece_bytes(image, *copy), Bytes(2500, 'B'));
  ASSERT_TRUE(copy->modified.has_value());
  EXPECT_EQ(copy->modified->seconds, WHEN);
  EXPECT_EQ(find_record(found, "DCIM/IMG_0002.JPG", "ext4"), nullptr);

  // The journal's third block holds the copy: a changed generation in each of its inodes.
  const records::FileRecord* journal = find_record(found, ".journal", "ext4");
  ASSERT_NE(journal, nullptr);
  ASSERT_EQ(journal->pieces.size(), 1u);
  Bytes changed = image;
  for (std::uint64_t inode = 0; inode < 4; ++inode)
    changed[journal->pieces[0].offset + 2 * 1024 + inode * 256 + 100] ^= 1;
  TempDir dir;
  write_file(dir / "changed.img", changed);
  const auto after = records_of(records::read_ext4, dir / "changed.img");
  EXPECT_EQ(find_record(after, "DCIM/IMG_0002.JPG", "ext4 journal"), nullptr);
  EXPECT_NE(find_record(after, "DCIM/IMG_0001.JPG", "ext4"), nullptr);
}

// Where debugfs says a file's inode and its blocks lie.
struct Where {
  std::uint64_t inode = 0;       // its offset in the image
  std::uint64_t tree_block = 0;  // its extent tree's first node below the root, 0 if none
  std::uint64_t first_block = 0;
};

bool locate(const std::string& image, const std::string& path, std::uint64_t block_size,
            Where& where) {
  std::string imap;
  std::string stat;
  if (!run_shell("debugfs -R 'imap " + path + "' '" + image + "'", imap) ||
      !run_shell("debugfs -R 'stat " + path + "' '" + image + "'", stat))
    return false;
  const std::size_t located = imap.find("located at block ");
  if (located == std::string::npos) return false;
  std::uint64_t block = 0;
  unsigned offset = 0;
  if (std::sscanf(imap.c_str() + located, "located at block %lu, offset 0x%x", &block, &offset) !=
      2)
    return false;
  where.inode = block * block_size + offset;
  const std::size_t tree = stat.find("(ETB0):");
  if (tree != std::string::npos) where.tree_block = std::stoull(stat.substr(tree + 7));
  const std::size_t extent = stat.find("(0");
  const std::size_t colon = stat.find("):", extent == std::string::npos ? 0 : extent);
  if (extent != std::string::npos && colon != std::string::npos)
    where.first_block = std::stoull(stat.substr(colon + 2));
  return true;
}

void put32(Bytes& image, std::uint64_t at, std::uint32_t value) {
  for (unsigned i = 0; i < 4; ++i) image[at + i] = static_cast<char>(value >> (8 * i));
}
void put16(Bytes& image, std::uint64_t at, unsigned value) {
  image[at] = static_cast<char>(value);
  image[at + 1] = static_cast<char>(value >> 8);
}

// Where the entry of `name` lies in the folder block at `block`, 0 if it is not there.
std::uint64_t entry_at(const Bytes& image, std::uint64_t block, const std::string& name) {
  for (std::uint64_t at = block; at + 8 <= block + 1024;) {
    const unsigned length = static_cast<unsigned char>(image[at + 4]) |
                            static_cast<unsigned>(static_cast<unsigned char>(image[at + 5])) << 8;
    const unsigned name_length = static_cast<unsigned char>(image[at + 6]);
    if (length < 8) return 0;
    if (image.compare(at + 8, name_length, name) == 0 && name_length == name.size()) return at;
    at += length;
  }
  return 0;
}

// Records made hostile: each case changes a few bytes of the 1 KiB-block image and says what
// the reader must still give. Nothing may crash, loop or point outside the image.
TEST(Ext4Records, HostileRecordsStayBounded) {
  if (!has_tool("debugfs") || !has_tool("mkfs.ext4"))
    GTEST_SKIP() << "debugfs and mkfs.ext4 (e2fsprogs) are not installed";
  TempDir dir;
  const Made made = make_image(dir, LAYOUTS[0].mkfs, LAYOUTS[0].size);
  ASSERT_TRUE(made.made) << made.why;
  const std::string image = dir / "fs.img";
  Where big;
  Where kept;
  Where folder;
  ASSERT_TRUE(locate(image, "DCIM/100CANON/BIG.JPG", 1024, big));
  ASSERT_TRUE(locate(image, "DCIM/100CANON/IMG_0001.JPG", 1024, kept));
  ASSERT_TRUE(locate(image, "DCIM/100CANON", 1024, folder));
  Where root;
  ASSERT_TRUE(locate(image, "/", 1024, root));
  const std::uint64_t root_block = root.first_block * 1024;
  ASSERT_NE(big.tree_block, 0u) << "the large photo's extents should need a tree";
  const std::uint64_t tree = big.tree_block * 1024;
  const std::uint64_t folder_block = folder.first_block * 1024;
  const std::uint64_t super = 1024;

  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    // What must hold of BIG.JPG's record (null when it may be missing).
    std::function<void(const records::FileRecord*)> check;
  };
  const Case cases[] = {
      {"a leaf extent past the volume's end",
       [&](Bytes& b) { put32(b, tree + 12 + 8, 0xFFFFFF00u); },
       [](const records::FileRecord* r) {
         ASSERT_NE(r, nullptr);
         EXPECT_FALSE(r->pieces_complete);
       }},
      {"the tree's node naming itself as its child",
       [&](Bytes& b) {
         put16(b, tree + 6, 1);
         put32(b, tree + 12 + 4, static_cast<std::uint32_t>(big.tree_block));
       },
       [](const records::FileRecord* r) {
         ASSERT_NE(r, nullptr);
         EXPECT_FALSE(r->pieces_complete);
       }},
      {"a tree deeper than any", [&](Bytes& b) { put16(b, big.inode + 40 + 6, 0xFFFF); },
       [](const records::FileRecord* r) {
         ASSERT_NE(r, nullptr);
         EXPECT_TRUE(r->pieces.empty());
       }},
      {"more entries than the node holds", [&](Bytes& b) { put16(b, tree + 2, 0xFFFF); },
       [](const records::FileRecord* r) {
         ASSERT_NE(r, nullptr);
         EXPECT_FALSE(r->pieces_complete);
       }},
      {"a size of 2^64 - 1 bytes",
       [&](Bytes& b) {
         put32(b, big.inode + 4, 0xFFFFFFFFu);
         put32(b, big.inode + 108, 0xFFFFFFFFu);
       },
       [](const records::FileRecord* r) {
         ASSERT_NE(r, nullptr);
         EXPECT_FALSE(r->pieces_complete);
       }},
      {"a folder entry of record length 0", [&](Bytes& b) { put16(b, folder_block + 4, 0); },
       [](const records::FileRecord* r) {
         if (r != nullptr) {
           EXPECT_TRUE(r->pieces_complete);
         }
       }},
      {"two folders naming each other: the names loop",
       [&](Bytes& b) {
         // The root's entry of DCIM names no inode in use; the first file's entry in
         // 100CANON names DCIM instead, whose own entry names 100CANON.
         std::uint32_t camera = 0;
         std::memcpy(&camera, b.data() + folder_block, 4);
         const std::uint64_t dcim = entry_at(b, root_block, "DCIM");
         ASSERT_NE(dcim, 0u);
         std::uint32_t dcim_number = 0;
         std::memcpy(&dcim_number, b.data() + dcim, 4);
         put32(b, dcim, camera + 100);
         put32(b, folder_block + 24, dcim_number);
       },
       [](const records::FileRecord* r) {
         // Its path is cut where the loop closes.
         ASSERT_NE(r, nullptr);
         EXPECT_LT(r->path.size(), 64u) << r->path;
       }},
      {"inode counts far beyond the volume",
       [&](Bytes& b) {
         put32(b, super + 0, 0xFFFFFFFFu);
         put32(b, super + 40, 8192);
       },
       [](const records::FileRecord*) {}},
      {"a block size of 2^16 KiB", [&](Bytes& b) { put32(b, super + 24, 16); },
       [](const records::FileRecord* r) { EXPECT_EQ(r, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = made.image;
    c.change(bytes);
    write_file(dir / "hostile.img", bytes);
    const auto found = records_of(records::read_ext4, dir / "hostile.img");
    for (const records::FileRecord& record : found) {
      EXPECT_LE(record.path.size(), 4096u) << record.path;
      std::uint64_t sum = 0;
      for (const ByteRun& piece : record.pieces) {
        EXPECT_LE(piece.offset + piece.length, bytes.size());
        sum += piece.length;
      }
      EXPECT_LE(sum, record.size);
    }
    const records::FileRecord* big_record = nullptr;
    for (const records::FileRecord& record : found)
      if (record.path.size() >= 7 && record.path.compare(record.path.size() - 7, 7, "BIG.JPG") == 0)
        big_record = &record;
    c.check(big_record);
  }
}

}  // namespace
