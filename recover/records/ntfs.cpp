#include "recover/records/ntfs.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <unordered_map>

#include "recover/records/volume_reader.h"

namespace records {

namespace {

// Budgets: the records of the table read, the bytes scanned for stray records and the stray
// records kept, the runs of one attribute, and the folders climbed for one path.
constexpr std::uint64_t MOST_RECORDS = std::uint64_t{1} << 21;
constexpr std::uint64_t MOST_STRAY_BYTES = std::uint64_t{4} << 30;
constexpr std::uint64_t MOST_STRAYS = std::uint64_t{1} << 20;
constexpr std::size_t MOST_RUNS = 65536;
// And for one table, all its files together: the runs and the bytes of names kept.
constexpr std::uint64_t MOST_ALL_RUNS = std::uint64_t{1} << 23;
constexpr std::uint64_t MOST_NAME_BYTES = std::uint64_t{1} << 26;
constexpr unsigned MOST_DEPTH = 256;
constexpr std::size_t MOST_FRAGMENTS = 4096;  // $DATA attributes of one file

constexpr std::size_t CHUNK = std::size_t{1} << 20;  // bytes read at once
constexpr std::uint64_t STRIDE = 1024;               // where stray records may start
constexpr std::uint64_t FIXUP_SECTOR = 512;          // what the update sequence protects

constexpr std::uint64_t ROOT = 5;         // the root folder's record
constexpr std::uint64_t EXTEND = 11;      // $Extend, which holds the file system's own files
constexpr std::uint64_t FIRST_FILE = 16;  // records before this are the file system's own
constexpr std::uint64_t REFERENCE = 0xFFFFFFFFFFFFull;  // a reference's record number

constexpr std::uint32_t STANDARD_INFORMATION = 0x10;
constexpr std::uint32_t FILE_NAME = 0x30;
constexpr std::uint32_t DATA = 0x80;
constexpr std::uint32_t END = 0xFFFFFFFF;

constexpr unsigned IN_USE = 0x1;
constexpr unsigned DIRECTORY = 0x2;
constexpr unsigned COMPRESSED = 0x0001;
constexpr unsigned ENCRYPTED = 0x4000;

struct Boot {
  std::uint64_t cluster = 0;      // bytes
  std::uint64_t clusters = 0;     // in the volume
  std::uint64_t mft = 0;          // the table's first cluster
  std::uint32_t record_size = 0;  // bytes
};

// A run of clusters of a stream, or a sparse run of none.
struct Run {
  std::uint64_t lcn = 0;
  std::uint64_t length = 0;  // clusters
  bool sparse = false;
};

// The runs one $DATA attribute gives, from its first cluster of the stream.
struct Fragment {
  std::uint64_t first_vcn = 0;
  std::vector<Run> runs;
  bool whole = true;  // its run list decoded to its end
};

// What the records of one file (its base record and any extension records) say.
struct Entry {
  bool seen = false;  // its base record was read
  bool in_use = false;
  bool directory = false;
  std::uint16_t sequence = 0;
  std::string name;
  int name_rank = -1;
  std::uint64_t parent = 0;
  std::uint16_t parent_sequence = 0;
  std::optional<Timestamp> modified, created;            // $STANDARD_INFORMATION
  std::optional<Timestamp> name_modified, name_created;  // $FILE_NAME, where there is no other
  bool has_data = false;
  bool has_first_fragment = false;  // of the stream's first cluster
  bool resident = false;
  bool encoded = false;  // compressed or encrypted: the clusters do not hold the bytes
  std::uint64_t size = 0;
  std::uint64_t initialized = 0;
  std::vector<Fragment> fragments;
};

// The files of one table, by record number, with what is left of its budgets.
struct Table {
  std::unordered_map<std::uint64_t, Entry> entries;
  std::uint64_t runs_left = MOST_ALL_RUNS;
  std::uint64_t name_bytes_left = MOST_NAME_BYTES;
};

bool read_boot(const VolumeReader& volume, Boot& boot) {
  unsigned char sector[512];
  if (!volume.read(0, sizeof sector, sector)) return false;
  if (std::memcmp(sector + 3, "NTFS    ", 8) != 0) return false;
  const unsigned bytes_per_sector = little16(sector + 11);
  const unsigned code = sector[13];
  if (code > 0x80 && 256 - code > 12) return false;
  const std::uint64_t per_cluster = code <= 0x80 ? code : std::uint64_t{1} << (256 - code);
  if (!is_power_of_two(bytes_per_sector) || bytes_per_sector < 256 || bytes_per_sector > 4096 ||
      !is_power_of_two(per_cluster))
    return false;
  boot.cluster = bytes_per_sector * per_cluster;
  const std::uint64_t sectors = little64(sector + 40);
  const std::uint64_t bytes =
      sectors > volume.size() / bytes_per_sector ? volume.size() : sectors * bytes_per_sector;
  boot.clusters = bytes / boot.cluster;
  boot.mft = little64(sector + 48);
  const auto record_code = static_cast<std::int8_t>(sector[64]);
  if (record_code > 0) {
    if (record_code > 8) return false;
    boot.record_size =
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(record_code) * boot.cluster);
  } else {
    if (record_code < -12 || record_code > -9) return false;
    boot.record_size = std::uint32_t{1} << -record_code;
  }
  return boot.record_size >= 512 && boot.record_size <= 4096 && is_power_of_two(boot.record_size);
}

// Checks a record's signature and update sequence and puts back the bytes it replaced at the
// end of each sector. False for a record torn or never written whole.
bool apply_fixups(unsigned char* record, std::size_t size) {
  if (std::memcmp(record, "FILE", 4) != 0) return false;
  const unsigned offset = little16(record + 4);
  const unsigned count = little16(record + 6);
  if (count != size / FIXUP_SECTOR + 1 || offset < 8 || offset % 2 != 0 ||
      offset + 2 * count > FIXUP_SECTOR - 2)
    return false;
  const unsigned char* array = record + offset;
  for (unsigned i = 1; i < count; ++i) {
    unsigned char* end = record + i * FIXUP_SECTOR - 2;
    if (end[0] != array[0] || end[1] != array[1]) return false;
    end[0] = array[2 * i];
    end[1] = array[2 * i + 1];
  }
  return true;
}

// An NTFS time, in 100 ns since 1601, as Unix seconds and nanoseconds; none for zero.
std::optional<Timestamp> file_time(std::uint64_t ticks) {
  if (ticks == 0) return std::nullopt;
  constexpr std::uint64_t PER_SECOND = 10000000;
  constexpr std::int64_t FROM_1601 = 11644473600;
  Timestamp time;
  time.seconds = static_cast<std::int64_t>(ticks / PER_SECOND) - FROM_1601;
  time.nanoseconds = static_cast<std::uint32_t>(ticks % PER_SECOND * 100);
  return time;
}

// UTF-16LE as UTF-8; a surrogate without its pair becomes U+FFFD.
std::string utf8_of(const unsigned char* p, std::size_t units) {
  std::vector<std::uint16_t> text(units);
  for (std::size_t i = 0; i < units; ++i) text[i] = static_cast<std::uint16_t>(little16(p + 2 * i));
  std::string out;
  append_utf16(out, text);
  return out;
}

// Decodes a run list of `size` bytes: false when it is cut short, a run is empty or points
// before the volume, or there are too many.
bool decode_runs(const unsigned char* p, std::size_t size, std::vector<Run>& runs) {
  std::int64_t lcn = 0;
  std::size_t at = 0;
  while (at < size) {
    const unsigned header = p[at];
    if (header == 0) return true;
    const unsigned length_bytes = header & 0x0F;
    const unsigned offset_bytes = header >> 4;
    if (length_bytes == 0 || length_bytes > 8 || offset_bytes > 8 ||
        at + 1 + length_bytes + offset_bytes > size || runs.size() >= MOST_RUNS)
      return false;
    Run run;
    for (unsigned b = 0; b < length_bytes; ++b)
      run.length |= std::uint64_t{p[at + 1 + b]} << (8 * b);
    if (run.length == 0) return false;
    if (offset_bytes == 0) {
      run.sparse = true;
    } else {
      std::uint64_t raw = 0;
      for (unsigned b = 0; b < offset_bytes; ++b)
        raw |= std::uint64_t{p[at + 1 + length_bytes + b]} << (8 * b);
      if (offset_bytes < 8 && (raw >> (8 * offset_bytes - 1) & 1) != 0)
        raw |= ~std::uint64_t{0} << (8 * offset_bytes);
      const auto delta = static_cast<std::int64_t>(raw);
      if ((delta > 0 && lcn > std::numeric_limits<std::int64_t>::max() - delta) || lcn + delta < 0)
        return false;
      lcn += delta;
      run.lcn = static_cast<std::uint64_t>(lcn);
    }
    runs.push_back(run);
    at += 1 + length_bytes + offset_bytes;
  }
  return false;
}

// Reads the attributes of one record, its fixups applied, into the entry of its file (its
// base record's, for an extension record).
void read_record(const unsigned char* record, std::size_t size, std::uint64_t number,
                 Table& table) {
  const unsigned flags = little16(record + 22);
  // An extension record names its base record; a base record names none (the table's own
  // extension records name record 0, with its sequence number).
  const std::uint64_t reference = little64(record + 32);
  const std::uint64_t base = reference & REFERENCE;
  const bool extension = reference != 0;
  if (extension && base == number) return;
  Entry& entry = table.entries[extension ? base : number];
  if (!extension) {
    if (entry.seen) return;
    entry.seen = true;
    entry.in_use = (flags & IN_USE) != 0;
    entry.directory = (flags & DIRECTORY) != 0;
    entry.sequence = static_cast<std::uint16_t>(little16(record + 16));
  }
  const std::size_t used = std::min<std::size_t>(little32(record + 24), size);
  std::size_t at = little16(record + 20);
  while (at + 16 <= used) {
    const unsigned char* attribute = record + at;
    const std::uint32_t type = little32(attribute);
    if (type == END) break;
    const std::uint32_t length = little32(attribute + 4);
    if (length < 16 || length % 8 != 0 || length > used - at) break;
    at += length;
    const bool resident = attribute[8] == 0;
    const unsigned name_length = attribute[9];
    const unsigned attribute_flags = little16(attribute + 12);
    const unsigned char* value = nullptr;
    std::size_t value_length = 0;
    if (resident) {
      if (length < 24) continue;
      value_length = little32(attribute + 16);
      const unsigned value_offset = little16(attribute + 20);
      if (value_offset > length || value_length > length - value_offset) continue;
      value = attribute + value_offset;
    }
    if (type == STANDARD_INFORMATION && resident && value_length >= 32) {
      entry.created = file_time(little64(value));
      entry.modified = file_time(little64(value + 8));
    } else if (type == FILE_NAME && resident && value_length >= 66) {
      const unsigned units = value[64];
      if (66 + 2 * units > value_length || units == 0) continue;
      // Win32 and Win32-and-DOS names first, then POSIX, then the short DOS one.
      static constexpr int RANK[4] = {2, 3, 1, 3};
      const int rank = value[65] < 4 ? RANK[value[65]] : 0;
      if (rank <= entry.name_rank || table.name_bytes_left < 3 * units) continue;
      entry.name_rank = rank;
      table.name_bytes_left += entry.name.size();
      entry.name = utf8_of(value + 66, units);
      table.name_bytes_left -= entry.name.size();
      const std::uint64_t parent = little64(value);
      entry.parent = parent & REFERENCE;
      entry.parent_sequence = static_cast<std::uint16_t>(parent >> 48);
      entry.name_created = file_time(little64(value + 8));
      entry.name_modified = file_time(little64(value + 16));
    } else if (type == DATA && name_length == 0) {
      if (resident) {
        if (entry.has_data) continue;
        entry.has_data = true;
        entry.resident = true;
        entry.size = entry.initialized = value_length;
        continue;
      }
      if (length < 64) continue;
      Fragment fragment;
      fragment.first_vcn = little64(attribute + 16);
      const unsigned runs_offset = little16(attribute + 32);
      if (fragment.first_vcn == 0) {
        if (entry.has_first_fragment) continue;
        entry.has_first_fragment = true;
        entry.has_data = true;
        entry.resident = false;
        entry.size = little64(attribute + 48);
        entry.initialized = little64(attribute + 56);
        entry.encoded = (attribute_flags & (COMPRESSED | ENCRYPTED)) != 0;
      }
      if (runs_offset >= length || entry.fragments.size() >= MOST_FRAGMENTS) continue;
      fragment.whole = decode_runs(attribute + runs_offset, length - runs_offset, fragment.runs);
      if (fragment.runs.size() > table.runs_left) continue;
      table.runs_left -= fragment.runs.size();
      entry.fragments.push_back(std::move(fragment));
    }
  }
}

// The stream's fragments ($DATA attributes), in the order of their first cluster in it.
std::vector<const Fragment*> in_stream_order(const Entry& entry) {
  std::vector<const Fragment*> fragments;
  for (const Fragment& fragment : entry.fragments) fragments.push_back(&fragment);
  std::sort(fragments.begin(), fragments.end(),
            [](const Fragment* a, const Fragment* b) { return a->first_vcn < b->first_vcn; });
  return fragments;
}

// The stream's bytes, as pieces of the input in its order: a prefix of them where a run is
// sparse, missing or outside the volume. Whether they are all of them.
bool pieces_of(const Entry& entry, const Boot& boot, const VolumeReader& volume,
               std::vector<ByteRun>& pieces) {
  if (entry.resident || entry.encoded || !entry.has_data) return false;
  const std::vector<const Fragment*> fragments = in_stream_order(entry);
  const std::uint64_t wanted = std::min(entry.size, entry.initialized);
  std::uint64_t left = wanted;
  std::uint64_t vcn = 0;
  bool whole = true;
  for (const Fragment* fragment : fragments) {
    if (left == 0) break;
    if (fragment->first_vcn != vcn) {
      whole = false;
      break;
    }
    for (const Run& run : fragment->runs) {
      if (left == 0) break;
      if (run.sparse || run.lcn >= boot.clusters || run.length > boot.clusters - run.lcn) {
        whole = false;
        break;
      }
      const std::uint64_t at = run.lcn * boot.cluster;
      const std::uint64_t length = std::min(run.length * boot.cluster, left);
      if (!volume.holds(at, length)) {
        whole = false;
        break;
      }
      const std::uint64_t offset = volume.input_offset(at);
      if (!pieces.empty() && pieces.back().offset + pieces.back().length == offset)
        pieces.back().length += length;
      else
        pieces.push_back({offset, length});
      left -= length;
      vcn += run.length;
    }
    if (!whole || !fragment->whole) {
      whole = whole && left == 0;
      break;
    }
  }
  return whole && left == 0 && entry.initialized >= entry.size;
}

// Whether the folder entry `parent` names is the one a child's reference meant: the same
// sequence, or the next one when the folder was deleted since (deleting a record counts it on).
bool same_folder(const Entry& folder, std::uint16_t sequence) {
  if (folder.sequence == sequence || sequence == 0) return true;
  return !folder.in_use && folder.sequence == static_cast<std::uint16_t>(sequence + 1);
}

// The file's path from the root, as far as its folders' records go: a file whose folder is
// gone gets the names from the first one known. False for a file of the file system's own.
bool path_of(std::uint64_t number, const Entry& entry, const Table& table, std::string& path) {
  if (number < FIRST_FILE) return false;
  std::vector<const std::string*> names{&entry.name};
  std::uint64_t parent = entry.parent;
  std::uint16_t sequence = entry.parent_sequence;
  std::vector<std::uint64_t> seen{number};
  for (unsigned depth = 0; parent != ROOT && depth < MOST_DEPTH; ++depth) {
    if (parent == EXTEND) return false;
    // A folder met again: the names loop, and the path stops before they do.
    if (std::find(seen.begin(), seen.end(), parent) != seen.end()) break;
    seen.push_back(parent);
    const auto found = table.entries.find(parent);
    if (found == table.entries.end() || !found->second.seen || !found->second.directory ||
        found->second.name.empty() || !same_folder(found->second, sequence))
      break;
    names.push_back(&found->second.name);
    parent = found->second.parent;
    sequence = found->second.parent_sequence;
  }
  path.clear();
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    if (!path.empty()) path += '/';
    path += **name;
  }
  return true;
}

