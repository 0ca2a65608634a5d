// The parallel read floor for the benchmark's cold runs: READERS threads read one part each of a
// file in 1 MiB blocks, so that the device always has several reads to serve. Together with cat
// and dd it tells how fast the device gives the file at all. With --find, each also finds every
// 0xFF in what it read, as floor.cpp does: the least a scan over byte ranges in parallel does,
// the floor of kavrel-recover's threads hot.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t BLOCK = 1 << 20;
constexpr std::size_t PAGE = 4096;

bool read_part(int fd, off_t from, off_t to, bool find, unsigned long long& found) {
  auto* block = static_cast<unsigned char*>(::operator new (BLOCK, std::align_val_t{PAGE}));
  bool read_all = true;
  for (off_t at = from; at < to;) {
    const ssize_t got = ::pread(fd, block, BLOCK, at);
    if (got <= 0) {
      read_all = got == 0;
      break;
    }
    at += got;
    if (!find) continue;
    const unsigned char* next = block;
    const unsigned char* end = block + got;
    while (const void* hit = std::memchr(next, 0xFF, static_cast<std::size_t>(end - next))) {
      ++found;
      next = static_cast<const unsigned char*>(hit) + 1;
    }
  }
  ::operator delete (block, std::align_val_t{PAGE});
  return read_all;
}

}  // namespace

int main(int argc, char** argv) {
  const bool find = argc == 4 && std::strcmp(argv[3], "--find") == 0;
  if (argc != 3 && !find) {
    std::fprintf(stderr, "usage: %s READERS FILE [--find]\n", argv[0]);
    return 2;
  }
  const long readers = std::strtol(argv[1], nullptr, 10);
  const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (readers < 1 || fd < 0 || ::fstat(fd, &info) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  // Parts of whole blocks, the last taking what is left over.
  const off_t part = (info.st_size / readers + static_cast<off_t>(BLOCK) - 1) /
                     static_cast<off_t>(BLOCK) * static_cast<off_t>(BLOCK);
  std::vector<std::thread> threads;
  std::vector<char> ok(static_cast<std::size_t>(readers), 0);
  std::vector<unsigned long long> found(static_cast<std::size_t>(readers), 0);
  for (long i = 0; i < readers; ++i) {
    threads.emplace_back([&, i] {
      const off_t from = part * i;
      const off_t to = i + 1 == readers ? info.st_size : std::min(info.st_size, part * (i + 1));
      const auto reader = static_cast<std::size_t>(i);
      ok[reader] = read_part(fd, from, to, find, found[reader]);
    });
  }
  for (std::thread& thread : threads) thread.join();
  ::close(fd);
  for (char read_all : ok) {
    if (!read_all) {
      std::perror(argv[2]);
      return 1;
    }
  }
  if (find) {
    unsigned long long all = 0;
    for (unsigned long long count : found) all += count;
    std::printf("%llu\n", all);
  }
  return 0;
}
