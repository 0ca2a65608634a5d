#include "recover/records/ext4.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>

#include "recover/records/volume_reader.h"

namespace records {

namespace {

// Budgets: the groups and inodes read, the extent tree nodes and indirect blocks one file's
// mapping reads, the extents one file keeps, the folder blocks read, the names kept, the
// journal blocks scanned, the files its copies give and the folders climbed for one path.
constexpr std::uint64_t MOST_GROUPS = std::uint64_t{1} << 20;
constexpr std::uint64_t MOST_INODES = std::uint64_t{1} << 22;
constexpr unsigned MOST_NODES = 4096;
constexpr std::uint64_t MOST_ALL_NODES = std::uint64_t{1} << 20;  // for all files together
constexpr std::size_t MOST_EXTENTS = 65536;
constexpr std::uint64_t MOST_FOLDER_BLOCKS = std::uint64_t{1} << 18;
constexpr std::size_t MOST_NAMES = std::size_t{1} << 22;
// At most this many earlier names are kept for one inode number.
constexpr std::size_t MOST_EARLIER_NAMES = 4;
constexpr std::uint64_t MOST_JOURNAL_BLOCKS = std::uint64_t{1} << 20;
constexpr std::size_t MOST_COPIES = std::size_t{1} << 20;
constexpr unsigned MOST_DEPTH = 256;
constexpr unsigned MOST_TREE_DEPTH = 5;

constexpr std::size_t CHUNK = std::size_t{1} << 20;  // bytes read at once

constexpr std::uint32_t ROOT = 2;
constexpr std::uint16_t EXTENT_MAGIC = 0xF30A;
constexpr std::uint32_t JOURNAL_MAGIC = 0xC03B3998;
constexpr unsigned TYPE_MASK = 0xF000;
constexpr unsigned REGULAR = 0x8000;
constexpr unsigned FOLDER = 0x4000;
constexpr std::uint32_t EXTENTS_FLAG = 0x80000;
constexpr std::uint32_t INLINE_DATA_FLAG = 0x10000000;  // the bytes are in the inode itself
constexpr std::uint32_t ENCRYPTED_FLAG = 0x800;         // the blocks hold them enciphered

struct Super {
  std::uint64_t block = 0;   // bytes
  std::uint64_t blocks = 0;  // in the volume
  std::uint64_t first_data_block = 0;
  std::uint64_t blocks_per_group = 0;
  std::uint64_t inodes_per_group = 0;
  std::uint64_t inodes = 0;
  std::uint64_t groups = 0;
  std::uint32_t inode_size = 0;
  std::uint32_t desc_size = 0;
  std::uint32_t first_inode = 11;
  std::uint32_t journal_inode = 0;
  bool wide = false;  // 64-bit block numbers
  bool meta_groups = false;
  std::uint64_t first_meta_group = 0;
  bool sparse_super = false;
  bool file_types = false;
  bool checksums = false;  // metadata_csum: inodes carry a CRC32C
  std::uint32_t seed = 0;  // of the checksums
};

// A run of blocks of a file: `count` blocks of the file from `logical`, at `physical`.
struct Extent {
  std::uint64_t logical = 0;
  std::uint64_t physical = 0;
  std::uint64_t count = 0;
  bool unwritten = false;  // allocated, reading as zeros
};

// One inode's fields that matter here.
struct Inode {
  std::uint32_t number = 0;
  unsigned mode = 0;
  std::uint64_t size = 0;
  unsigned links = 0;
  std::uint32_t deleted_at = 0;
  std::uint32_t flags = 0;
  std::uint32_t generation = 0;
  std::array<unsigned char, 60> map{};  // i_block: the extent tree's root or the block map
  std::optional<Timestamp> modified, created;
  bool in_use = false;  // its group's inode bitmap says so

