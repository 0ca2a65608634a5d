#include "recover/records/fat.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "recover/records/bytes.h"
#include "recover/records/clusters.h"

namespace records {

namespace {

constexpr std::uint64_t SECTOR = 512;
constexpr std::size_t ENTRY = 32;
// Bounds on what one volume may make us read, whatever its records say.
constexpr std::uint64_t MOST_TABLE_BYTES = std::uint64_t{64} << 20;
constexpr std::uint64_t MOST_FOLDER_BYTES = std::uint64_t{2} << 20;  // 65536 entries
constexpr std::uint64_t MOST_SCANNED_CLUSTERS = std::uint64_t{1} << 23;
constexpr std::size_t MOST_ENTRIES = std::size_t{1} << 22;
constexpr std::size_t MOST_FOLDERS = std::size_t{1} << 16;
constexpr int MOST_DEPTH = 64;

constexpr unsigned char LONG_NAME = 0x0F;
constexpr unsigned char FOLDER = 0x10;
constexpr unsigned char LABEL = 0x08;
constexpr unsigned char DELETED = 0xE5;

// The data area is the heap of clusters.
struct Volume : ClusterHeap {
  int bits = 0;                  // 12, 16 or 32
  std::uint64_t root_start = 0;  // FAT12/16: the fixed root folder
  std::uint64_t root_bytes = 0;
  std::uint32_t root_cluster = 0;  // FAT32
};

// One entry of a folder, with its long name where it has a proven one.
struct Entry : FolderEntry {
  bool first_lost = false;  // a deleted 8.3 name, whose first character is gone
};

bool read_boot(platform::FileHandle fd, std::uint64_t input_size, std::uint64_t offset,
               std::uint64_t size, Volume& volume) {
  std::vector<unsigned char> boot;
  if (!read_bytes(fd, input_size, offset, SECTOR, boot)) return false;
  const unsigned char* b = boot.data();
  const unsigned bytes_per_sector = little16(b + 11);
  const unsigned sectors_per_cluster = b[13];
  const unsigned reserved = little16(b + 14);
  const unsigned fats = b[16];
  const unsigned root_entries = little16(b + 17);
  const std::uint64_t total = little16(b + 19) != 0 ? little16(b + 19) : little32(b + 32);
  const std::uint64_t fat_sectors = little16(b + 22) != 0 ? little16(b + 22) : little32(b + 36);
  if ((b[0] != 0xEB && b[0] != 0xE9) || b[510] != 0x55 || b[511] != 0xAA ||
      bytes_per_sector < SECTOR || bytes_per_sector > 4096 || !is_power_of_two(bytes_per_sector) ||
      !is_power_of_two(sectors_per_cluster) || reserved == 0 || fats == 0 || fats > 4 ||
      fat_sectors == 0 || total == 0)
    return false;
  volume.fd = fd;
  volume.input_size = input_size;
  volume.end = std::min({offset + total * bytes_per_sector, offset + size, input_size});
  volume.cluster_size = std::uint64_t{bytes_per_sector} * sectors_per_cluster;
  const std::uint64_t fat_start = offset + std::uint64_t{reserved} * bytes_per_sector;
  volume.root_start = fat_start + fats * fat_sectors * bytes_per_sector;
  volume.root_bytes = std::uint64_t{root_entries} * ENTRY;
  volume.heap = volume.root_start +
                (volume.root_bytes + bytes_per_sector - 1) / bytes_per_sector * bytes_per_sector;
  const std::uint64_t data_end = offset + total * bytes_per_sector;
  if (volume.heap >= data_end) return false;
  const std::uint64_t clusters = (data_end - volume.heap) / volume.cluster_size;
  if (clusters == 0 || clusters > 0x0FFFFFF0) return false;
  volume.clusters = static_cast<std::uint32_t>(clusters);
  volume.bits = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
  if (volume.bits == 32) volume.root_cluster = little32(b + 44);
  // The table: as many entries as clusters, where the input holds them.
  const std::uint64_t entries = clusters + 2;
  const std::uint64_t table_bytes =
      volume.bits == 12 ? (entries * 3 + 1) / 2 : entries * static_cast<unsigned>(volume.bits) / 8;
  std::vector<unsigned char> table;
  if (table_bytes <= std::min(MOST_TABLE_BYTES, fat_sectors * bytes_per_sector) &&
      read_bytes(fd, input_size, fat_start, static_cast<std::size_t>(table_bytes), table)) {
    volume.table.resize(static_cast<std::size_t>(entries));
    for (std::size_t i = 0; i < volume.table.size(); ++i) {
      std::uint32_t value;
      if (volume.bits == 12) {
        const unsigned pair = little16(table.data() + i * 3 / 2);
        value = i % 2 == 0 ? (pair & 0xFFF) : pair >> 4;
        if (value >= 0xFF7) value |= 0x0FFFF000;
      } else if (volume.bits == 16) {
        value = little16(table.data() + i * 2);
        if (value >= 0xFFF7) value |= 0x0FFF0000;
      } else {
        value = little32(table.data() + i * 4) & 0x0FFFFFFF;
      }
      volume.table[i] = value;
    }
  }
  return true;
}

unsigned char short_checksum(const unsigned char* name) {
  unsigned char sum = 0;
  for (int i = 0; i < 11; ++i)
    sum = static_cast<unsigned char>(((sum & 1) << 7) + (sum >> 1) + name[i]);
  return sum;
}

// The 8.3 name of an entry, as the lower-case flags show it; bytes past ASCII taken as Latin-1.
std::string short_name(const unsigned char* raw) {
  const auto part = [](const unsigned char* bytes, int length, bool lower) {
    int used = length;
    while (used > 0 && bytes[used - 1] == ' ') --used;
    std::vector<std::uint16_t> units;
    for (int i = 0; i < used; ++i) {
      unsigned char c = bytes[i];
      if (lower && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      units.push_back(c);
    }
    std::string text;
    append_utf16(text, units);
    return text;
  };
  std::string name = part(raw, 8, (raw[12] & 0x08) != 0);
  const std::string extension = part(raw + 8, 3, (raw[12] & 0x10) != 0);
  if (!extension.empty()) name += "." + extension;
  return name;
}

std::optional<Timestamp> fat_time(unsigned date, unsigned time, unsigned hundredths) {
  if (date == 0) return std::nullopt;
  std::int64_t seconds;
  if (!civil_seconds(1980 + static_cast<int>(date >> 9), static_cast<int>(date >> 5 & 15),
                     static_cast<int>(date & 31), static_cast<int>(time >> 11),
                     static_cast<int>(time >> 5 & 63), static_cast<int>((time & 31) * 2), seconds))
    return std::nullopt;
  Timestamp stamp;
  if (hundredths > 199) hundredths = 0;
  stamp.seconds = seconds + hundredths / 100;
  stamp.nanoseconds = hundredths % 100 * 10000000u;
  stamp.local = true;
  return stamp;
}

// The long name pieces gathered before a short entry.
struct LongName {
  std::vector<std::vector<std::uint16_t>> parts;  // in the folder's order: last part first
  unsigned char checksum = 0;
  bool deleted = false;
  int expected = 0;  // live: the ordinal the next piece must have; 0 when complete or broken
  bool broken = false;

  void clear() { *this = LongName{}; }
  std::string text() const {
    std::vector<std::uint16_t> units;
    for (auto part = parts.rbegin(); part != parts.rend(); ++part)
      units.insert(units.end(), part->begin(), part->end());
    const auto stop = std::find(units.begin(), units.end(), 0);
    units.erase(stop, units.end());
    std::string name;
    append_utf16(name, units);
    return name;
  }
};

void take_long_piece(const unsigned char* e, LongName& name) {
  std::vector<std::uint16_t> units;
  for (int at : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30})
    units.push_back(static_cast<std::uint16_t>(little16(e + at)));
  const bool deleted = e[0] == DELETED;
  const int ordinal = e[0] & 0x1F;
  if (!deleted && (e[0] & 0x40) != 0) {
    name.clear();
    name.expected = ordinal;
  } else if (name.parts.empty() || name.deleted != deleted || name.checksum != e[13] ||
             (!deleted && ordinal != name.expected)) {
    name.clear();
    name.broken = !deleted;
    if (!deleted) return;
  }
  if (name.broken || ordinal == 0 || name.parts.size() >= 20) {
    name.broken = true;
    return;
  }
  name.deleted = deleted;
  name.checksum = e[13];
  name.parts.push_back(units);
  if (!deleted) name.expected = ordinal - 1;
}

// The long name of the short entry `e` where its pieces and checksum prove it its own. A
// deleted entry lost its first character: the long name's, in upper case, must give the sum.
std::string long_name_of(const unsigned char* e, const LongName& name) {
  if (name.parts.empty() || name.broken) return "";
  const bool deleted = e[0] == DELETED;
  if (deleted != name.deleted || (!deleted && name.expected != 0)) return "";
  const std::string text = name.text();
  if (text.empty()) return "";
  unsigned char raw[11];
  std::memcpy(raw, e, 11);
  if (deleted) {
    char first = text[0];
    if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
    raw[0] = static_cast<unsigned char>(first);
  }
  return short_checksum(raw) == name.checksum ? text : "";
}

// Whether `bytes` could be the entries of a folder: the cluster after a folder's first, where
// no table gives its chain.
bool looks_like_entries(const std::vector<unsigned char>& bytes) {
  if (bytes.size() < ENTRY || bytes[0] == 0) return false;
  if (std::memcmp(bytes.data(), ".          ", 11) == 0) return false;
  for (std::size_t at = 0; at + ENTRY <= bytes.size(); at += ENTRY) {
    const unsigned char* e = bytes.data() + at;
    if (e[0] == 0) {
      return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end(),
                         [](unsigned char c) { return c == 0; });
    }
    if (e[11] == LONG_NAME) {
      if (e[12] != 0 || little16(e + 26) != 0) return false;
      continue;
    }
    if ((e[11] & 0xC0) != 0) return false;
    for (int i = 1; i < 11; ++i) {
      if (e[i] < 0x20 || e[i] == '/' || e[i] == '\\' || e[i] == '"' || e[i] == '*') return false;
    }
  }
  return true;
}

class Reader {
 public:
  explicit Reader(Volume volume) : v_(std::move(volume)) {}

