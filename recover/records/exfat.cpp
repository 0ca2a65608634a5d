/*
 * Lists the files of an exFAT volume, deleted ones included, with path, times and pieces. The boot
 * sector gives the volume's layout and table; then folders are listed from the root through a
 * queue, each listing adding the subfolders it names. After that the clusters no listing covered
 * are scanned for stray entry sets, and what they lead to is listed too. Records are built only at
 * the end, when the links between folders are all known. Each entry set has to pass its checksum,
 * whether it is live or deleted.
 */
#include "recover/records/exfat.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "recover/records/bytes.h"
#include "recover/records/clusters.h"

namespace records {

namespace {

constexpr std::size_t ENTRY = 32;
// These limits bound memory and time on damaged or huge volumes. 64 MiB of table holds 16777216
// entries of four bytes; a larger table is left unread and chains are then not followed.
constexpr std::uint64_t MOST_TABLE_BYTES = std::uint64_t{64} << 20;
constexpr std::uint64_t MOST_FOLDER_BYTES = std::uint64_t{8} << 20;
constexpr std::uint64_t MOST_SCANNED_CLUSTERS = std::uint64_t{1} << 23;
constexpr std::size_t MOST_ENTRIES = std::size_t{1} << 22;
constexpr std::size_t MOST_FOLDERS = std::size_t{1} << 16;
constexpr int MOST_DEPTH = 64;
// The entries read at the start of each cluster of the heap, looking for folders: room for a
// set that runs on from the cluster before and a whole one after it.
constexpr std::size_t HEAD_ENTRIES = 38;

constexpr unsigned char FILE_ENTRY = 0x85;
constexpr unsigned char STREAM_ENTRY = 0xC0;
constexpr unsigned char NAME_ENTRY = 0xC1;
constexpr unsigned char IN_USE = 0x80;
constexpr unsigned FOLDER = 0x10;
constexpr unsigned NO_FAT_CHAIN = 0x02;

struct Volume : ClusterHeap {
  std::uint32_t root = 0;  // the root folder's first cluster
};

struct Entry : FolderEntry {
  bool contiguous = false;  // NoFatChain: its clusters follow on from the first
};

// Fills `volume` from the boot sector at `offset`; its contents count only when this returns true.
// An unreadable table is no failure, since files in one run and folder scans do without it.
bool read_boot(platform::FileHandle fd, std::uint64_t input_size, std::uint64_t offset,
               std::uint64_t size, Volume& volume) {
  std::vector<unsigned char> boot;
  if (!read_bytes(fd, input_size, offset, 512, boot)) return false;
  const unsigned char* b = boot.data();
  if (std::memcmp(b + 3, "EXFAT   ", 8) != 0 || b[510] != 0x55 || b[511] != 0xAA) return false;
  const unsigned sector_shift = b[108];
  const unsigned cluster_shift = b[109];
  // Sectors of 512 to 4096 bytes and clusters of at most 32 MiB pass. Checking the shifts here
  // keeps the ones below within 64 bits' width.
  if (sector_shift < 9 || sector_shift > 12 || sector_shift + cluster_shift > 25) return false;
  const std::uint64_t length = little64(b + 72);
  if (length > (std::uint64_t{1} << 52)) return false;
  volume.fd = fd;
  volume.input_size = input_size;
  // The volume ends at the nearest of its own length, its partition's size and the input's end, so
  // a cut image still gives what it holds.
  volume.end = std::min({offset + (length << sector_shift), offset + size, input_size});
  volume.cluster_size = std::uint64_t{1} << (sector_shift + cluster_shift);
  const std::uint64_t fat_start = offset + (std::uint64_t{little32(b + 80)} << sector_shift);
  const std::uint64_t fat_bytes = std::uint64_t{little32(b + 84)} << sector_shift;
  volume.heap = offset + (std::uint64_t{little32(b + 88)} << sector_shift);
  // The cap leaves room above the highest cluster number, so adding one to a valid cluster does
  // not wrap in 32 bits.
  volume.clusters = std::min<std::uint32_t>(little32(b + 92), 0xFFFFFFF0u);
  volume.root = little32(b + 96);
  if (volume.heap >= volume.end || volume.clusters == 0) return false;
  // Two entries come before that of cluster 2, so the table can be indexed by cluster number: 1000
  // clusters need 1002 entries, 4008 bytes.
  const std::uint64_t table_bytes = (std::uint64_t{volume.clusters} + 2) * 4;
  std::vector<unsigned char> table;
  if (table_bytes <= std::min(MOST_TABLE_BYTES, fat_bytes) &&
      read_bytes(fd, input_size, fat_start, static_cast<std::size_t>(table_bytes), table)) {
    volume.table.resize(volume.clusters + std::size_t{2});
    for (std::size_t i = 0; i < volume.table.size(); ++i)
      volume.table[i] = little32(table.data() + 4 * i);
  }
  return true;
}

// A timestamp field, its hundredths of a second and its UTC offset (15-minute steps, valid when
// its top bit is set): UTC where the offset is given, else local time.
std::optional<Timestamp> exfat_time(std::uint32_t field, unsigned hundredths, unsigned offset) {
  if (field == 0) return std::nullopt;
  std::int64_t seconds;
  // The packed field holds, from the top, 7 bits of years since 1980, 4 of month, 5 of day, 5 of
  // hour, 6 of minute and 5 of two-second steps. Zero or an impossible date gives no time.
  if (!civil_seconds(1980 + static_cast<int>(field >> 25), static_cast<int>(field >> 21 & 15),
                     static_cast<int>(field >> 16 & 31), static_cast<int>(field >> 11 & 31),
                     static_cast<int>(field >> 5 & 63), static_cast<int>((field & 31) * 2),
                     seconds))
    return std::nullopt;
  Timestamp stamp;
  // The hundredths reach 199 because they also carry the odd second: 150 adds one second and
  // 500000000 nanoseconds. A value out of range is dropped and the date kept.
  if (hundredths > 199) hundredths = 0;
  stamp.seconds = seconds + hundredths / 100;
  stamp.nanoseconds = hundredths % 100 * 10000000u;
  if ((offset & 0x80) != 0) {
    // The low seven bits are a signed count: 0x84 is 4 quarters, so 3600 seconds come off, while
    // 0xF0 is 112 - 128 = -16 quarters, so four hours are added.
    const int quarters = (offset & 0x40) != 0 ? static_cast<int>(offset & 0x7F) - 128
                                              : static_cast<int>(offset & 0x7F);
    stamp.seconds -= std::int64_t{quarters} * 15 * 60;
  } else {
    stamp.local = true;
  }
  return stamp;
}

// The checksum of an entry set, over its entries as they were while in use.
unsigned set_checksum(const unsigned char* set, std::size_t entries) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < entries * ENTRY; ++i) {
    // Bytes 2 and 3 hold the stored checksum, which does not cover itself.
    if (i == 2 || i == 3) continue;
    unsigned char byte = set[i];
    // Deletion clears the top bit of each entry's type and leaves the checksum as it was, so the
    // bit is put back for the sum to match.
    if (i % ENTRY == 0) byte |= IN_USE;
    // The 16-bit sum is rotated right by one, its lowest bit moving to the top, before each byte
    // is added.
    sum = ((sum & 1) != 0 ? 0x8000 : 0) + (sum >> 1) + byte;
    sum &= 0xFFFF;
  }
  return sum;
}