  bool live() const { return in_use && links > 0 && deleted_at == 0; }
  bool regular() const { return (mode & TYPE_MASK) == REGULAR; }
  bool folder() const { return (mode & TYPE_MASK) == FOLDER; }
};

// A name a folder entry gives an inode, and how much it is to be believed: 2 from a live
// entry of a live folder, 1 from a deleted entry or an earlier copy. Deleted entries of two
// files that had the same inode one after the other both name it, and nothing tells which
// came last: an inode given two such names keeps neither.
struct Name {
  std::uint32_t parent = 0;
  std::string name;
  int rank = -1;
  bool ambiguous = false;
};

std::uint32_t crc32c(std::uint32_t crc, const unsigned char* p, std::size_t size) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0x82F63B78 ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

bool has_super(const Super& super, std::uint64_t group) {
  if (!super.sparse_super || group <= 1) return true;
  for (const std::uint64_t base : {std::uint64_t{3}, std::uint64_t{5}, std::uint64_t{7}}) {
    std::uint64_t power = base;
    while (power < group) power *= base;
    if (power == group) return true;
  }
  return false;
}

bool read_super(const VolumeReader& volume, Super& super) {
  unsigned char s[1024];
  if (!volume.read(1024, sizeof s, s) || little16(s + 56) != 0xEF53) return false;
  const std::uint32_t log_size = little32(s + 24);
  if (log_size > 6) return false;
  super.block = std::uint64_t{1024} << log_size;
  const std::uint32_t incompat = little32(s + 96);
  const std::uint32_t ro_compat = little32(s + 100);
  super.wide = (incompat & 0x80) != 0;
  super.meta_groups = (incompat & 0x10) != 0;
  super.file_types = (incompat & 0x2) != 0;
  super.sparse_super = (ro_compat & 0x1) != 0;
  super.checksums = (ro_compat & 0x400) != 0;
  super.blocks = little32(s + 4) | (super.wide ? std::uint64_t{little32(s + 0x150)} << 32 : 0);
  super.blocks = std::min(super.blocks, volume.size() / super.block);
  super.first_data_block = little32(s + 20);
  super.blocks_per_group = little32(s + 32);
  super.inodes_per_group = little32(s + 40);
  super.inodes = little32(s);
  super.inode_size = little32(s + 76) == 0 ? 128 : little16(s + 88);
  super.first_inode = little32(s + 76) == 0 ? 11 : little32(s + 84);
  super.journal_inode = (little32(s + 92) & 0x4) != 0 ? little32(s + 224) : 0;
  super.desc_size = super.wide ? little16(s + 254) : 32;
  super.first_meta_group = little32(s + 260);
  if (super.blocks_per_group == 0 || super.blocks_per_group > 8 * super.block ||
      super.inodes_per_group == 0 || super.inodes_per_group > 8 * super.block ||
      super.inode_size < 128 || super.inode_size > super.block || super.inode_size > 1024 ||
      !is_power_of_two(super.inode_size) || super.desc_size < 32 || super.desc_size > 1024 ||
      !is_power_of_two(super.desc_size) || super.first_data_block >= super.blocks)
    return false;
  super.groups =
      (super.blocks - super.first_data_block + super.blocks_per_group - 1) / super.blocks_per_group;
  super.groups = std::min({super.groups, MOST_GROUPS, super.inodes / super.inodes_per_group + 1});
  if (super.checksums)
    super.seed = (incompat & 0x2000) != 0 ? little32(s + 0x270) : crc32c(~0u, s + 104, 16);
  return true;
}

// Where a group's inode table and inode bitmap lie; 0 for a group whose table was never written.
struct Group {
  std::uint64_t table = 0;
  std::uint64_t bitmap = 0;
};

std::vector<Group> read_groups(const VolumeReader& volume, const Super& super) {
  std::vector<Group> groups;
  const std::uint64_t per_block = super.block / super.desc_size;
  std::vector<unsigned char> block;
  for (std::uint64_t group = 0; group < super.groups; ++group) {
    const std::uint64_t index = group / per_block;
    if (group % per_block == 0) {
      std::uint64_t at = super.first_data_block + 1 + index;
      if (super.meta_groups && index >= super.first_meta_group) {
        const std::uint64_t first = index * per_block;
        at = super.first_data_block + first * super.blocks_per_group +
             (has_super(super, first) ? 1 : 0);
      }
      if (at >= super.blocks || !volume.read(at * super.block, super.block, block)) break;
    }
    const unsigned char* desc = block.data() + group % per_block * super.desc_size;
    std::uint64_t table = little32(desc + 8);
    std::uint64_t bitmap = little32(desc + 4);
    if (super.wide && super.desc_size >= 64) {
      table |= std::uint64_t{little32(desc + 0x28)} << 32;
      bitmap |= std::uint64_t{little32(desc + 0x24)} << 32;
    }
    const bool never_written = (little16(desc + 0x12) & 0x1) != 0;
    if (never_written || table >= super.blocks) table = 0;
    groups.push_back({table, bitmap < super.blocks ? bitmap : 0});
  }
  return groups;
}

std::optional<Timestamp> inode_time(const unsigned char* raw, unsigned at, unsigned extra_at,
                                    unsigned extra_size) {
  const std::uint32_t seconds = little32(raw + at);
  const bool has_extra = extra_at + 4 <= 128 + extra_size;
  const std::uint32_t extra = has_extra ? little32(raw + extra_at) : 0;
  if (seconds == 0 && extra == 0) return std::nullopt;
  Timestamp time;
  time.seconds = static_cast<std::int32_t>(seconds) + (std::int64_t{extra & 3} << 32);
  time.nanoseconds = extra >> 2 < 1000000000 ? extra >> 2 : 0;
  return time;
}

// Whether an inode's checksum is right for its number.
bool checksum_holds(const Super& super, const unsigned char* raw, std::uint32_t number) {
  unsigned char word[4];
  const unsigned char zero[2] = {0, 0};
  for (int i = 0; i < 4; ++i) word[i] = static_cast<unsigned char>(number >> (8 * i));
  std::uint32_t crc = crc32c(super.seed, word, 4);
  crc = crc32c(crc, raw + 100, 4);  // the generation, as stored
  crc = crc32c(crc, raw, 0x7C);
  crc = crc32c(crc, zero, 2);
  crc = crc32c(crc, raw + 0x7E, 128 - 0x7E);
  std::uint32_t stored = little16(raw + 0x7C);
  std::uint32_t mask = 0xFFFF;
  if (super.inode_size > 128) {
    const unsigned extra = little16(raw + 128);
    if (extra > super.inode_size - 128) return false;
    crc = crc32c(crc, raw + 128, 2);
    if (extra >= 4) {
      crc = crc32c(crc, zero, 2);
      crc = crc32c(crc, raw + 0x84, super.inode_size - 0x84);
      stored |= std::uint32_t{little16(raw + 0x82)} << 16;
      mask = 0xFFFFFFFF;
    } else {
      crc = crc32c(crc, raw + 0x82, super.inode_size - 0x82);
    }
  }
  return (crc & mask) == stored;
}

Inode parse_inode(const Super& super, const unsigned char* raw, std::uint32_t number) {
  Inode inode;
  inode.number = number;
  inode.mode = little16(raw);
  inode.size = little32(raw + 4) | std::uint64_t{little32(raw + 108)} << 32;
  inode.deleted_at = little32(raw + 20);
  inode.links = little16(raw + 26);
  inode.flags = little32(raw + 32);
  inode.generation = little32(raw + 100);
  std::memcpy(inode.map.data(), raw + 40, inode.map.size());
  unsigned extra = 0;
  if (super.inode_size > 128)
    extra = std::min<unsigned>(little16(raw + 128), super.inode_size - 128);
  inode.modified = inode_time(raw, 16, 136, extra);
  if (144 + 4 <= 128 + extra) inode.created = inode_time(raw, 144, 148, extra);
  return inode;
}

// Reads the file's extents from its extent tree or block map, in no particular order, up to
// block `needed`. False when the mapping is damaged or cut short by a budget.
class Mapper {
 public:
  Mapper(const VolumeReader& volume, const Super& super) : volume_(volume), super_(super) {}