  std::vector<FileRecord> read() {
    queue_.push_back(0);
    listed_.insert(0);
    drain();
    scan_data_area();
    drain();
    scan_for_fragments();
    drain();
    join_cut_names();
    std::vector<FileRecord> found;
    for (const auto& [folder, entries] : folders_) {
      const std::string where = path_of(folder);
      for (const Entry& entry : entries) {
        if (entry.folder) continue;
        found.push_back(record_of(where, entry));
      }
    }
    return found;
  }

 private:
  // Lists every folder queued, queuing the sub-folders their entries name.
  void drain() {
    while (!queue_.empty()) {
      const std::uint32_t folder = queue_.back();
      queue_.pop_back();
      std::vector<Entry>& entries = folders_[folder];
      entries = list(folder);
      for (const Entry& entry : entries) {
        if (!entry.folder || !v_.valid(entry.cluster) || entry.cluster == v_.root_cluster) continue;
        link_folder(parents_, entry.cluster, folder, entry.name, entry.deleted);
        if (listed_.size() < MOST_FOLDERS && listed_.insert(entry.cluster).second)
          queue_.push_back(entry.cluster);
      }
    }
  }

  // Every cluster of the data area that starts with "." and ".." entries is a folder's first.
  void scan_data_area() {
    std::vector<unsigned char> head;
    const std::uint64_t count = std::min<std::uint64_t>(v_.clusters, MOST_SCANNED_CLUSTERS);
    for (std::uint32_t c = 2; c - 2 < count; ++c) {
      if (v_.offset_of(c) + 2 * ENTRY > v_.end) break;
      if (!read_bytes(v_.fd, v_.input_size, v_.offset_of(c), 2 * ENTRY, head)) break;
      const unsigned char* dot = head.data();
      const unsigned char* dotdot = dot + ENTRY;
      if (std::memcmp(dot, ".          ", 11) != 0 || (dot[11] & FOLDER) == 0 ||
          std::memcmp(dotdot, "..         ", 11) != 0 || (dotdot[11] & FOLDER) == 0 ||
          first_cluster(dot) != c)
        continue;
      const std::uint32_t parent = first_cluster(dotdot);
      auto& link = parents_[c];
      if (link.name.empty()) link.parent = parent == v_.root_cluster ? 0 : parent;
      if (listed_.size() < MOST_FOLDERS && listed_.insert(c).second) queue_.push_back(c);
    }
  }