// The entry set starting at `e` with `left` bytes of the folder from it: a file entry, its
// stream and name entries, all live or all deleted, whose checksum holds. Returns the entries
// it spans, 0 when none starts there.
std::size_t parse_set(const unsigned char* e, std::size_t left, Entry& entry) {
  if ((e[0] | IN_USE) != FILE_ENTRY) return 0;
  const std::size_t secondary = e[1];
  // A set needs a stream entry and at least one name entry, and has 19 entries at most. The test
  // against `left` keeps the reads below inside the buffer.
  if (secondary < 2 || secondary > 18 || (secondary + 1) * ENTRY > left) return 0;
  const unsigned char* stream = e + ENTRY;
  const bool live = (e[0] & IN_USE) != 0;
  for (std::size_t i = 1; i <= secondary; ++i) {
    const unsigned char type = e[i * ENTRY];
    if (((type & IN_USE) != 0) != live) return 0;
    // Only the first two secondary entries have their types fixed here; the loop over the name
    // checks the others it uses.
    if ((type | IN_USE) != (i == 1 ? STREAM_ENTRY : NAME_ENTRY) && i <= 2) return 0;
  }
  if (set_checksum(e, secondary + 1) != little16(e + 2)) return 0;
  const unsigned name_length = stream[3];
  // Each name entry holds 15 units, so a name of 16 needs (16 + 14) / 15 = 2 of them, besides the
  // stream entry.
  if (name_length == 0 || (name_length + 14) / 15 > secondary - 1) return 0;
  std::vector<std::uint16_t> units;
  for (std::size_t i = 2; i <= secondary && units.size() < name_length; ++i) {
    const unsigned char* part = e + i * ENTRY;
    if ((part[0] | IN_USE) != NAME_ENTRY) return 0;
    for (int c = 0; c < 15 && units.size() < name_length; ++c)
      units.push_back(static_cast<std::uint16_t>(little16(part + 2 + 2 * c)));
  }
  // `entry` is written only from here on, after the last check, so a return of 0 leaves it
  // untouched.
  entry.name.clear();
  append_utf16(entry.name, units);
  entry.name = as_component(entry.name);
  entry.deleted = !live;
  entry.folder = (little16(e + 4) & FOLDER) != 0;
  entry.contiguous = (stream[1] & NO_FAT_CHAIN) != 0;
  entry.cluster = little32(stream + 20);
  entry.size = little64(stream + 24);
  entry.created = exfat_time(little32(e + 8), e[20], e[22]);
  entry.modified = exfat_time(little32(e + 12), e[21], e[23]);
  return secondary + 1;
}