  bool map(const Inode& inode, std::uint64_t needed, std::vector<Extent>& extents) {
    nodes_ = 0;
    needed_ = needed;
    if ((inode.flags & (INLINE_DATA_FLAG | ENCRYPTED_FLAG)) != 0) return false;
    if ((inode.flags & EXTENTS_FLAG) != 0)
      return tree(inode.map.data(), inode.map.size(), MOST_TREE_DEPTH + 1, extents);
    std::uint64_t logical = 0;
    bool whole = true;
    for (unsigned i = 0; i < 12 && logical < needed_; ++i, ++logical)
      whole = add(little32(inode.map.data() + 4 * i), logical, extents) && whole;
    for (unsigned level = 1; level <= 3 && logical < needed_; ++level)
      whole =
          indirect(little32(inode.map.data() + 4 * (11 + level)), level, logical, extents) && whole;
    return whole;
  }

 private:
  bool add(std::uint64_t physical, std::uint64_t logical, std::vector<Extent>& extents) {
    if (physical == 0) return true;  // a hole
    if (!extents.empty() && extents.back().logical + extents.back().count == logical &&
        extents.back().physical + extents.back().count == physical) {
      ++extents.back().count;
      return true;
    }
    if (extents.size() >= MOST_EXTENTS) return false;
    extents.push_back({logical, physical, 1, false});
    return true;
  }