  // A folder's later clusters, where no table links them to its first any more: each cluster no
  // listing read that holds entries alone is listed as a folder of its own.
  void scan_for_fragments() {
    std::vector<unsigned char> head;
    std::vector<unsigned char> cluster_bytes;
    const std::uint64_t count = std::min<std::uint64_t>(v_.clusters, MOST_SCANNED_CLUSTERS);
    for (std::uint32_t c = 2; c - 2 < count; ++c) {
      if (v_.offset_of(c) + v_.cluster_size > v_.end) break;
      if (covered_.count(c) != 0 || listed_.count(c) != 0) continue;
      if (!read_bytes(v_.fd, v_.input_size, v_.offset_of(c), ENTRY, head)) break;
      if (!looks_like_entries(head) || !plausible_name(head.data())) continue;
      if (!read_bytes(v_.fd, v_.input_size, v_.offset_of(c),
                      static_cast<std::size_t>(v_.cluster_size), cluster_bytes) ||
          !looks_like_entries(cluster_bytes))
        continue;
      if (listed_.size() >= MOST_FOLDERS) break;
      listed_.insert(c);
      queue_.push_back(c);
      // Its entries are listed with it: the clusters after it that hold entries too.
      drain();
    }
  }

  // An 8.3 entry whose name is upper-case letters, digits and the marks FAT allows, padded
  // with spaces: what a folder's cluster starts with, and data seldom does.
  static bool plausible_name(const unsigned char* e) {
    if (e[11] == LONG_NAME) return (e[0] & 0x1F) != 0 && e[12] == 0;
    for (int i = 0; i < 11; ++i) {
      const unsigned char c = e[i];
      if (i == 0 && (c == DELETED || c == 0x05)) continue;
      const bool fits = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' ||
                        c == '-' || c == '~' || c == '$' || c == '!' || c == '#';
      if (!fits) return false;
    }
    return e[0] != ' ' && (e[11] & 0xC0) == 0;
  }