// The files of one table, in the order of their record numbers.
void add_files(const Table& table, const Boot& boot, const VolumeReader& volume, bool strays,
               std::vector<FileRecord>& files) {
  std::vector<std::uint64_t> numbers;
  for (const auto& [number, entry] : table.entries)
    if (entry.seen && !entry.directory && entry.has_data && !entry.name.empty())
      numbers.push_back(number);
  std::sort(numbers.begin(), numbers.end());
  for (const std::uint64_t number : numbers) {
    const Entry& entry = table.entries.at(number);
    FileRecord file;
    if (!path_of(number, entry, table, file.path)) continue;
    file.size = entry.size;
    file.pieces_complete = pieces_of(entry, boot, volume, file.pieces);
    file.deleted = strays || !entry.in_use;
    file.modified = entry.modified ? entry.modified : entry.name_modified;
    file.created = entry.created ? entry.created : entry.name_created;
    file.source = "NTFS";
    files.push_back(std::move(file));
  }
}

// A byte range of the volume.
struct Extent {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// The runs of a stream from its first cluster, as far as they follow on from one another and
// lie inside the volume.
std::vector<Run> stream_runs(const Entry& entry, const Boot& boot) {
  const std::vector<const Fragment*> fragments = in_stream_order(entry);
  std::vector<Run> runs;
  std::uint64_t vcn = 0;
  for (const Fragment* fragment : fragments) {
    if (fragment->first_vcn != vcn) {
      if (fragment->first_vcn < vcn) continue;  // a second copy of runs already had
      break;
    }
    for (const Run& run : fragment->runs) {
      if (run.sparse || run.lcn >= boot.clusters || run.length > boot.clusters - run.lcn)
        return runs;
      runs.push_back(run);
      vcn += run.length;
    }
  }
  return runs;
}

// Reads `length` bytes of the stream whose runs are given, from its byte `at`.
bool read_stream(const VolumeReader& volume, const Boot& boot, const std::vector<Run>& runs,
                 std::uint64_t at, std::size_t length, unsigned char* buffer) {
  std::uint64_t start = 0;  // of the run, in the stream
  for (const Run& run : runs) {
    const std::uint64_t bytes = run.length * boot.cluster;
    if (length == 0) return true;
    if (at < start + bytes) {
      const std::uint64_t into = at - start;
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes - into, length));
      if (!volume.read(run.lcn * boot.cluster + into, take, buffer)) return false;
      buffer += take;
      length -= take;
      at += take;
    }
    start += bytes;
  }
  return length == 0;
}

