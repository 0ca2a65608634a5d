#include "recover/records/ntfs.h"

namespace records {

std::vector<FileRecord> read_ntfs(platform::FileHandle, std::uint64_t, std::uint64_t,
                                  std::uint64_t) {
  return {};
}

}  // namespace records