  std::uint32_t first_cluster(const unsigned char* e) const {
    const std::uint32_t high = v_.bits == 32 ? little16(e + 20) : 0;
    return high << 16 | little16(e + 26);
  }

  // The bytes of a folder: the fixed root, or its clusters by the table, or where the table
  // gives no chain, its first cluster and those after it that look like entries.
  std::vector<unsigned char> folder_bytes(std::uint32_t folder) {
    std::vector<unsigned char> bytes;
    if (folder == 0 && v_.bits != 32) {
      if (v_.root_start + v_.root_bytes <= v_.end)
        read_bytes(v_.fd, v_.input_size, v_.root_start, static_cast<std::size_t>(v_.root_bytes),
                   bytes);
      return bytes;
    }
    std::uint32_t cluster = folder == 0 ? v_.root_cluster : folder;
    const std::uint64_t most = MOST_FOLDER_BYTES / v_.cluster_size + 1;
    std::vector<unsigned char> chunk;
    std::set<std::uint32_t> seen;
    const bool chained = v_.valid(v_.next(cluster)) || v_.next(cluster) >= 0x0FFFFFF8;
    for (std::uint64_t i = 0; i < most && v_.valid(cluster) && seen.insert(cluster).second; ++i) {
      if (v_.offset_of(cluster) + v_.cluster_size > v_.end ||
          !read_bytes(v_.fd, v_.input_size, v_.offset_of(cluster),
                      static_cast<std::size_t>(v_.cluster_size), chunk))
        break;
      if (i > 0 && !chained && (!looks_like_entries(chunk) || listed_.count(cluster) != 0)) break;
      bytes.insert(bytes.end(), chunk.begin(), chunk.end());
      covered_.insert(cluster);
      cluster = chained ? v_.next(cluster) : cluster + 1;
    }
    return bytes;
  }

