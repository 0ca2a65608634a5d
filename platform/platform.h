// The operating-system calls the tool makes, and nothing else: open and read an input (and find
// its holes), create and write an output exclusively in the input's folder, remove it, and the
// signals around them. Everything above this file is portable. Paths are narrow strings: bytes
// as given on POSIX, UTF-8 on Windows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// An open file: a descriptor on POSIX, a HANDLE on Windows, either of which fits this integer.
using FileHandle = std::intptr_t;
inline constexpr FileHandle NO_FILE = -1;

// The folder an input's outputs are created in: on POSIX a descriptor of it, opened once, so
// that renaming or replacing a folder on the input's path cannot send the outputs elsewhere.
using Folder = std::intptr_t;
inline constexpr Folder NO_FOLDER = -1;

// Opens /dev/null on any of standard input, output and error the process was started without,
// so that no file it opens later takes their place: an output file that became standard output
// would receive the report lines among the image's bytes. Files are also never opened as
// descriptors 0 to 2, so this holds even where /dev/null cannot be opened.
void fill_standard_descriptors();

// Lets the process outlive the signals a write can raise: past the process's file size limit
// (SIGXFSZ), and to standard output when it is a pipe whose reader has gone (SIGPIPE). Either
// would kill it at once, even between the creation of an output and its end, leaving an
// incomplete file. Ignored, they turn into failed writes: an incomplete output is removed, and
// the scan goes on.
void ignore_write_signals();

// Makes the signals that ask the process to end (SIGINT from Ctrl-C, SIGTERM, SIGHUP) first
// remove the output being written, if any, then end the process by the same signal, as it
// would have ended without this. Signals the caller had ignored stay ignored. Nothing can do
// this for SIGKILL or a power loss.
void remove_output_on_termination();

// Opens an existing file for reading in binary mode, without waiting for a writer when it is a
// FIFO. Returns NO_FILE when it cannot be opened.
FileHandle open_for_reading(const char* path);

// Opens the folder that holds `path`, the folder part of it up to its last separator (the
// current folder when there is none), and sets `name_start` to where the file's own name
// starts in `path`. Returns NO_FOLDER when the folder cannot be opened.
Folder open_folder_of(const char* path, std::size_t* name_start);
void close_folder(Folder folder);

// Reads up to `size` bytes at the file's current position. Returns the number of bytes read,
// 0 at end of input, or -1 on a read error.
std::ptrdiff_t read_some(FileHandle file, unsigned char* buffer, std::size_t size);

// What read_at() gives for a file that cannot be read at an offset (a pipe, a terminal).
inline constexpr std::ptrdiff_t NOT_SEEKABLE = -2;

// Reads up to `size` bytes at `offset`, whatever the file's position. Returns the number of
// bytes read, 0 at end of input, -1 on a read error, or NOT_SEEKABLE.
std::ptrdiff_t read_at(FileHandle file, unsigned char* buffer, std::size_t size,
                       std::uint64_t offset);

// Tells the system the file will be read from start to end, so it may read ahead further. A
// hint only: files that take no hint (pipes) are read all the same.
void advise_sequential(FileHandle file);

// Whether the file may hold holes, ranges the file system keeps no data for, which read as
// zeros: a regular file with fewer bytes stored than its size.
bool may_have_holes(FileHandle file);

// Where data resumes at or after `offset`: the offset itself, the end of the hole it stands in,
// or the file's size when only a hole follows. Files that cannot tell give `offset`. May move
// the file's position.
std::uint64_t data_from(FileHandle file, std::uint64_t offset);

// Where the next hole starts at or after `offset`, which a file with data up to its end places
// at its end; UINT64_MAX when the file cannot tell. May move the file's position.
std::uint64_t hole_from(FileHandle file, std::uint64_t offset);

// The file's size, or UINT64_MAX when it cannot tell (a pipe). May move the file's position.
std::uint64_t file_size(FileHandle file);

// Moves the file's position to `offset`. Returns false when the file cannot be repositioned.
bool seek_to(FileHandle file, std::uint64_t offset);

// An output is named twice: in `full`, the name as the user sees it and messages give it, the
// input's path and a suffix; and in `leaf`, its tail within `folder`, the input's own name and
// the suffix. POSIX uses the folder and the leaf, Windows the full name.

enum class CreateResult { CREATED, NAME_TAKEN, FAILED };

// Creates a new, empty file for writing, and fails if anything already exists under the name:
// an existing entry is never truncated, replaced or written through. NAME_TAKEN when anything
// at all is there (a file of any kind, readable or not, a directory, a symbolic link, dangling
// or not, whose target is never looked at), FAILED for any other reason (no such folder, no
// right to write, name too long).
// The new file is the one remove_output_on_termination() removes, until it is closed or removed.
CreateResult create_exclusive(Folder folder, const char* full, const char* leaf, FileHandle* file);

// Writes all `size` bytes. Returns false on any write error (disk full, file too large, I/O).
bool write_all(FileHandle file, const void* data, std::size_t size);

// Moves a file being written `count` bytes further on without writing them, leaving a hole where
// the file system keeps them (zeros elsewhere). Returns false when that fails.
bool skip_ahead(FileHandle file, std::uint64_t count);

// Makes the file `size` bytes long, which a file whose last bytes were skipped needs.
bool set_size(FileHandle file, std::uint64_t size);

// Closes the output being written, all its bytes written: a signal no longer removes it.
// Returns false when closing reports an error (a deferred write failure).
bool close_output(FileHandle file);

// Closes a file. Returns false when closing reports an error.
bool close_file(FileHandle file);

// Removes the file under the name.
void remove_file(Folder folder, const char* full, const char* leaf);

#ifdef _WIN32
// Runs `program` with the arguments of wmain, which arrive in UTF-16, as UTF-8, which is also
// what the console is told to show meanwhile, so that names in any language pass through
// unchanged. With `control_sequences`, the console also shows the terminal's control sequences
// written to standard error as such (a progress line redrawn).
int run_in_utf8(int argc, wchar_t** argv, int (*program)(int, char**), bool control_sequences);
#endif

}  // namespace platform