  bool indirect(std::uint64_t block, unsigned level, std::uint64_t& logical,
                std::vector<Extent>& extents) {
    const std::uint64_t per_block = super_.block / 4;
    std::uint64_t span = 1;
    for (unsigned i = 1; i < level; ++i) span *= per_block;
    if (block == 0) {
      logical += span * per_block;
      return true;
    }
    std::vector<unsigned char> pointers;
    if (block >= super_.blocks || ++nodes_ > MOST_NODES || ++all_nodes_ > MOST_ALL_NODES ||
        !volume_.read(block * super_.block, super_.block, pointers))
      return false;
    for (std::uint64_t i = 0; i < per_block && logical < needed_; ++i) {
      const std::uint32_t next = little32(pointers.data() + 4 * i);
      if (level == 1) {
        if (!add(next, logical, extents)) return false;
        ++logical;
      } else if (!indirect(next, level - 1, logical, extents)) {
        return false;
      }
    }
    return true;
  }

  bool tree(const unsigned char* node, std::size_t size, unsigned depth_left,
            std::vector<Extent>& extents) {
    if (size < 12 || little16(node) != EXTENT_MAGIC) return false;
    const unsigned entries = little16(node + 2);
    const unsigned depth = little16(node + 6);
    if (depth >= depth_left || 12 + 12 * std::size_t{entries} > size) return false;
    bool whole = true;
    for (unsigned i = 0; i < entries; ++i) {
      const unsigned char* entry = node + 12 + 12 * i;
      if (depth == 0) {
        unsigned length = little16(entry + 4);
        const bool unwritten = length > 32768;
        if (unwritten) length -= 32768;
        const std::uint64_t physical = little32(entry + 8) | std::uint64_t{little16(entry + 6)}
                                                                 << 32;
        if (length == 0) continue;
        if (extents.size() >= MOST_EXTENTS) return false;
        extents.push_back({little32(entry), physical, length, unwritten});
      } else {
        const std::uint64_t child = little32(entry + 4) | std::uint64_t{little16(entry + 8)} << 32;
        std::vector<unsigned char> block;
        if (child >= super_.blocks || ++nodes_ > MOST_NODES || ++all_nodes_ > MOST_ALL_NODES ||
            !volume_.read(child * super_.block, super_.block, block) ||
            little16(block.data() + 6) != depth - 1 ||
            !tree(block.data(), block.size(), depth, extents))
          whole = false;
        if (nodes_ > MOST_NODES || all_nodes_ > MOST_ALL_NODES) return false;
      }
    }
    return whole;
  }

  const VolumeReader& volume_;
  const Super& super_;
  unsigned nodes_ = 0;
  std::uint64_t all_nodes_ = 0;
  std::uint64_t needed_ = 0;
};

std::uint64_t blocks_for(std::uint64_t size, std::uint64_t block) {
  return size / block + (size % block != 0 ? 1 : 0);
}

// The file's first `size` bytes as pieces of the input, in its order, as far as its extents go
// from its start without a hole, an unwritten extent or a block outside the volume. Whether
// they are all of them.
bool pieces_of(std::vector<Extent> extents, std::uint64_t size, const Super& super,
               const VolumeReader& volume, std::vector<ByteRun>& pieces) {
  std::sort(extents.begin(), extents.end(),
            [](const Extent& a, const Extent& b) { return a.logical < b.logical; });
  std::uint64_t left = size;
  std::uint64_t logical = 0;
  for (const Extent& extent : extents) {
    if (left == 0) break;
    if (extent.logical != logical || extent.unwritten || extent.physical >= super.blocks ||
        extent.count > super.blocks - extent.physical)
      return false;
    const std::uint64_t at = extent.physical * super.block;
    const std::uint64_t length = std::min(extent.count * super.block, left);
    if (!volume.holds(at, length)) return false;
    const std::uint64_t offset = volume.input_offset(at);
    if (!pieces.empty() && pieces.back().offset + pieces.back().length == offset)
      pieces.back().length += length;
    else
      pieces.push_back({offset, length});
    left -= length;
    logical += extent.count;
  }
  return left == 0;
}

class Reader {
 public:
  Reader(const VolumeReader& volume, const Super& super)
      : volume_(volume), super_(super), mapper_(volume, super) {}

  std::vector<FileRecord> read() {
    groups_ = read_groups(volume_, super_);
    for (const Group& group : groups_) tables_.push_back(group.table);
    read_inodes();
    read_journal();
    read_folders();
    read_journal_folders();
    std::vector<FileRecord> files;
    add_files(files);
    return files;
  }

