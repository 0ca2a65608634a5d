// POSIX implementation of the calls kavrel-recover adds.
#include "platform/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace platform {

const char DEVICE_NEEDS_RIGHTS[] =
    "cannot open: %s: a device is read as root: run kavrel-recover with sudo, or as root";

namespace {

// Read by every thread: an atomic that is lock-free, which a signal handler may set.
std::atomic<int> interrupt_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void note_interrupt(int signal_number) {
  if (interrupt_signal != 0) {
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
    return;
  }
  interrupt_signal = signal_number;
}

int descriptor(std::intptr_t handle) { return static_cast<int>(handle); }

int retrying_open(Folder folder, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(descriptor(folder), name, flags | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Whether the open `fd` is a regular file, and with `alone` one no other name links to; if not,
// closes it and sets errno. Reads and writes then wait as usual.
bool plain_file(int fd, bool alone) {
  struct stat info;
  const bool stated = ::fstat(fd, &info) == 0;
  const int error = stated ? EINVAL : errno;
  if (!stated || !S_ISREG(info.st_mode) || (alone && info.st_nlink > 1)) {
    ::close(fd);
    errno = error;
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return true;
}

}  // namespace

static_assert(CURRENT_FOLDER == AT_FDCWD);

std::string last_error() { return std::strerror(errno); }

Made make_folder(Folder folder, const std::string& name) {
  if (::mkdirat(descriptor(folder), name.c_str(), 0777) == 0) return Made::CREATED;
  if (errno != EEXIST) return Made::FAILED;
  struct stat info;
  if (::fstatat(descriptor(folder), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return Made::FAILED;
  if (!S_ISDIR(info.st_mode)) {
    errno = ENOTDIR;
    return Made::FAILED;
  }
  return Made::EXISTED;
}

Made make_named_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return Made::CREATED;
  if (errno != EEXIST) return Made::FAILED;
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return Made::FAILED;
  if (!S_ISDIR(info.st_mode)) {
    errno = ENOTDIR;
    return Made::FAILED;
  }
  return Made::EXISTED;
}

Folder open_named_folder(const std::string& path) {
  return retrying_open(CURRENT_FOLDER, path.c_str(), O_RDONLY | O_DIRECTORY);
}

Folder open_folder(Folder folder, const std::string& name) {
  // A link in place of a folder is refused, not followed out of the output folder.
  return retrying_open(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

bool list_folder(Folder folder, std::vector<std::string>& names) {
  const int fd = retrying_open(folder, ".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const bool listed = errno == 0;
  ::closedir(dir);
  return listed;
}

Moved move_without_replacing(Folder from_folder, const std::string& from, Folder to_folder,
                             const std::string& to) {
  if (::renameat2(descriptor(from_folder), from.c_str(), descriptor(to_folder), to.c_str(),
                  RENAME_NOREPLACE) == 0)
    return Moved::MOVED;
  if (errno == EEXIST) return Moved::NAME_TAKEN;
  if (errno != EINVAL && errno != ENOSYS) return Moved::FAILED;
  // A file system that cannot refuse to replace in a rename: a new link refuses it as well.
  if (::linkat(descriptor(from_folder), from.c_str(), descriptor(to_folder), to.c_str(), 0) != 0)
    return errno == EEXIST ? Moved::NAME_TAKEN : Moved::FAILED;
  ::unlinkat(descriptor(from_folder), from.c_str(), 0);
  return Moved::MOVED;
}

bool remove_name(Folder folder, const std::string& name) {
  return ::unlinkat(descriptor(folder), name.c_str(), 0) == 0;
}

bool replace_file(Folder folder, const std::string& from, const std::string& to) {
  return ::renameat(descriptor(folder), from.c_str(), descriptor(folder), to.c_str()) == 0;
}

FileHandle open_in_folder(Folder folder, const std::string& name) {
  // Never through a link, and without waiting on a FIFO: only a plain file of its own is read.
  const int fd = retrying_open(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 || !plain_file(fd, false)) return NO_FILE;
  return fd;
}

FileHandle open_for_writing(Folder folder, const std::string& name, std::uint64_t size) {
  // The run's own files: never written through a link, nor into a file linked elsewhere too.
  const int fd =
      retrying_open(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0 || !plain_file(fd, true)) return NO_FILE;
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      ::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return NO_FILE;
  }
  return fd;
}

bool same_file(FileHandle file, const std::string& path) {
  struct stat opened;
  struct stat named;
  return ::fstat(descriptor(file), &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

bool sync_file(FileHandle file) { return ::fdatasync(descriptor(file)) == 0; }

bool set_modified(Folder folder, const std::string& name, std::int64_t seconds,
                  std::uint32_t nanoseconds) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(nanoseconds % 1000000000u);
  return ::utimensat(descriptor(folder), name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

void start_writing_out(FileHandle file) {
#ifdef __linux__
  // Only a hint: whatever fails here, sync_file() meets again and reports.
  (void)::sync_file_range(descriptor(file), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)file;
#endif
}

InputFacts input_facts(const std::string& path) {
  InputFacts facts;
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return facts;
  facts.exists = true;
  if (S_ISREG(info.st_mode)) {
    facts.seekable = true;
    facts.size = static_cast<std::uint64_t>(info.st_size);
    facts.modified =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  } else if (S_ISBLK(info.st_mode)) {
    facts.device = true;
    const int fd = retrying_open(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd >= 0) {
      const off_t end = ::lseek(fd, 0, SEEK_END);
      ::close(fd);
      facts.seekable = end >= 0;
      facts.size = end >= 0 ? static_cast<std::uint64_t>(end) : 0;
    } else {
      facts.refused = std::strerror(errno);
      facts.needs_root = errno == EACCES || errno == EPERM;
    }
  }
  return facts;
}

namespace {

// The device's folder in sysfs, its links resolved: a partition's lies inside its disk's.
std::string device_folder(dev_t device) {
  const std::string link =
      "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  char resolved[PATH_MAX];
  return ::realpath(link.c_str(), resolved) == nullptr ? std::string() : std::string(resolved);
}

// The file a loop device (or a partition of one) reads, from its sysfs folder; "" if none.
std::string loop_backing_file(std::string folder) {
  for (int depth = 0; depth < 2 && !folder.empty(); ++depth) {
    const int fd = retrying_open(AT_FDCWD, (folder + "/loop/backing_file").c_str(), O_RDONLY);
    if (fd >= 0) {
      char text[PATH_MAX + 1];
      const ssize_t got = ::read(fd, text, PATH_MAX);
      ::close(fd);
      if (got <= 0) return std::string();
      std::string name(text, static_cast<std::size_t>(got));
      while (!name.empty() && name.back() == '\n') name.pop_back();
      return name;
    }
    folder = folder.substr(0, folder.rfind('/'));
  }
  return std::string();
}

}  // namespace

bool lies_on_input(const std::string& path, const std::string& input) {
  struct stat folder;
  std::string at = path;
  // The nearest folder that exists on the way to `path`: where it would be made.
  while (::stat(at.c_str(), &folder) != 0) {
    const std::size_t slash = at.find_last_of('/');
    if (slash == std::string::npos) {
      at.assign(1, '.');
    } else if (slash == 0) {
      at.assign(1, '/');
    } else {
      at.erase(slash);
    }
    if (at == "." || at == "/") {
      if (::stat(at.c_str(), &folder) != 0) return false;
      break;
    }
  }
  struct stat source;
  if (::stat(input.c_str(), &source) != 0) return false;
  const std::string holder = device_folder(folder.st_dev);
  if (S_ISBLK(source.st_mode)) {
    if (source.st_rdev == folder.st_dev) return true;
    const std::string disk = device_folder(source.st_rdev);
    return !disk.empty() && holder.size() > disk.size() && holder[disk.size()] == '/' &&
           holder.compare(0, disk.size(), disk) == 0;
  }
  if (!S_ISREG(source.st_mode) || holder.empty()) return false;
  const std::string backing = loop_backing_file(holder);
  struct stat backed;
  return !backing.empty() && ::stat(backing.c_str(), &backed) == 0 &&
         backed.st_dev == source.st_dev && backed.st_ino == source.st_ino;
}

bool lock_folder(Folder folder) { return ::flock(descriptor(folder), LOCK_EX | LOCK_NB) == 0; }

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
  std::_Exit(128 + signal_number);
}

}  // namespace platform
