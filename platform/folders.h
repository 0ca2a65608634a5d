// The operating-system calls kavrel-recover makes beside those kavrel makes: folders opened by
// handle, moving a finished file into place, the files of its own state, locks and the signals
// that ask a run to stop. Every call is safe from any thread. Failures set the text
// last_error() gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {

// Why the last call on this thread failed, as the system says it.
std::string last_error();

// What separates the folders of a path, and the characters no file name may hold.
#ifdef _WIN32
inline constexpr char PATH_SEPARATORS[] = "\\/";
inline constexpr char NOT_IN_NAMES[] = "<>:\"/\\|?*";
#else
inline constexpr char PATH_SEPARATORS[] = "/";
inline constexpr char NOT_IN_NAMES[] = "/";
#endif

// The message for a device refused for want of the right to read it, with "%s" for why: how to
// get that right.
extern const char DEVICE_NEEDS_RIGHTS[];

// The folder the process runs in, for a path relative to it.
inline constexpr Folder CURRENT_FOLDER = -100;

enum class Made { CREATED, EXISTED, FAILED };

// Creates the folder `name` in `folder`; a link there is no folder.
Made make_folder(Folder folder, const std::string& name);
// Opens the folder `name` in `folder` for creating files in it, never through a link; NO_FOLDER
// when it cannot be opened.
Folder open_folder(Folder folder, const std::string& name);
// The same for the folder at a path the user named: links on it are followed, as meant.
Made make_named_folder(const std::string& path);
Folder open_named_folder(const std::string& path);
// The names in a folder, "." and ".." left out; false when it cannot be listed.
bool list_folder(Folder folder, std::vector<std::string>& names);

enum class Moved { MOVED, NAME_TAKEN, FAILED };
// Gives the file `from` in `from_folder` the name `to` in `to_folder`, never replacing anything
// that exists under that name.
Moved move_without_replacing(Folder from_folder, const std::string& from, Folder to_folder,
                             const std::string& to);
// Removes the file `name` in `folder`.
bool remove_name(Folder folder, const std::string& name);
// Gives the file `from` the name `to` in the same folder, replacing what was there: only for
// the run's own state files.
bool replace_file(Folder folder, const std::string& from, const std::string& to);

// Opens an existing regular file in `folder` for reading, never through a link and never
// waiting on a FIFO; NO_FILE when it cannot be opened or is no regular file.
FileHandle open_in_folder(Folder folder, const std::string& name);
// Opens one of the run's own files for writing, creating it when it is missing, and cuts it to
// `size` bytes: never through a link, and never a file that another name links to (it could be
// anybody's), nor anything but a regular file.
FileHandle open_for_writing(Folder folder, const std::string& name, std::uint64_t size);
// Whether the open file is the one `path` names now.
bool same_file(FileHandle file, const std::string& path);
// Makes the file's bytes durable, or a folder's entries.
bool sync_file(FileHandle file);
// Sets the time of last change of the file `name` in `folder`, never through a link: `seconds`
// and `nanoseconds` since 1970-01-01 UTC.
bool set_modified(Folder folder, const std::string& name, std::int64_t seconds,
                  std::uint32_t nanoseconds);
// Starts writing the file's bytes out to its device without waiting for them, so that a later
// sync_file() has less to wait for; where the system has no such call, does nothing.
void start_writing_out(FileHandle file);

// What an input is, from its path.
struct InputFacts {
  bool exists = false;
  bool seekable = false;      // a regular file or a block device
  std::uint64_t size = 0;     // for those
  std::int64_t modified = 0;  // nanoseconds since the epoch, for a regular file
  bool device = false;        // a block device
  std::string refused;        // a device that could not be opened: why, as the system says
  bool needs_root = false;    // it was refused for want of the right to read it
};
InputFacts input_facts(const std::string& path);

// Whether the folder at `path` (or, while it does not exist, the folder it would be made in)
// lies on the input at `input`: on that block device or one of its partitions, or in a file
// system that the kernel reads out of that file (a loop device over it). Writing there would
// change the evidence, and a scan of it would find its own outputs.
bool lies_on_input(const std::string& path, const std::string& input);

// Takes the lock on an open folder for as long as the process lives, unless another process
// holds it: then returns false.
bool lock_folder(Folder folder);

// Ctrl-C, SIGTERM and SIGHUP ask the run to stop: the first sets interrupted(), so that the
// run can save what it has done; a second ends the process at once.
void catch_interrupts();
bool interrupted();
// Ends the process by the signal that interrupted it, as it would have ended without the handler.
[[noreturn]] void end_by_interrupt();

}  // namespace platform