 private:
  // The inode tables, group by group: files and folders, in use or deleted.
  void read_inodes() {
    const std::uint64_t table_bytes = super_.inodes_per_group * super_.inode_size;
    std::vector<unsigned char> chunk;
    std::uint64_t read = 0;
    for (std::uint64_t group = 0; group < tables_.size() && read < MOST_INODES; ++group) {
      if (tables_[group] == 0) continue;
      const std::uint64_t start = tables_[group] * super_.block;
      // Which of the group's inodes are in use; all of them where the bitmap cannot be read.
      std::vector<unsigned char> bitmap;
      if (groups_[group].bitmap == 0 ||
          !volume_.read(groups_[group].bitmap * super_.block, super_.block, bitmap))
        bitmap.assign(super_.block, 0xFF);
      for (std::uint64_t done = 0; done < table_bytes && read < MOST_INODES;) {
        const std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, table_bytes - done));
        if (!volume_.read(start + done, length, chunk)) break;
        for (std::size_t at = 0; at + super_.inode_size <= length; at += super_.inode_size) {
          const std::uint64_t number =
              group * super_.inodes_per_group + (done + at) / super_.inode_size + 1;
          if (number > super_.inodes) break;
          ++read;
          Inode inode = parse_inode(super_, chunk.data() + at, static_cast<std::uint32_t>(number));
          const std::uint64_t index = (done + at) / super_.inode_size;
          inode.in_use = (bitmap[index / 8] >> (index % 8) & 1) != 0;
          if (number == super_.journal_inode) journal_ = inode;
          if (inode.mode == 0 || (number < super_.first_inode && number != ROOT)) continue;
          if (inode.regular() || inode.folder()) inodes_.emplace(inode.number, inode);
        }
        done += length;
      }
    }
  }

  // The group and place in its table of the inode table block `block`, if it is one.
  bool inode_block(std::uint64_t block, std::uint64_t& first_number) const {
    const std::uint64_t per_block = super_.block / super_.inode_size;
    const std::uint64_t table_blocks = blocks_for(super_.inodes_per_group, per_block);
    // Tables lie in group order, one after another where groups are packed together: search
    // the sorted starts.
    if (table_order_.empty()) return false;
    auto after = std::upper_bound(
        table_order_.begin(), table_order_.end(), block,
        [this](std::uint64_t value, std::uint64_t group) { return value < tables_[group]; });
    if (after == table_order_.begin()) return false;
    const std::uint64_t group = *std::prev(after);
    if (block - tables_[group] >= table_blocks) return false;
    first_number = group * super_.inodes_per_group + (block - tables_[group]) * per_block + 1;
    return true;
  }

  // The journal's blocks: copies of inode table blocks give earlier states of inodes, copies
  // of other blocks are kept for the folders read later.
  void read_journal() {
    map_journal();
    const std::vector<std::uint64_t>& where = journal_where_;
    const std::uint64_t length = where.size();
    if (where.empty() || where[0] == 0) return;
    std::vector<unsigned char> block;
    if (!volume_.read(where[0] * super_.block, super_.block, block) ||
        big32(block.data()) != JOURNAL_MAGIC)
      return;
    const std::uint32_t type = big32(block.data() + 4);
    if ((type != 3 && type != 4) || big32(block.data() + 12) != super_.block) return;
    const std::uint64_t max_length = std::min<std::uint64_t>(big32(block.data() + 16), length);
    const std::uint64_t first = big32(block.data() + 20);
    const std::uint32_t incompat = type == 4 ? big32(block.data() + 40) : 0;
    const bool wide = (incompat & 0x2) != 0;
    const bool csum3 = (incompat & 0x10) != 0;
    const bool csum2 = (incompat & 0x8) != 0;
    const std::size_t tag_size = csum3 ? 16u : 12u + (csum2 ? 2u : 0u) - (wide ? 0u : 4u);
    const std::size_t tail = csum2 || csum3 ? 4 : 0;
    if (first == 0 || first >= max_length) return;

    for (std::uint64_t table = 0; table < tables_.size(); ++table)
      if (tables_[table] != 0) table_order_.push_back(table);
    std::sort(table_order_.begin(), table_order_.end(),
              [this](std::uint64_t a, std::uint64_t b) { return tables_[a] < tables_[b]; });

    std::vector<unsigned char> data;
    std::uint64_t copies_read = 0;
    for (std::uint64_t j = first; j < max_length; ++j) {
      if (where[j] == 0 || !volume_.read(where[j] * super_.block, super_.block, block) ||
          big32(block.data()) != JOURNAL_MAGIC || big32(block.data() + 4) != 1)
        continue;
      const std::uint32_t sequence = big32(block.data() + 8);
      std::uint64_t position = j;
      for (std::size_t at = 12; at + tag_size <= super_.block - tail;) {
        const unsigned char* tag = block.data() + at;
        const std::uint32_t flags = csum3 ? big32(tag + 4) : (unsigned{tag[6]} << 8 | tag[7]);
        std::uint64_t target = big32(tag);
        if (wide) target |= std::uint64_t{big32(tag + 8)} << 32;
        at += tag_size + ((flags & 0x2) != 0 ? 0 : 16);
        if (++position >= max_length) position = first;
        if (++copies_read > MOST_JOURNAL_BLOCKS) return;
        if (where[position] != 0 && target < super_.blocks &&
            volume_.read(where[position] * super_.block, super_.block, data)) {
          if ((flags & 0x1) != 0) {  // escaped: its first word was the journal's magic
            data[0] = 0xC0;
            data[1] = 0x3B;
            data[2] = 0x39;
            data[3] = 0x98;
          }
          journal_block(target, position, sequence, data);
        }
        if ((flags & 0x8) != 0) break;  // the last tag
      }
    }
  }

