// Loaded into kavrel-recover by a test of kavrel-cluster: every read of the file named by
// KAVREL_FAIL_READS_OF that covers the byte at offset KAVREL_FAIL_READS_AT fails with EIO, as a
// bad sector of a disk does. Other files read as they are.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

struct BadByte {
  bool set = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t offset = 0;
};

const BadByte& bad_byte() {
  static const BadByte bad = [] {
    BadByte byte;
    const char* path = std::getenv("KAVREL_FAIL_READS_OF");
    const char* at = std::getenv("KAVREL_FAIL_READS_AT");
    struct stat info {};
    if (path != nullptr && at != nullptr && ::stat(path, &info) == 0) {
      byte.set = true;
      byte.device = info.st_dev;
      byte.inode = info.st_ino;
      byte.offset = static_cast<off_t>(std::strtoll(at, nullptr, 10));
    }
    return byte;
  }();
  return bad;
}

// Whether reading `size` bytes of `fd` from `offset` on reads the bad byte.
bool covers_bad_byte(int fd, off_t offset, std::size_t size) {
  const BadByte& bad = bad_byte();
  struct stat info {};
  return bad.set && size > 0 && offset <= bad.offset &&
         bad.offset - offset < static_cast<off_t>(size) && ::fstat(fd, &info) == 0 &&
         info.st_dev == bad.device && info.st_ino == bad.inode;
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) {
  using Pread = ssize_t (*)(int, void*, std::size_t, off_t);
  static const auto real = next<Pread>("pread");
  if (covers_bad_byte(fd, offset, size)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buffer, size, offset);
}

extern "C" ssize_t pread64(int fd, void* buffer, std::size_t size, off_t offset) {
  return pread(fd, buffer, size, offset);
}

extern "C" ssize_t copy_file_range(int in, off_t* in_offset, int out, off_t* out_offset,
                                   std::size_t size, unsigned flags) {
  using CopyFileRange = ssize_t (*)(int, off_t*, int, off_t*, std::size_t, unsigned);
  static const auto real = next<CopyFileRange>("copy_file_range");
  if (in_offset != nullptr && covers_bad_byte(in, *in_offset, size)) {
    errno = EIO;
    return -1;
  }
  return real(in, in_offset, out, out_offset, size, flags);
}
