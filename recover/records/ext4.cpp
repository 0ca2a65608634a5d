#include "recover/records/ext4.h"

namespace records {

std::vector<FileRecord> read_ext4(platform::FileHandle, std::uint64_t, std::uint64_t,
                                  std::uint64_t) {
  return {};
}

}  // namespace records