  void journal_block(std::uint64_t target, std::uint64_t position, std::uint32_t sequence,
                     const std::vector<unsigned char>& data) {
    std::uint64_t number = 0;
    if (!inode_block(target, number)) {
      if (copies_.size() < MOST_FOLDER_BLOCKS) copies_.push_back({target, position});
      return;
    }
    for (std::size_t at = 0; at + super_.inode_size <= data.size();
         at += super_.inode_size, ++number) {
      if (number > super_.inodes || number < super_.first_inode) continue;
      const unsigned char* raw = data.data() + at;
      if (super_.checksums && !checksum_holds(super_, raw, static_cast<std::uint32_t>(number)))
        continue;
      const Inode inode = parse_inode(super_, raw, static_cast<std::uint32_t>(number));
      if (!inode.regular() && !inode.folder()) continue;
      if ((inode.flags & EXTENTS_FLAG) != 0 &&
          (little16(inode.map.data()) != EXTENT_MAGIC || little16(inode.map.data() + 2) == 0))
        continue;
      if (inode.size == 0) continue;
      // The latest copy of each file (inode and generation) that still maps its bytes.
      const std::uint64_t key = number << 32 | inode.generation;
      auto found = journaled_.find(key);
      if (found == journaled_.end() && journaled_.size() >= MOST_COPIES) continue;
      if (found == journaled_.end() ||
          static_cast<std::int32_t>(sequence - found->second.sequence) >= 0)
        journaled_[key] = {sequence, inode};
    }
  }

  // Gives `number` the name `name` in folder `parent`, unless a better one is known.
  void name(std::uint32_t number, std::uint32_t parent, const unsigned char* text, unsigned length,
            int rank) {
    if (rank < 2 && (earlier_.size() < MOST_NAMES || earlier_.count(number) != 0)) {
      std::vector<std::pair<std::uint32_t, std::string>>& names = earlier_[number];
      std::pair<std::uint32_t, std::string> given(
          parent, std::string(reinterpret_cast<const char*>(text), length));
      if (names.size() < MOST_EARLIER_NAMES &&
          std::find(names.begin(), names.end(), given) == names.end())
        names.push_back(std::move(given));
    }
    if (names_.size() >= MOST_NAMES && names_.count(number) == 0) return;
    Name& known = names_[number];
    if (known.rank > rank) return;
    std::string given(reinterpret_cast<const char*>(text), length);
    if (known.rank == rank) {
      if (rank < 2 && (known.parent != parent || known.name != given)) known.ambiguous = true;
      return;
    }
    known = {parent, std::move(given), rank, false};
  }

  bool plausible_entry(const unsigned char* entry, std::size_t room) const {
    if (room < 8) return false;
    const std::uint32_t number = little32(entry);
    const unsigned length = little16(entry + 4);
    const unsigned name_length = entry[6];
    if (number < super_.first_inode || number > super_.inodes || name_length == 0 ||
        length < 8 + name_length || length % 4 != 0 || length > room)
      return false;
    if (super_.file_types && (entry[7] == 0 || entry[7] > 7)) return false;
    for (unsigned i = 0; i < name_length; ++i)
      if (entry[8 + i] == 0 || entry[8 + i] == '/') return false;
    return true;
  }

