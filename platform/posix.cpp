// POSIX implementation of the operating-system calls both programs make.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/platform.h"

namespace platform {

namespace {

int descriptor(FileHandle file) { return static_cast<int>(file); }

// A descriptor from 3 up for `fd`: with a standard descriptor missing, a file opened as 0 to 2
// would take its place, and the report lines meant for standard output would land in it.
int above_standard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

constexpr int TERMINATION_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The output being written, for the signal handler: its folder and its name there. The name
// lives in memory that stays put while the output is written.
volatile sig_atomic_t output_guarded = 0;
int guarded_folder = -1;
const char* guarded_leaf = nullptr;

extern "C" void remove_output_and_end(int signal_number) {
  if (output_guarded != 0) ::unlinkat(guarded_folder, guarded_leaf, 0);
  // The signal, raised again under its default action, ends the process once this returns.
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

sigset_t termination_signals() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int signal_number : TERMINATION_SIGNALS) ::sigaddset(&set, signal_number);
  return set;
}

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

void remove_output_on_termination() {
  struct sigaction action {};
  action.sa_handler = remove_output_and_end;
  action.sa_mask = termination_signals();
  for (int signal_number : TERMINATION_SIGNALS) {
    struct sigaction before {};
    if (::sigaction(signal_number, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    ::sigaction(signal_number, &action, nullptr);
  }
}

FileHandle open_for_reading(const char* path) {
  int fd;
  do {
    // Without O_NONBLOCK, opening a FIFO waits until something opens it for writing.
    fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  fd = above_standard(fd);
  if (fd < 0) return NO_FILE;
  // Reads wait for data as usual; a FIFO with no writer reads as its end.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Folder open_folder_of(const char* path, std::size_t* name_start) {
  const char* slash = std::strrchr(path, '/');
  char folder[PATH_MAX];
  if (slash == nullptr) {
    *name_start = 0;
    std::strcpy(folder, ".");
  } else {
    *name_start = static_cast<std::size_t>(slash - path) + 1;
    // The root keeps its one slash; any other folder is named without the last one.
    const std::size_t length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    if (length >= sizeof folder) return NO_FOLDER;
    std::memcpy(folder, path, length);
    folder[length] = '\0';
  }
#ifdef O_PATH
  // Only a handle on the folder: creating files there needs no right to list it.
  constexpr int FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
  constexpr int FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
  int fd;
  do {
    fd = ::open(folder, FLAGS);
  } while (fd < 0 && errno == EINTR);
  fd = above_standard(fd);
  return fd < 0 ? NO_FOLDER : fd;
}

void close_folder(Folder folder) {
  if (folder != NO_FOLDER) ::close(static_cast<int>(folder));
}

std::ptrdiff_t read_some(FileHandle file, unsigned char* buffer, std::size_t size) {
  if (size > SSIZE_MAX) size = SSIZE_MAX;
  for (;;) {
    ssize_t n = ::read(descriptor(file), buffer, size);
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

std::ptrdiff_t read_at(FileHandle file, unsigned char* buffer, std::size_t size,
                       std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return -1;
  if (size > SSIZE_MAX) size = SSIZE_MAX;
  for (;;) {
    const ssize_t n = ::pread(descriptor(file), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return n;
    if (errno == ESPIPE) return NOT_SEEKABLE;
    if (errno != EINTR) return -1;
  }
}

void advise_sequential(FileHandle file) {
  ::posix_fadvise(descriptor(file), 0, 0, POSIX_FADV_SEQUENTIAL);
}

bool may_have_holes(FileHandle file) {
  struct stat info;
  if (::fstat(descriptor(file), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return static_cast<std::uint64_t>(info.st_blocks) * 512 <
         static_cast<std::uint64_t>(info.st_size);
}

std::uint64_t data_from(FileHandle file, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return offset;
  const int fd = descriptor(file);
  const auto at = static_cast<off_t>(offset);
  // The size is taken before the look for data: bytes appended after the look lie past it, and
  // are never passed over as part of a hole.
  struct stat info;
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  const off_t data = ::lseek(fd, at, SEEK_DATA);
  if (data < 0) {
    // No data from here to the end the look saw: a hole runs at least to the earlier size.
    if (errno == ENXIO && regular && info.st_size > at)
      return static_cast<std::uint64_t>(info.st_size);
    return offset;
  }
  // Data here already, or an answer that does not move forward (a file system that keeps no
  // holes may say anything): read on from here.
  return data <= at ? offset : static_cast<std::uint64_t>(data);
}

std::uint64_t hole_from(FileHandle file, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return UINT64_MAX;
  const auto at = static_cast<off_t>(offset);
  const off_t hole = ::lseek(descriptor(file), at, SEEK_HOLE);
  return hole < at ? UINT64_MAX : static_cast<std::uint64_t>(hole);
}

std::uint64_t file_size(FileHandle file) {
  // The end's offset: the size of a regular file, and of a block device too.
  const off_t end = ::lseek(descriptor(file), 0, SEEK_END);
  return end < 0 ? UINT64_MAX : static_cast<std::uint64_t>(end);
}

bool seek_to(FileHandle file, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
  const auto target = static_cast<off_t>(offset);
  return ::lseek(descriptor(file), target, SEEK_SET) == target;
}

CreateResult create_exclusive(Folder folder, const char*, const char* leaf, FileHandle* file) {
  // Between the creation and the guard, a signal would leave the new file behind: it waits.
  const sigset_t blocked = termination_signals();
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &blocked, &before);
  int fd;
  do {
    // O_EXCL refuses any entry under the name, a symbolic link too, dangling or not.
    fd = ::openat(static_cast<int>(folder), leaf,
                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  const int error = errno;
  fd = above_standard(fd);
  if (fd >= 0) {
    guarded_folder = static_cast<int>(folder);
    guarded_leaf = leaf;
    output_guarded = 1;
  }
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  if (fd >= 0) {
    *file = fd;
    return CreateResult::CREATED;
  }
  return error == EEXIST ? CreateResult::NAME_TAKEN : CreateResult::FAILED;
}

bool write_all(FileHandle file, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ssize_t n = ::write(descriptor(file), bytes, size > SSIZE_MAX ? SSIZE_MAX : size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool skip_ahead(FileHandle file, std::uint64_t count) {
  if (count > static_cast<std::uint64_t>(INT64_MAX)) return false;
  return ::lseek(descriptor(file), static_cast<off_t>(count), SEEK_CUR) >= 0;
}

bool set_size(FileHandle file, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(INT64_MAX)) return false;
  return ::ftruncate(descriptor(file), static_cast<off_t>(size)) == 0;
}

bool close_output(FileHandle file) {
  // Every byte is written: a signal from here on leaves the file, which is complete.
  output_guarded = 0;
  return close_file(file);
}

bool close_file(FileHandle file) {
  // After close fails with EINTR the descriptor is gone on Linux: never close it twice.
  return ::close(descriptor(file)) == 0;
}

void remove_file(Folder folder, const char*, const char* leaf) {
  ::unlinkat(static_cast<int>(folder), leaf, 0);
  output_guarded = 0;
}

}  // namespace platform