  std::vector<Entry> list(std::uint32_t folder) {
    std::vector<Entry> entries;
    const std::vector<unsigned char> bytes = folder_bytes(folder);
    note_head(folder, bytes);
    LongName long_name;
    bool ended = true;  // the entries ran to the end of the bytes, with no end marker
    for (std::size_t at = 0; at + ENTRY <= bytes.size() && read_ < MOST_ENTRIES; at += ENTRY) {
      ++read_;
      const unsigned char* e = bytes.data() + at;
      if (e[0] == 0) {
        ended = false;
        break;
      }
      if (e[11] == LONG_NAME) {
        take_long_piece(e, long_name);
        continue;
      }
      const std::string long_text = long_name_of(e, long_name);
      long_name.clear();
      if ((e[11] & LABEL) != 0 || e[0] == '.') continue;
      Entry entry;
      entry.deleted = e[0] == DELETED;
      if (!long_text.empty()) {
        entry.name = long_text;
      } else {
        unsigned char raw[13];
        std::memcpy(raw, e, 13);
        if (entry.deleted) raw[0] = '_';
        entry.first_lost = entry.deleted;
        if (raw[0] == 0x05) raw[0] = DELETED;
        entry.name = short_name(raw);
      }
      entry.name = as_component(entry.name);
      entry.folder = (e[11] & FOLDER) != 0;
      entry.cluster = first_cluster(e);
      entry.size = little32(e + 28);
      entry.modified = fat_time(little16(e + 24), little16(e + 22), 0);
      entry.created = fat_time(little16(e + 16), little16(e + 14), e[13]);
      entries.push_back(std::move(entry));
    }
    // A long name's first pieces at the end, whose short entry lies in another cluster.
    if (ended && !long_name.parts.empty() && !long_name.broken && !long_name.deleted &&
        tails_.size() < MOST_FOLDERS)
      tails_.push_back(Cut{folder, 0, long_name.parts, long_name.checksum, long_name.expected, {}});
    restore_first_characters(entries);
    return entries;
  }

  // A long name cut between two clusters of a folder that no table joins any more: its last
  // pieces and its short entry at the start of one (`head`), its first pieces at the end of
  // another (`tail`).
  struct Cut {
    std::uint32_t folder = 0;
    std::size_t index = 0;  // head: its entry's place in the folder's entries
    std::vector<std::vector<std::uint16_t>> parts;  // in the folder's order
    unsigned char checksum = 0;
    int ordinal = 0;  // head: its first piece's; tail: the one the next piece must have
    std::array<unsigned char, 11> short_name{};
  };

  // The live long name pieces at the start of a folder's bytes that start no name (or none),
  // and the live short entry after them.
  void note_head(std::uint32_t folder, const std::vector<unsigned char>& bytes) {
    Cut head;
    head.folder = folder;
    std::size_t at = 0;
    for (; at + ENTRY <= bytes.size() && bytes[at + 11] == LONG_NAME; at += ENTRY) {
      const unsigned char* e = bytes.data() + at;
      const int ordinal = e[0] & 0x1F;
      if (e[0] == 0 || e[0] == DELETED || (e[0] & 0x40) != 0 || ordinal == 0 ||
          (!head.parts.empty() && (ordinal != head.ordinal - 1 || e[13] != head.checksum)) ||
          head.parts.size() >= 20)
        return;
      if (head.parts.empty()) head.ordinal = ordinal + 1;
      head.ordinal -= 1;
      head.checksum = e[13];
      std::vector<std::uint16_t> units;
      for (int unit : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30})
        units.push_back(static_cast<std::uint16_t>(little16(e + unit)));
      head.parts.push_back(units);
    }
    // No pieces at all: the short entry alone, its whole long name in the other cluster.
    if ((!head.parts.empty() && head.ordinal != 1) || at + ENTRY > bytes.size()) return;
    const unsigned char* e = bytes.data() + at;
    if (e[0] == 0 || e[0] == DELETED || e[0] == '.' || (e[11] & LABEL) != 0) return;
    head.ordinal = static_cast<int>(head.parts.size());
    std::memcpy(head.short_name.data(), e, 11);
    if (cuts_.size() < MOST_FOLDERS) cuts_.push_back(head);
  }

