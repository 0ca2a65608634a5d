/*
 * Wraps POSIX and Linux calls on folder descriptors, files and signals so that callers see only
 * plain results and errors. Failures leave their cause in errno, which last_error() turns into
 * text, so it has to be asked before another call changes it. Files and folders are opened through
 * one helper that retries when a signal cuts in. The signal handler and the functions that query
 * it share one atomic, which holds 0 until the first signal and its number afterwards.
 */
#include "recover/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace sys {

namespace {

// Read by every thread: an atomic that is lock-free, which a signal handler may set.
std::atomic<int> interrupt_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// A signal is blocked while its own handler runs, so on the second one the raise stays pending and
// ends the process as the handler returns.
extern "C" void note_interrupt(int signal_number) {
  if (interrupt_signal != 0) {
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
    return;
  }
  interrupt_signal = signal_number;
}

// O_CLOEXEC keeps descriptors out of programs the process starts; O_NOCTTY stops a terminal given
// as a path from becoming the controlling one.
int retrying_open(int folder, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(folder, name, flags | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

static_assert(AT_CWD == AT_FDCWD);

std::string last_error() { return std::strerror(errno); }

Made make_folder(int folder, const std::string& name) {
  if (::mkdirat(folder, name.c_str(), 0777) == 0) return Made::CREATED;
  if (errno != EEXIST) return Made::FAILED;
  struct stat info;
  // Not following links means that a symbolic link under this name counts as no folder, even when
  // it points to one.
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return Made::FAILED;
  if (!S_ISDIR(info.st_mode)) {
    // The fstatat succeeded, so the reason for last_error() has to be set by hand.
    errno = ENOTDIR;
    return Made::FAILED;
  }
  return Made::EXISTED;
}

int open_folder(int folder, const std::string& name) {
  return retrying_open(folder, name.c_str(), O_RDONLY | O_DIRECTORY);
}

bool list_folder(int folder, std::vector<std::string>& names) {
  // Opening "." anew gives the listing its own position, and closedir() its own descriptor to
  // close; the caller's stays open.
  const int fd = retrying_open(folder, ".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  // readdir() returns null both at the end and on an error; only errno tells them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const bool listed = errno == 0;
  ::closedir(dir);
  return listed;
}

Moved move_without_replacing(int from_folder, const std::string& from, int to_folder,
                             const std::string& to) {
  if (::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0)
    return Moved::MOVED;
  if (errno == EEXIST) return Moved::NAME_TAKEN;
  // EINVAL comes from a file system without the flag, ENOSYS from a kernel without the call; other
  // errors are final.
  if (errno != EINVAL && errno != ENOSYS) return Moved::FAILED;
  // A file system that cannot refuse to replace in a rename: a new link refuses it as well.
  if (::linkat(from_folder, from.c_str(), to_folder, to.c_str(), 0) != 0)
    return errno == EEXIST ? Moved::NAME_TAKEN : Moved::FAILED;
  ::unlinkat(from_folder, from.c_str(), 0);
  return Moved::MOVED;
}

bool remove_file(int folder, const std::string& name) {
  return ::unlinkat(folder, name.c_str(), 0) == 0;
}

bool replace_file(int folder, const std::string& from, const std::string& to) {
  return ::renameat(folder, from.c_str(), folder, to.c_str()) == 0;
}

int open_for_reading(int folder, const std::string& name) {
  return retrying_open(folder, name.c_str(), O_RDONLY);
}

int open_for_writing(int folder, const std::string& name, std::uint64_t size) {
  // No O_TRUNC: the first `size` bytes must survive. A 500-byte file opened with size 300 keeps
  // bytes 0 to 299, and the next write lands at 300.
  const int fd = retrying_open(folder, name.c_str(), O_RDWR | O_CREAT, 0666);
  if (fd < 0) return NO_FD;
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      ::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return NO_FD;
  }
  return fd;
}

std::ptrdiff_t read_at(int fd, unsigned char* buffer, std::size_t size, std::uint64_t offset) {
  for (;;) {
    const ssize_t n =
        ::pread(fd, buffer, size > SSIZE_MAX ? SSIZE_MAX : size, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool same_file(int fd, const std::string& path) {
  struct stat opened;
  struct stat named;
  // An inode number is unique only within its device, so both must match.
  return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

std::ptrdiff_t read_some(int fd, unsigned char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size > SSIZE_MAX ? SSIZE_MAX : size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size > SSIZE_MAX ? SSIZE_MAX : size);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, since retrying it could loop forever.
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool sync_file(int fd) { return ::fdatasync(fd) == 0; }

bool close_file(int fd) { return ::close(fd) == 0; }

InputFacts input_facts(const std::string& path) {
  InputFacts facts;
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return facts;
  facts.exists = true;
  if (S_ISREG(info.st_mode)) {
    facts.seekable = true;
    facts.size = static_cast<std::uint64_t>(info.st_size);
    // For example, 2 s and 5 ns give 2000000005.
    facts.modified =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  } else if (S_ISBLK(info.st_mode)) {
    // stat() gives no size for a block device, so seeking to its end finds it. One that cannot be
    // opened still exists, but is not seekable.
    const int fd = retrying_open(AT_FDCWD, path.c_str(), O_RDONLY);
    if (fd >= 0) {
      const off_t end = ::lseek(fd, 0, SEEK_END);
      ::close(fd);
      facts.seekable = end >= 0;
      facts.size = end >= 0 ? static_cast<std::uint64_t>(end) : 0;
    }
  }
  return facts;
}

// The lock belongs to the open folder, so closing its last descriptor releases it.
bool lock_folder(int folder) { return ::flock(folder, LOCK_EX | LOCK_NB) == 0; }

void catch_interrupts() {
  struct sigaction action {};
  action.sa_handler = note_interrupt;
  ::sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction before {};
    // A signal ignored by whoever started the process stays ignored.
    if (::sigaction(signal_number, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    ::sigaction(signal_number, &action, nullptr);
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

bool interrupted() { return interrupt_signal != 0; }

void end_by_interrupt() {
  const int signal_number = interrupt_signal.load();
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
  // Reached only if the raise did not end the process; SIGINT, 2, then gives status 130.
  std::_Exit(128 + signal_number);
}

}  // namespace sys