// Reads the table's records through its runs, as many as its size gives, up to the budget.
// The table's own record, read again from the table, may have extension records whose runs
// say where the rest of the table lies: the reading goes on through them.
void read_table(const VolumeReader& volume, const Boot& boot, const Entry& own, Table& table,
                std::vector<Extent>& extents) {
  const std::uint64_t records = std::min(own.size / boot.record_size, MOST_RECORDS);
  std::vector<unsigned char> chunk;
  std::vector<Run> runs = stream_runs(own, boot);
  std::uint64_t number = 0;
  for (int round = 0; round < 8 && number < records; ++round) {
    if (round > 0) {
      const auto again = table.entries.find(0);
      if (again == table.entries.end()) break;
      std::vector<Run> longer = stream_runs(again->second, boot);
      if (longer.size() <= runs.size()) break;
      runs = std::move(longer);
    }
    std::uint64_t stream = 0;
    for (const Run& run : runs) stream += run.length * boot.cluster;
    const std::uint64_t before = number;
    const std::uint64_t per_chunk = CHUNK / boot.record_size;
    while (number < records && (number + 1) * boot.record_size <= stream) {
      const std::uint64_t count =
          std::min({per_chunk, records - number, stream / boot.record_size - number});
      const auto length = static_cast<std::size_t>(count * boot.record_size);
      chunk.resize(length);
      if (!read_stream(volume, boot, runs, number * boot.record_size, length, chunk.data())) break;
      for (std::uint64_t i = 0; i < count; ++i, ++number) {
        unsigned char* record = chunk.data() + i * boot.record_size;
        if (apply_fixups(record, boot.record_size))
          read_record(record, boot.record_size, number, table);
      }
    }
    if (number == before) break;
  }
  for (const Run& run : runs)
    extents.push_back({run.lcn * boot.cluster, (run.lcn + run.length) * boot.cluster});
}

