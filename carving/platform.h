// The operating-system calls the tool makes, and nothing else: open and read an input (and find
// its holes), create and write an output exclusively, remove it. Everything above this file is
// portable. Paths are narrow strings: bytes as given on POSIX, UTF-8 on Windows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// An open file: a descriptor on POSIX, a HANDLE on Windows, either of which fits this integer.
using FileHandle = std::intptr_t;
inline constexpr FileHandle NO_FILE = -1;

// Opens /dev/null on any of standard input, output and error the process was started without,
// so that no file it opens later takes their place: an output file that became standard output
// would receive the report lines among the image's bytes.
void fill_standard_descriptors();

// Lets the process outlive the signals a write can raise: past the process's file size limit
// (SIGXFSZ), and to standard output when it is a pipe whose reader has gone (SIGPIPE). Either
// would kill it at once, even between the creation of an output and its end, leaving an
// incomplete file. Ignored, they turn into failed writes: an incomplete output is removed, and
// the scan goes on.
void ignore_write_signals();

// Opens an existing file for reading in binary mode. Returns NO_FILE when it cannot be opened.
FileHandle open_for_reading(const char* path);

// Reads up to `size` bytes at the file's current position. Returns the number of bytes read,
// 0 at end of input, or -1 on a read error.
std::ptrdiff_t read_some(FileHandle file, unsigned char* buffer, std::size_t size);

// Tells the system the file will be read from start to end, so it may read ahead further. A
// hint only: files that take no hint (pipes) are read all the same.
void advise_sequential(FileHandle file);

// Where data resumes at or after `offset`: the offset itself, the end of the hole it stands in
// (a range the file system keeps no data for, which reads as zeros), or the file's size when
// only a hole follows. Files that cannot tell give `offset`. Expects the file's position at
// `offset`, and leaves it there.
std::uint64_t data_from(FileHandle file, std::uint64_t offset);

// Moves the file's position to `offset`. Returns false when the file cannot be repositioned.
bool seek_to(FileHandle file, std::uint64_t offset);

// Tells whether anything at all exists under `path`: a file of any kind, readable or not, a
// directory, or a symbolic link, dangling or not. The link itself is looked at, never its target.
bool name_exists(const char* path);

enum class CreateResult { CREATED, NAME_TAKEN, FAILED };

// Creates a new, empty file for writing, and fails if anything already exists under `path`: an
// existing entry is never truncated, replaced or written through. NAME_TAKEN when something
// is there, FAILED for any other reason (no such directory, no right to write, name too long).
CreateResult create_exclusive(const char* path, FileHandle* file);

// Writes all `size` bytes. Returns false on any write error (disk full, file too large, I/O).
bool write_all(FileHandle file, const unsigned char* data, std::size_t size);

// Closes the file. Returns false when closing reports an error (a deferred write failure).
bool close_file(FileHandle file);

// Removes the file named `path`.
void remove_file(const char* path);

}  // namespace platform