  // Whether the 8.3 name could be the alias made of `text`: its first two characters are the
  // long name's first two letters or digits, in upper case.
  static bool alias_of(const unsigned char* short_name, const std::string& text) {
    std::string letters;
    for (const char c : text) {
      if (letters.size() == 2) break;
      if (c >= 'a' && c <= 'z') {
        letters += static_cast<char>(c - 'a' + 'A');
      } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        letters += c;
      }
    }
    return letters.size() == 2 && short_name[0] == letters[0] && short_name[1] == letters[1];
  }

  // Each cut long name whose two halves only one way agree (the checksum of its short entry,
  // the ordinals) is joined again.
  void join_cut_names() {
    for (const Cut& head : cuts_) {
      if (short_checksum(head.short_name.data()) != head.checksum) continue;
      const Cut* found = nullptr;
      int matches = 0;
      for (const Cut& tail : tails_) {
        if (tail.checksum == head.checksum && tail.ordinal == head.ordinal) {
          found = &tail;
          ++matches;
        }
      }
      std::vector<Entry>& entries = folders_[head.folder];
      if (matches != 1 || head.index >= entries.size()) continue;
      LongName name;
      name.parts = found->parts;
      name.parts.insert(name.parts.end(), head.parts.begin(), head.parts.end());
      const std::string text = name.text();
      if (!text.empty() && alias_of(head.short_name.data(), text))
        entries[head.index].name = as_component(text);
    }
  }

  // A deleted 8.3 name lost its first character: it takes that of the names beside it that
  // agree with it on the next three and on their length (IMG_0001.JPG for _MG_0007.JPG), when
  // they all agree; else it keeps "_".
  static void restore_first_characters(std::vector<Entry>& entries) {
    for (Entry& entry : entries) {
      if (!entry.first_lost || entry.name.size() < 4) continue;
      char first = 0;
      bool agree = true;
      for (const Entry& other : entries) {
        if (other.first_lost || other.name.size() != entry.name.size() ||
            other.name.compare(1, 3, entry.name, 1, 3) != 0)
          continue;
        if (first != 0 && other.name[0] != first) agree = false;
        first = other.name[0];
      }
      if (first != 0 && agree && static_cast<unsigned char>(first) < 0x80) entry.name[0] = first;
    }
  }

  // The folder's path from the root, "" for the root.
  std::string path_of(std::uint32_t folder) const {
    return folder_path(parents_, folder, 0, MOST_DEPTH);
  }

  FileRecord record_of(const std::string& where, const Entry& entry) const {
    FileRecord record = record_of_entry(where, entry, "FAT");
    if (entry.size == 0 || !v_.valid(entry.cluster)) return record;
    // The chain, where the table still gives one as long as the file.
    if (!entry.deleted && v_.chain(entry.cluster, entry.size, record.pieces)) {
      record.pieces_complete = true;
      return record;
    }
    // Else one run from the first cluster, where the volume holds it.
    const std::uint64_t start = v_.offset_of(entry.cluster);
    if (start + entry.size <= v_.end) record.pieces.push_back(ByteRun{start, entry.size});
    return record;
  }

  Volume v_;
  std::vector<std::uint32_t> queue_;
  std::set<std::uint32_t> listed_;
  std::set<std::uint32_t> covered_;  // the clusters of the folders listed
  std::map<std::uint32_t, std::vector<Entry>> folders_;
  std::map<std::uint32_t, FolderLink> parents_;
  std::vector<Cut> cuts_;   // the heads of long names cut between clusters
  std::vector<Cut> tails_;  // and their first pieces
  std::size_t read_ = 0;
};

}  // namespace

std::vector<FileRecord> read_fat(platform::FileHandle fd, std::uint64_t input_size,
                                 std::uint64_t volume_offset, std::uint64_t volume_size) {
  Volume volume;
  if (!read_boot(fd, input_size, volume_offset, volume_size, volume)) return {};
  return Reader(std::move(volume)).read();
}

}  // namespace records