  // The entries of one folder block: live ones by their record lengths, and deleted ones in
  // the room past each entry's name, where the entry before a deleted one took it over.
  void folder_block(const unsigned char* block, std::uint32_t folder, int rank) {
    std::size_t at = 0;
    const std::size_t size = super_.block;
    while (at + 8 <= size) {
      const unsigned char* entry = block + at;
      const std::uint32_t number = little32(entry);
      std::size_t length = little16(entry + 4);
      if (length == 0 && size == 65536) length = 65536;
      const unsigned name_length = entry[6];
      if (length < 8 || length % 4 != 0 || length > size - at || 8 + name_length > length) return;
      const bool dots = (name_length == 1 && entry[8] == '.') ||
                        (name_length == 2 && entry[8] == '.' && entry[9] == '.');
      if (number != 0 && number <= super_.inodes && name_length > 0 && !dots)
        name(number, folder, entry + 8, name_length, rank);
      std::size_t slack = at + ((8 + name_length + 3) & ~std::size_t{3});
      const std::size_t end = at + length;
      while (slack + 8 <= end) {
        if (plausible_entry(block + slack, end - slack)) {
          const unsigned deleted_length = block[slack + 6];
          name(little32(block + slack), folder, block + slack + 8, deleted_length, 1);
          slack += (8 + deleted_length + 3) & ~std::size_t{3};
        } else {
          slack += 4;
        }
      }
      at = end;
    }
  }

  // Every folder known, live ones first: its blocks read as folder blocks.
  void read_folders() {
    std::vector<const Inode*> folders;
    for (const auto& [number, inode] : inodes_)
      if (inode.folder()) folders.push_back(&inode);
    for (const auto& [key, copy] : journaled_)
      if (copy.inode.folder()) folders.push_back(&copy.inode);
    std::stable_sort(folders.begin(), folders.end(), [](const Inode* a, const Inode* b) {
      return a->live() > b->live() || (a->live() == b->live() && a->number < b->number);
    });
    std::vector<unsigned char> block;
    std::uint64_t read = 0;
    for (const Inode* folder : folders) {
      const bool live_folder = folder->live() && inodes_.count(folder->number) != 0 &&
                               inodes_.at(folder->number).generation == folder->generation;
      std::vector<Extent> extents;
      const std::uint64_t needed = blocks_for(folder->size, super_.block);
      mapper_.map(*folder, needed, extents);
      for (const Extent& extent : extents) {
        if (extent.unwritten || extent.physical >= super_.blocks ||
            extent.count > super_.blocks - extent.physical || extent.logical >= needed)
          continue;
        const std::uint64_t count = std::min(extent.count, needed - extent.logical);
        for (std::uint64_t i = 0; i < count && read < MOST_FOLDER_BLOCKS; ++i, ++read) {
          const std::uint64_t physical = extent.physical + i;
          owners_.emplace(physical, folder->number);
          if (!volume_.read(physical * super_.block, super_.block, block)) continue;
          folder_block(block.data(), folder->number, live_folder ? 2 : 1);
        }
      }
    }
  }

  // The journal's copies of folder blocks: of a folder known to own the block, or that name
  // their own folder as a first block does.
  void read_journal_folders() {
    std::vector<unsigned char> block;
    for (const auto& [target, position] : copies_) {
      std::uint32_t folder = 0;
      const auto owner = owners_.find(target);
      if (owner != owners_.end()) folder = owner->second;
      if (!read_journal_block(position, block)) continue;
      if (folder == 0 && little16(block.data() + 4) == 12 && block[6] == 1 && block[8] == '.' &&
          little32(block.data()) <= super_.inodes)
        folder = little32(block.data());
      if (folder != 0) folder_block(block.data(), folder, 1);
    }
  }

  // Where each of the journal's blocks lies, 0 for one that its inode does not map.
  void map_journal() {
    if (!journal_) return;
    // No journal is longer than the volume.
    const std::uint64_t length =
        std::min({blocks_for(journal_->size, super_.block), MOST_JOURNAL_BLOCKS, super_.blocks});
    std::vector<Extent> extents;
    mapper_.map(*journal_, length, extents);
    journal_where_.assign(length, 0);
    for (const Extent& extent : extents) {
      if (extent.physical >= super_.blocks || extent.count > super_.blocks - extent.physical)
        continue;
      for (std::uint64_t i = 0; i < extent.count && extent.logical + i < length; ++i)
        journal_where_[extent.logical + i] = extent.physical + i;
    }
  }

  bool read_journal_block(std::uint64_t position, std::vector<unsigned char>& block) {
    return position < journal_where_.size() && journal_where_[position] != 0 &&
           volume_.read(journal_where_[position] * super_.block, super_.block, block);
  }

