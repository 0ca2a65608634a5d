// POSIX implementation of the operating-system calls.
#include "carving/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace platform {

namespace {

int descriptor(FileHandle file) { return static_cast<int>(file); }

}  // namespace

void fill_standard_descriptors() {
  // A new descriptor is always the lowest one free: while that is 0, 1 or 2, one was missing.
  int fd;
  do {
    fd = ::open("/dev/null", O_RDWR | O_NOCTTY);
  } while (fd >= 0 && fd <= STDERR_FILENO);
  if (fd >= 0) ::close(fd);
}

void ignore_write_signals() {
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
}

FileHandle open_for_reading(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? NO_FILE : fd;
}

std::ptrdiff_t read_some(FileHandle file, unsigned char* buffer, std::size_t size) {
  if (size > SSIZE_MAX) size = SSIZE_MAX;
  for (;;) {
    ssize_t n = ::read(descriptor(file), buffer, size);
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

void advise_sequential(FileHandle file) {
  ::posix_fadvise(descriptor(file), 0, 0, POSIX_FADV_SEQUENTIAL);
}

std::uint64_t data_from(FileHandle file, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return offset;
  const int fd = descriptor(file);
  const auto at = static_cast<off_t>(offset);
  const off_t data = ::lseek(fd, at, SEEK_DATA);
  if (data < 0) {
    // No data from here on: a hole runs to the end of a regular file.
    struct stat info;
    if (errno == ENXIO && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > at) {
      return static_cast<std::uint64_t>(info.st_size);
    }
    return offset;
  }
  // Data here already, or an answer that does not move forward (a file system that keeps no
  // holes may say anything): read on from here.
  if (data <= at) {
    ::lseek(fd, at, SEEK_SET);
    return offset;
  }
  if (::lseek(fd, at, SEEK_SET) != at) return offset;
  return static_cast<std::uint64_t>(data);
}

bool seek_to(FileHandle file, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
  const auto target = static_cast<off_t>(offset);
  return ::lseek(descriptor(file), target, SEEK_SET) == target;
}

bool name_exists(const char* path) {
  struct stat info;
  return ::lstat(path, &info) == 0;
}

CreateResult create_exclusive(const char* path, FileHandle* file) {
  int fd;
  do {
    // O_EXCL also refuses a symbolic link in the last component, dangling or not.
    fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    *file = fd;
    return CreateResult::CREATED;
  }
  return errno == EEXIST ? CreateResult::NAME_TAKEN : CreateResult::FAILED;
}

bool write_all(FileHandle file, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(descriptor(file), data, size > SSIZE_MAX ? SSIZE_MAX : size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool close_file(FileHandle file) {
  // After close fails with EINTR the descriptor is gone on Linux: never close it twice.
  return ::close(descriptor(file)) == 0;
}

void remove_file(const char* path) { ::unlink(path); }

}  // namespace platform
