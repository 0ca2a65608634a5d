// The write floor for the benchmark: about what any tool spends to write out what kavrel wrote,
// COUNT new files holding BYTES bytes in all, created exclusively and written from a page-aligned
// buffer in 1 MiB blocks. Together with the floor's one pass over the input it is what reading
// the input once and writing the carved bytes once costs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr std::size_t BLOCK = 1 << 20;
constexpr std::size_t PAGE = 4096;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DIR COUNT BYTES\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const unsigned long long count = std::strtoull(argv[2], nullptr, 10);
  const unsigned long long bytes = std::strtoull(argv[3], nullptr, 10);
  auto* block = static_cast<unsigned char*>(::operator new (BLOCK, std::align_val_t{PAGE}));
  std::memset(block, 0xA5, BLOCK);
  for (unsigned long long i = 0; i < count; ++i) {
    // The bytes are shared out evenly; the last file takes what is left over.
    unsigned long long left = bytes / count + (i + 1 == count ? bytes % count : 0);
    const std::string path = dir + "/" + std::to_string(i);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      std::perror(path.c_str());
      return 1;
    }
    for (std::size_t size; left > 0; left -= size) {
      size = static_cast<std::size_t>(std::min<unsigned long long>(left, BLOCK));
      if (::write(fd, block, size) != static_cast<ssize_t>(size)) break;
    }
    if (::close(fd) != 0 || left > 0) {
      std::perror(path.c_str());
      return 1;
    }
  }
  ::operator delete (block, std::align_val_t{PAGE});
  return 0;
}
