// The floor for the benchmark: one bare pass over a file that reads it in 1 MiB blocks and
// finds every 0xFF with memchr, as little as any scan for JPEG markers must do. Prints how many
// it found, so that the search cannot be left out.
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr std::size_t BLOCK = 1 << 20;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  std::FILE* file = std::fopen(argv[1], "rb");
  if (file == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::setvbuf(file, nullptr, _IONBF, 0);
  const std::unique_ptr<unsigned char[]> block(new unsigned char[BLOCK]);
  unsigned long long found = 0;
  for (std::size_t got; (got = std::fread(block.get(), 1, BLOCK, file)) > 0;) {
    const unsigned char* at = block.get();
    const unsigned char* end = at + got;
    while (const void* hit = std::memchr(at, 0xFF, static_cast<std::size_t>(end - at))) {
      ++found;
      at = static_cast<const unsigned char*>(hit) + 1;
    }
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    std::perror(argv[1]);
    return 1;
  }
  std::printf("%llu\n", found);
  return 0;
}