// Walks one volume and gathers its folders by first cluster. An instance is meant for one call of
// read(), since its queue, sets and entry count carry over between steps.
class Reader {
 public:
  explicit Reader(Volume volume) : v_(std::move(volume)) {}

  std::vector<FileRecord> read() {
    if (v_.valid(v_.root)) {
      queue_.push_back(Queued{v_.root, false, 0});
      listed_.insert(v_.root);
      root_ = v_.root;
    }
    // The first pass marks the clusters of reachable folders, which the scan then skips. The scan
    // only queues what it finds, so a second pass has to list it.
    drain();
    scan_heap();
    drain();
    std::vector<FileRecord> found;
    for (const auto& [folder, entries] : folders_) {
      // Paths wait until both passes are over, because a later listing may still name a folder or
      // replace a deleted name by a live one.
      const std::string where = path_of(folder);
      for (const Entry& entry : entries) {
        if (!entry.folder) found.push_back(record_of(where, entry));
      }
    }
    return found;
  }

 private:
  struct Queued {
    std::uint32_t cluster;
    bool contiguous;
    std::uint64_t size;  // 0 when unknown
  };

  void drain() {
    while (!queue_.empty()) {
      const Queued folder = queue_.back();
      queue_.pop_back();
      std::vector<Entry>& entries = folders_[folder.cluster];
      entries = list(folder);
      for (const Entry& entry : entries) {
        if (!entry.folder || !v_.valid(entry.cluster) || entry.cluster == root_) continue;
        // The link is made even for a folder already listed, so that a live entry can still rename
        // it. `listed_` lets each folder into the queue once, which also ends loops between
        // folders.
        link_folder(links_, entry.cluster, folder.cluster, entry.name, entry.deleted);
        if (listed_.size() < MOST_FOLDERS && listed_.insert(entry.cluster).second)
          queue_.push_back(Queued{entry.cluster, entry.contiguous, entry.size});
      }
    }
  }

