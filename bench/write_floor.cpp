// The write floor for the benchmark: about what any tool spends to write out what kavrel wrote,
// COUNT new files holding BYTES bytes in all, written from memory in 1 MiB blocks. Together
// with the floor's one pass over the input it is what reading the input once and writing the
// carved bytes once costs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr std::size_t BLOCK = 1 << 20;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DIR COUNT BYTES\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const unsigned long long count = std::strtoull(argv[2], nullptr, 10);
  const unsigned long long bytes = std::strtoull(argv[3], nullptr, 10);
  const std::unique_ptr<unsigned char[]> block(new unsigned char[BLOCK]);
  std::fill(block.get(), block.get() + BLOCK, static_cast<unsigned char>(0xA5));
  for (unsigned long long i = 0; i < count; ++i) {
    // The bytes are shared out evenly; the last file takes what is left over.
    unsigned long long left = bytes / count + (i + 1 == count ? bytes % count : 0);
    const std::string path = dir + "/" + std::to_string(i);
    std::FILE* file = std::fopen(path.c_str(), "wbx");
    if (file == nullptr) {
      std::perror(path.c_str());
      return 1;
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    for (std::size_t size; left > 0; left -= size) {
      size = static_cast<std::size_t>(std::min<unsigned long long>(left, BLOCK));
      if (std::fwrite(block.get(), 1, size, file) != size) break;
    }
    if (std::fclose(file) != 0 || left > 0) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
