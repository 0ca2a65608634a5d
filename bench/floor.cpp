// The floor for the benchmark: one bare pass over a file that reads it in 1 MiB blocks into a
// page-aligned buffer, as kavrel's own, and finds every 0xFF with memchr, as little as any scan
// for JPEG markers must do. Prints how many it found, so that the search cannot be left out.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr std::size_t BLOCK = 1 << 20;
constexpr std::size_t PAGE = 4096;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto* block = static_cast<unsigned char*>(::operator new (BLOCK, std::align_val_t{PAGE}));
  unsigned long long found = 0;
  ssize_t got;
  while ((got = ::read(fd, block, BLOCK)) > 0) {
    const unsigned char* at = block;
    const unsigned char* end = at + got;
    while (const void* hit = std::memchr(at, 0xFF, static_cast<std::size_t>(end - at))) {
      ++found;
      at = static_cast<const unsigned char*>(hit) + 1;
    }
  }
  ::operator delete (block, std::align_val_t{PAGE});
  ::close(fd);
  if (got < 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::printf("%llu\n", found);
  return 0;
}