  // A cluster of the heap that starts with an entry set is a folder's, or part of one: the
  // folders no listing reached are found so.
  void scan_heap() {
    std::vector<unsigned char> head;
    const std::uint64_t count = std::min<std::uint64_t>(v_.clusters, MOST_SCANNED_CLUSTERS);
    for (std::uint32_t c = 2; c - 2 < count; ++c) {
      if (v_.offset_of(c) + v_.cluster_size > v_.end) break;
      if (covered_.count(c) != 0) continue;
      // The head is at most 38 * 32 = 1216 bytes, or the whole cluster where that is smaller.
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(HEAD_ENTRIES * ENTRY, v_.cluster_size));
      if (!read_bytes(v_.fd, v_.input_size, v_.offset_of(c), want, head)) break;
      // A set may run on from the cluster before: one starts within the first 19 entries.
      bool holds_a_set = false;
      for (std::size_t at = 0; at < 19 * ENTRY && at + ENTRY <= head.size() && !holds_a_set;
           at += ENTRY) {
        Entry entry;
        holds_a_set = (head[at] | IN_USE) == FILE_ENTRY &&
                      parse_set(head.data() + at, head.size() - at, entry) != 0;
      }
      if (!holds_a_set) continue;
      if (listed_.size() < MOST_FOLDERS && listed_.insert(c).second)
        queue_.push_back(Queued{c, true, v_.cluster_size});
    }
  }

  std::vector<unsigned char> folder_bytes(const Queued& folder) {
    std::vector<unsigned char> bytes;
    std::vector<unsigned char> chunk;
    // With clusters of 32 KiB the limit is 8388608 / 32768 + 1 = 257 clusters; a known size lowers
    // it to the clusters that size needs.
    std::uint64_t most = MOST_FOLDER_BYTES / v_.cluster_size + 1;
    if (folder.size != 0)
      most = std::min(most, (folder.size + v_.cluster_size - 1) / v_.cluster_size);
    std::set<std::uint32_t> seen;
    std::uint32_t cluster = folder.cluster;
    for (std::uint64_t i = 0; i < most && v_.valid(cluster) && seen.insert(cluster).second; ++i) {
      // A cluster that cannot be read ends the folder, but the bytes before it are still listed.
      if (v_.offset_of(cluster) + v_.cluster_size > v_.end ||
          !read_bytes(v_.fd, v_.input_size, v_.offset_of(cluster),
                      static_cast<std::size_t>(v_.cluster_size), chunk))
        break;
      bytes.insert(bytes.end(), chunk.begin(), chunk.end());
      covered_.insert(cluster);
      cluster = folder.contiguous ? cluster + 1 : v_.next(cluster);
    }
    return bytes;
  }

  std::vector<Entry> list(const Queued& folder) {
    std::vector<Entry> entries;
    const std::vector<unsigned char> bytes = folder_bytes(folder);
    // `read_` counts over all folders, so the limit holds for the volume as a whole. A parsed set
    // counts once, however many entries it spans.
    for (std::size_t at = 0; at + ENTRY <= bytes.size() && read_ < MOST_ENTRIES;) {
      ++read_;
      const unsigned char* e = bytes.data() + at;
      // A type of zero marks the end of the folder's used entries.
      if (e[0] == 0) break;
      Entry entry;
      const std::size_t spans = parse_set(e, bytes.size() - at, entry);
      // Stepping one entry on, not a whole set, lets a good set after a damaged one or after
      // another kind of entry be found.
      if (spans == 0) {
        at += ENTRY;
        continue;
      }
      entries.push_back(std::move(entry));
      at += spans * ENTRY;
    }
    return entries;
  }

  std::string path_of(std::uint32_t folder) const {
    return folder_path(links_, folder, root_, MOST_DEPTH);
  }

  FileRecord record_of(const std::string& where, const Entry& entry) const {
    FileRecord record = record_of_entry(where, entry, "exFAT");
    if (entry.size == 0 || !v_.valid(entry.cluster)) return record;
    const std::uint64_t need = (entry.size + v_.cluster_size - 1) / v_.cluster_size;
    // A size that needs more clusters than the volume has cannot be placed, so the record keeps
    // its name and times but gives no pieces.
    if (need > v_.clusters) return record;
    const std::uint64_t start = v_.offset_of(entry.cluster);
    if (!entry.contiguous && v_.chain(entry.cluster, entry.size, record.pieces)) {
      record.pieces_complete = true;
      return record;
    }
    // Without a full chain, a single run from the first cluster is the best guess. It counts as
    // complete only where the entry says the clusters are contiguous; otherwise the pieces stay
    // marked as incomplete.
    if (start + entry.size <= v_.end) {
      record.pieces.push_back(ByteRun{start, entry.size});
      record.pieces_complete = entry.contiguous;
    }
    return record;
  }

  Volume v_;
  // Lies above every valid cluster number, so with no usable root no folder is mistaken for it.
  std::uint32_t root_ = 0xFFFFFFFF;
  std::vector<Queued> queue_;
  std::set<std::uint32_t> listed_;
  std::set<std::uint32_t> covered_;  // the clusters of the folders listed
  std::map<std::uint32_t, std::vector<Entry>> folders_;
  std::map<std::uint32_t, FolderLink> links_;
  std::size_t read_ = 0;
};

}  // namespace

std::vector<FileRecord> read_exfat(platform::FileHandle fd, std::uint64_t input_size,
                                   std::uint64_t volume_offset, std::uint64_t volume_size) {
  Volume volume;
  if (!read_boot(fd, input_size, volume_offset, volume_size, volume)) return {};
  return Reader(std::move(volume)).read();
}

}  // namespace records