  // The path of inode `number` from the root, as far as its folders' names go.
  std::string path_of(std::uint32_t number) const {
    std::vector<const std::string*> parts;
    std::uint32_t at = number;
    std::vector<std::uint32_t> seen{number};
    for (unsigned depth = 0; at != ROOT && depth < MOST_DEPTH; ++depth) {
      const auto found = names_.find(at);
      if (found == names_.end() || found->second.ambiguous) break;
      // A folder met again: the names loop, and the path stops before they do.
      if (std::find(seen.begin(), seen.end(), found->second.parent) != seen.end()) {
        parts.push_back(&found->second.name);
        break;
      }
      seen.push_back(found->second.parent);
      parts.push_back(&found->second.name);
      at = found->second.parent;
    }
    std::string path;
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
      if (!path.empty()) path += '/';
      path += **part;
    }
    return path;
  }

  // The path of an earlier file of the number `number`, now a live file's: the one name that
  // deleted entries and the journal's folder copies give it other than the live file's; "" when
  // there is none or more than one.
  std::string earlier_path(std::uint32_t number) const {
    const auto names = earlier_.find(number);
    if (names == earlier_.end()) return "";
    const auto live = names_.find(number);
    const std::pair<std::uint32_t, std::string>* only = nullptr;
    for (const auto& name : names->second) {
      if (live != names_.end() && live->second.rank == 2 && live->second.parent == name.first &&
          live->second.name == name.second)
        continue;
      if (only != nullptr) return "";
      only = &name;
    }
    if (only == nullptr) return "";
    const std::string folder = path_of(only->first);
    return folder.empty() ? only->second : folder + "/" + only->second;
  }

  bool record_of(const Inode& inode, FileRecord& file) {
    std::vector<Extent> extents;
    const bool mapped = mapper_.map(inode, blocks_for(inode.size, super_.block), extents);
    if (!inode.live() && extents.empty()) return false;
    file.path = path_of(inode.number);
    file.size = inode.size;
    file.pieces_complete = pieces_of(extents, inode.size, super_, volume_, file.pieces) && mapped;
    file.deleted = !inode.live();
    file.modified = inode.modified;
    file.created = inode.created;
    return true;
  }

  void add_files(std::vector<FileRecord>& files) {
    std::vector<std::uint32_t> numbers;
    for (const auto& [number, inode] : inodes_)
      if (inode.regular()) numbers.push_back(number);
    std::sort(numbers.begin(), numbers.end());
    for (const std::uint32_t number : numbers) {
      FileRecord file;
      if (!record_of(inodes_.at(number), file)) continue;
      file.source = "ext4";
      files.push_back(std::move(file));
    }
    for (const auto& [key, copy] : journaled_) {
      const Inode& inode = copy.inode;
      if (!inode.regular()) continue;
      // A copy of a file the table still holds is no more than the table says.
      const auto now = inodes_.find(inode.number);
      if (now != inodes_.end() && now->second.generation == inode.generation &&
          (now->second.live() || now->second.map == inode.map))
        continue;
      FileRecord file;
      if (!record_of(inode, file)) continue;
      // Its number now another file's: the live entries of that number name the other file.
      if (now != inodes_.end() && now->second.live() && now->second.generation != inode.generation)
        file.path = earlier_path(inode.number);
      file.deleted = true;
      file.source = "ext4 journal";
      files.push_back(std::move(file));
    }
  }

  struct Copy {
    std::uint32_t sequence = 0;
    Inode inode;
  };

  const VolumeReader& volume_;
  const Super& super_;
  Mapper mapper_;
  std::vector<Group> groups_;
  std::vector<std::uint64_t> tables_;
  std::vector<std::uint64_t> table_order_;  // groups with a table, by where it lies
  std::unordered_map<std::uint32_t, Inode> inodes_;
  std::optional<Inode> journal_;
  std::vector<std::uint64_t> journal_where_;
  std::map<std::uint64_t, Copy> journaled_;                      // by inode number and generation
  std::vector<std::pair<std::uint64_t, std::uint64_t>> copies_;  // block, journal position
  std::unordered_map<std::uint64_t, std::uint32_t> owners_;      // folder block -> folder
  std::unordered_map<std::uint32_t, Name> names_;
  // The names deleted entries and the journal's folder copies give each number.
  std::unordered_map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::string>>> earlier_;
};

}  // namespace

std::vector<FileRecord> read_ext4(platform::FileHandle fd, std::uint64_t input_size,
                                  std::uint64_t volume_offset, std::uint64_t volume_size) {
  const VolumeReader volume(fd, input_size, volume_offset, volume_size);
  Super super;
  if (!read_super(volume, super)) return {};
  return Reader(volume, super).read();
}

}  // namespace records
