// The fuzz target of the NTFS record reader: each input is a volume in memory, read whole and
// cut short (records_check.h). Whatever the bytes, every piece must lie inside the volume and
// add up to no more than its file; anything else aborts, so that libFuzzer keeps the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/records_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string broken = fuzz::check_records(fuzz::RecordsKind::NTFS, data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "broken: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
