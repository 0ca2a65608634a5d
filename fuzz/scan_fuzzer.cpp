// The fuzz target: each input is scanned as a file of its own, and what the scan printed and
// wrote is checked against the invariants of fuzz/scan_invariants.h. A broken invariant aborts,
// so that libFuzzer keeps the input that broke it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "fuzz/scan_invariants.h"

namespace {

// The scan is linear in its input; this bounds the time one input can take.
constexpr std::size_t MAX_INPUT_SIZE = 1 << 20;

// Buffer sizes that cross every boundary, and the program's own.
constexpr std::size_t CAPACITIES[] = {1, 2, 3, 7, 64, 4096, 65536, InputStream::DEFAULT_CAPACITY};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > MAX_INPUT_SIZE) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The size picks the buffer and the read path, so that every byte of the input is the file's
  // own and the seeds start with their FF D8.
  const std::size_t choice = size % (2 * std::size(CAPACITIES));
  const ScanOptions options{CAPACITIES[choice / 2],
                            choice % 2 == 0 ? ReadPath::BYTES : ReadPath::FAST};
  const std::string broken = fuzz::check_scan(input, options);
  if (!broken.empty()) {
    std::fprintf(stderr, "invariant broken: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
