// The operating-system calls kavrel-recover makes beside those of the carving library: folders,
// moving a finished file into place, the files of its own state, and signals. Every call is
// safe from any thread. Failures set the text last_error() gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sys {

inline constexpr int NO_FD = -1;

// Why the last call on this thread failed, as the system says it.
std::string last_error();

enum class Made { CREATED, EXISTED, FAILED };

// Creates the folder `name` in `folder` (a descriptor, or AT_CWD for a path).
inline constexpr int AT_CWD = -100;
Made make_folder(int folder, const std::string& name);
// Opens a folder for creating files in it; NO_FD when it cannot be opened.
int open_folder(int folder, const std::string& name);
// The names in a folder, "." and ".." left out; false when it cannot be listed.
bool list_folder(int folder, std::vector<std::string>& names);

enum class Moved { MOVED, NAME_TAKEN, FAILED };
// Gives the file `from` in `from_folder` the name `to` in `to_folder`, never replacing anything
// that exists under that name.
Moved move_without_replacing(int from_folder, const std::string& from, int to_folder,
                             const std::string& to);
bool remove_file(int folder, const std::string& name);
// Gives the file `from` the name `to` in the same folder, replacing what was there: only for
// the run's own state files.
bool replace_file(int folder, const std::string& from, const std::string& to);

// Opens an existing file for reading; NO_FD when it cannot be opened.
int open_for_reading(int folder, const std::string& name);
// Opens a file for writing, creating it when it is missing, and cuts it to `size` bytes.
int open_for_writing(int folder, const std::string& name, std::uint64_t size);
// Reads up to `size` bytes at `offset`, leaving the file's position alone: how many, 0 at the
// end, -1 on an error.
std::ptrdiff_t read_at(int fd, unsigned char* buffer, std::size_t size, std::uint64_t offset);
// Whether the open file `fd` is the one `path` names now.
bool same_file(int fd, const std::string& path);
// Reads up to `size` bytes: how many, 0 at the end, -1 on an error.
std::ptrdiff_t read_some(int fd, unsigned char* buffer, std::size_t size);
bool write_all(int fd, const void* data, std::size_t size);
// Makes the file's bytes durable, or a folder's entries.
bool sync_file(int fd);
bool close_file(int fd);

// What an input is, from its path.
struct InputFacts {
  bool exists = false;
  bool seekable = false;      // a regular file or a block device
  std::uint64_t size = 0;     // for those
  std::int64_t modified = 0;  // nanoseconds since the epoch, for a regular file
};
InputFacts input_facts(const std::string& path);

// Takes the lock on an open folder for as long as the process lives, unless another process
// holds it: then returns false.
bool lock_folder(int folder);

// Ctrl-C, SIGTERM and SIGHUP ask the run to stop: the first sets interrupted(), so that the
// run can save what it has done; a second ends the process at once.
void catch_interrupts();
bool interrupted();
// Ends the process by the signal that interrupted it, as it would have ended without the handler.
[[noreturn]] void end_by_interrupt();

}  // namespace sys