// Whether `at` lies in one of the extents, sorted by their start.
bool inside(const std::vector<Extent>& extents, std::uint64_t at) {
  auto after =
      std::upper_bound(extents.begin(), extents.end(), at,
                       [](std::uint64_t value, const Extent& e) { return value < e.begin; });
  return after != extents.begin() && at < std::prev(after)->end;
}

// Scans the volume outside the table for records left by an earlier one, from where the table
// starts (where an earlier table most likely was) to the end, then from the start.
void read_strays(const VolumeReader& volume, const Boot& boot, const std::vector<Extent>& extents,
                 Table& strays) {
  const std::uint64_t size = volume.size() - volume.size() % STRIDE;
  std::uint64_t start = boot.mft < boot.clusters ? boot.mft * boot.cluster : 0;
  start -= start % STRIDE;
  std::uint64_t scanned = 0;
  std::uint64_t found = 0;
  std::vector<unsigned char> chunk;
  std::vector<unsigned char> record;
  for (int pass = 0; pass < 2; ++pass) {
    const std::uint64_t begin = pass == 0 ? start : 0;
    const std::uint64_t end = pass == 0 ? size : start;
    for (std::uint64_t at = begin; at < end; at += CHUNK) {
      if (scanned >= MOST_STRAY_BYTES || found >= MOST_STRAYS) return;
      const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, end - at));
      if (!volume.read(at, length, chunk)) return;
      scanned += length;
      for (std::size_t i = 0; i + 48 <= length; i += STRIDE) {
        if (std::memcmp(chunk.data() + i, "FILE", 4) != 0 || inside(extents, at + i)) continue;
        const std::uint32_t record_size = little32(chunk.data() + i + 28);
        if (record_size < 512 || record_size > 4096 || !is_power_of_two(record_size)) continue;
        if (i + record_size <= length) {
          record.assign(chunk.begin() + static_cast<std::ptrdiff_t>(i),
                        chunk.begin() + static_cast<std::ptrdiff_t>(i + record_size));
        } else if (!volume.read(at + i, record_size, record)) {
          continue;
        }
        // Records written since Windows XP give their own number; older ones do not, and
        // cannot be placed among their folders.
        if (!apply_fixups(record.data(), record.size()) || little16(record.data() + 4) < 0x30)
          continue;
        read_record(record.data(), record.size(), little32(record.data() + 44), strays);
        if (++found >= MOST_STRAYS) return;
      }
    }
  }
}

}  // namespace

std::vector<FileRecord> read_ntfs(platform::FileHandle fd, std::uint64_t input_size,
                                  std::uint64_t volume_offset, std::uint64_t volume_size) {
  std::vector<FileRecord> files;
  const VolumeReader volume(fd, input_size, volume_offset, volume_size);
  Boot boot;
  if (!read_boot(volume, boot)) return files;
  // The table's first record describes the table itself: its runs say where the rest lies.
  Table table;
  std::vector<Extent> extents;
  std::vector<unsigned char> first(boot.record_size);
  if (boot.mft < boot.clusters && volume.read(boot.mft * boot.cluster, first.size(), first) &&
      apply_fixups(first.data(), first.size())) {
    Table own;
    read_record(first.data(), first.size(), 0, own);
    const Entry& mft = own.entries[0];
    if (mft.has_data && !mft.resident) read_table(volume, boot, mft, table, extents);
  }
  add_files(table, boot, volume, false, files);
  std::sort(extents.begin(), extents.end(),
            [](const Extent& a, const Extent& b) { return a.begin < b.begin; });
  Table strays;
  read_strays(volume, boot, extents, strays);
  add_files(strays, boot, volume, true, files);
  return files;
}

}  // namespace records
