// What FAT and exFAT volumes share: clusters numbered from 2 in a heap, a table that chains
// them, a file's pieces by its chain, the folders' entries and their links to their parents,
// which give a folder's path.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "recover/records/record.h"
#include "recover/row.h"

namespace records {

// The clusters of a volume, where they lie in the input, and its first table, decoded.
struct ClusterHeap {
  platform::FileHandle fd = platform::NO_FILE;
  std::uint64_t input_size = 0;
  std::uint64_t end = 0;             // where the volume ends in the input (cut to the input)
  std::uint64_t cluster_size = 0;    // bytes
  std::uint64_t heap = 0;            // where cluster 2 starts
  std::uint32_t clusters = 0;        // numbered from 2
  std::vector<std::uint32_t> table;  // empty when unread

  bool valid(std::uint32_t cluster) const { return cluster >= 2 && cluster - 2 < clusters; }
  std::uint64_t offset_of(std::uint32_t cluster) const {
    return heap + std::uint64_t{cluster - 2} * cluster_size;
  }
  std::uint32_t next(std::uint32_t cluster) const {
    return cluster < table.size() ? table[cluster] : 0;
  }

  // The pieces of a file of `size` bytes whose first cluster is `first`, by the table's chain,
  // joined where clusters follow on: false, and none, unless the chain gives as many clusters
  // as the size needs, each inside the volume and none twice.
  bool chain(std::uint32_t first, std::uint64_t size, std::vector<ByteRun>& runs) const {
    runs.clear();
    const std::uint64_t need = (size + cluster_size - 1) / cluster_size;
    if (size == 0 || need > clusters) return false;
    std::set<std::uint32_t> seen;
    std::uint32_t cluster = first;
    std::uint64_t left = size;
    std::uint64_t taken = 0;
    while (taken < need && valid(cluster) && offset_of(cluster) + cluster_size <= end &&
           seen.insert(cluster).second) {
      const std::uint64_t length = std::min(left, cluster_size);
      if (!runs.empty() && runs.back().offset + runs.back().length == offset_of(cluster)) {
        runs.back().length += length;
      } else {
        runs.push_back(ByteRun{offset_of(cluster), length});
      }
      left -= length;
      ++taken;
      cluster = next(cluster);
    }
    if (taken == need) return true;
    runs.clear();
    return false;
  }
};

// One entry of a folder, as both keep it.
struct FolderEntry {
  std::string name;  // one path component, made so by as_component()
  bool folder = false;
  bool deleted = false;
  std::uint32_t cluster = 0;  // the first
  std::uint64_t size = 0;
  std::optional<Timestamp> modified;
  std::optional<Timestamp> created;
};

// The record of the file `entry` in the folder whose path is `where`, but its pieces.
inline FileRecord record_of_entry(const std::string& where, const FolderEntry& entry,
                                  const char* source) {
  FileRecord record;
  record.path = where + entry.name;
  record.size = entry.size;
  record.deleted = entry.deleted;
  record.modified = entry.modified;
  record.created = entry.created;
  record.source = source;
  return record;
}

// A folder's parent and its name there, as an entry gives them.
struct FolderLink {
  std::uint32_t parent = 0;
  std::string name;
  bool deleted = false;
};

// Links the folder `cluster` to `parent` under `name`, from an entry: a live entry's name wins
// over a deleted one's, and the first found stays.
inline void link_folder(std::map<std::uint32_t, FolderLink>& links, std::uint32_t cluster,
                        std::uint32_t parent, const std::string& name, bool deleted) {
  FolderLink& link = links[cluster];
  if (link.name.empty() || (link.deleted && !deleted)) link = FolderLink{parent, name, deleted};
}

// The path of `folder` from the root (`root`, whose path is ""), each name followed by '/';
// a folder whose name or parent is lost is named by its first cluster, and the climb stops
// after `most_depth` folders or at a loop.
inline std::string folder_path(const std::map<std::uint32_t, FolderLink>& links,
                               std::uint32_t folder, std::uint32_t root, int most_depth) {
  std::vector<std::string> names;
  std::set<std::uint32_t> seen;
  while (folder != root && static_cast<int>(names.size()) < most_depth &&
         seen.insert(folder).second) {
    const auto link = links.find(folder);
    if (link == links.end() || link->second.name.empty()) {
      names.push_back("lost-folder-" + std::to_string(folder));
      break;
    }
    names.push_back(link->second.name);
    folder = link->second.parent;
  }
  std::string path;
  for (auto name = names.rbegin(); name != names.rend(); ++name) path += *name + "/";
  return path;
}

}  // namespace records
