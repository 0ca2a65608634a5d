// Windows implementation of the operating-system calls. Paths arrive in UTF-8 and are turned
// into UTF-16 for the wide-character API, so names in any language work.
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/folders.h"
#include "platform/platform.h"

namespace platform {

// kavrel-recover's folders are handles (folders_windows.cpp): a new file is created by its name
// in one of them, never through a link. Returns NO_FILE, with `taken` when the name is.
FileHandle create_in_folder(Folder folder, const std::string& name, bool& taken);

namespace {

// The largest count handed to one ReadFile or WriteFile, whose counts are 32-bit.
constexpr DWORD MAX_TRANSFER = DWORD{1} << 30;

HANDLE handle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }
FileHandle file_handle(HANDLE handle) { return reinterpret_cast<FileHandle>(handle); }

// `path` in UTF-16, or "" when it is not valid UTF-8 (no file has the empty name).
std::wstring wide(const char* path) {
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (size <= 0) return std::wstring();
  std::wstring text(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, text.data(), size);
  text.resize(static_cast<std::size_t>(size - 1));  // the count included the terminating zero
  return text;
}

}  // namespace

// Files are opened as Windows handles, never as the C runtime's descriptors 0 to 2: none can
// take the place of a missing standard output.
void fill_standard_descriptors() {}

// A write on Windows raises no signal: past a quota or into a closed pipe, it fails.
void ignore_write_signals() {}

namespace {

// The output being written, for the console's control handler. Outputs are created sharing
// deletion, so that the handler can delete one still open: it goes when the process ends.
volatile LONG output_guarded = 0;
std::wstring guarded_name;

BOOL WINAPI remove_output_and_end(DWORD) {
  if (output_guarded != 0) ::DeleteFileW(guarded_name.c_str());
  return FALSE;  // the default handler then ends the process
}

}  // namespace

void remove_output_on_termination() { ::SetConsoleCtrlHandler(remove_output_and_end, TRUE); }

FileHandle open_for_reading(const char* path) {
  // Others may go on reading, writing, renaming or deleting the input while it is scanned. A
  // folder opens too, as on POSIX, and then fails to read.
  const HANDLE file = ::CreateFileW(
      wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  return file == INVALID_HANDLE_VALUE ? NO_FILE : file_handle(file);
}

std::ptrdiff_t read_some(FileHandle file, unsigned char* buffer, std::size_t size) {
  const DWORD wanted = size > MAX_TRANSFER ? MAX_TRANSFER : static_cast<DWORD>(size);
  DWORD got = 0;
  if (::ReadFile(handle(file), buffer, wanted, &got, nullptr)) return got;
  // A pipe whose writer has gone has simply ended.
  return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

std::ptrdiff_t read_at(FileHandle file, unsigned char* buffer, std::size_t size,
                       std::uint64_t offset) {
  if (::GetFileType(handle(file)) != FILE_TYPE_DISK) return NOT_SEEKABLE;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  const DWORD wanted = size > MAX_TRANSFER ? MAX_TRANSFER : static_cast<DWORD>(size);
  DWORD got = 0;
  if (::ReadFile(handle(file), buffer, wanted, &got, &at)) return got;
  if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
  if (::GetLastError() != ERROR_INVALID_PARAMETER) return -1;
  // A raw device (\\.\E:) reads whole sectors at a sector's offset only: the sectors around
  // the range are read, and the range copied out of them.
  constexpr std::uint64_t ALIGN = 4096;
  const std::uint64_t start = offset / ALIGN * ALIGN;
  std::uint64_t end = (offset + wanted + ALIGN - 1) / ALIGN * ALIGN;
  // Never past the device's last sector, which is a multiple of 512 bytes.
  if (const std::uint64_t length = file_size(file); length != UINT64_MAX && end > length) {
    if (offset >= length) return 0;
    end = (length + 511) / 512 * 512;
  }
  std::vector<unsigned char> sectors(static_cast<std::size_t>(end - start) + ALIGN);
  unsigned char* aligned =
      sectors.data() + (ALIGN - reinterpret_cast<std::uintptr_t>(sectors.data()) % ALIGN) % ALIGN;
  OVERLAPPED from{};
  from.Offset = static_cast<DWORD>(start & 0xFFFFFFFFu);
  from.OffsetHigh = static_cast<DWORD>(start >> 32);
  if (!::ReadFile(handle(file), aligned, static_cast<DWORD>(end - start), &got, &from))
    return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  const std::uint64_t skip = offset - start;
  if (got <= skip) return 0;
  const std::uint64_t count = std::min<std::uint64_t>(got - skip, wanted);
  std::memcpy(buffer, aligned + skip, static_cast<std::size_t>(count));
  return static_cast<std::ptrdiff_t>(count);
}

Folder open_folder_of(const char* path, std::size_t* name_start) {
  // Outputs are created by their full names here; only the name's start is needed.
  std::size_t start = 0;
  for (std::size_t i = 0; path[i] != '\0'; ++i) {
    if (path[i] == '\\' || path[i] == '/' || path[i] == ':') start = i + 1;
  }
  *name_start = start;
  return 0;
}

// kavrel's folder is 0, no handle; kavrel-recover's are handles of their own.
void close_folder(Folder folder) {
  if (folder != 0 && folder != NO_FOLDER && folder != CURRENT_FOLDER) ::CloseHandle(handle(folder));
}

// The file was opened with FILE_FLAG_SEQUENTIAL_SCAN, which is this hint.
void advise_sequential(FileHandle) {}

// Holes are not looked for here: the search reads them as zeros, like any other bytes.
bool may_have_holes(FileHandle) { return false; }
std::uint64_t data_from(FileHandle, std::uint64_t offset) { return offset; }
std::uint64_t hole_from(FileHandle, std::uint64_t) { return UINT64_MAX; }

std::uint64_t file_size(FileHandle file) {
  // A regular file's size; devices and pipes cannot tell.
  if (::GetFileType(handle(file)) != FILE_TYPE_DISK) return UINT64_MAX;
  LARGE_INTEGER size;
  if (::GetFileSizeEx(handle(file), &size) != 0) return static_cast<std::uint64_t>(size.QuadPart);
  // A volume or a disk: its size from its geometry.
  GET_LENGTH_INFORMATION length{};
  DWORD returned = 0;
  if (!::DeviceIoControl(handle(file), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length,
                         sizeof length, &returned, nullptr))
    return UINT64_MAX;
  return static_cast<std::uint64_t>(length.Length.QuadPart);
}

bool seek_to(FileHandle file, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
  LARGE_INTEGER target;
  target.QuadPart = static_cast<LONGLONG>(offset);
  return ::SetFilePointerEx(handle(file), target, nullptr, FILE_BEGIN) != 0;
}

namespace {

bool name_exists(const char* path) {
  // The attributes of a link or junction are its own: its target is not looked at. An entry
  // that another program holds open without sharing exists as well.
  if (::GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

}  // namespace

CreateResult create_exclusive(Folder folder, const char* path, const char* leaf, FileHandle* file) {
  if (folder != 0) {
    bool taken = false;
    *file = create_in_folder(folder, leaf, taken);
    if (*file != NO_FILE) return CreateResult::CREATED;
    return taken ? CreateResult::NAME_TAKEN : CreateResult::FAILED;
  }
  // CREATE_NEW alone would not tell a folder or an entry held open without sharing as taken.
  if (name_exists(path)) return CreateResult::NAME_TAKEN;
  guarded_name = wide(path);
  // CREATE_NEW fails on any existing entry; FILE_FLAG_OPEN_REPARSE_POINT keeps a link, even a
  // dangling one, from being followed to create its target.
  const HANDLE created = ::CreateFileW(
      guarded_name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (created != INVALID_HANDLE_VALUE) {
    *file = file_handle(created);
    ::InterlockedExchange(&output_guarded, 1);
    return CreateResult::CREATED;
  }
  const DWORD error = ::GetLastError();
  return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? CreateResult::NAME_TAKEN
                                                                     : CreateResult::FAILED;
}

bool write_all(FileHandle file, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const DWORD wanted = size > MAX_TRANSFER ? MAX_TRANSFER : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(handle(file), bytes, wanted, &written, nullptr) || written == 0) return false;
    bytes += written;
    size -= written;
  }
  return true;
}

bool skip_ahead(FileHandle file, std::uint64_t count) {
  if (count > static_cast<std::uint64_t>(INT64_MAX)) return false;
  LARGE_INTEGER distance;
  distance.QuadPart = static_cast<LONGLONG>(count);
  return ::SetFilePointerEx(handle(file), distance, nullptr, FILE_CURRENT) != 0;
}

bool set_size(FileHandle file, std::uint64_t size) {
  return seek_to(file, size) && ::SetEndOfFile(handle(file)) != 0;
}

bool close_output(FileHandle file) {
  ::InterlockedExchange(&output_guarded, 0);
  return close_file(file);
}

bool close_file(FileHandle file) { return ::CloseHandle(handle(file)) != 0; }

void remove_file(Folder folder, const char* path, const char* leaf) {
  if (folder != 0) {
    remove_name(folder, leaf);
    return;
  }
  ::DeleteFileW(wide(path).c_str());
  ::InterlockedExchange(&output_guarded, 0);
}

int run_in_utf8(int argc, wchar_t** argv, int (*program)(int, char**), bool control_sequences) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) {
    const wchar_t* text = argv[i];
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string bytes(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
    if (size > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), size, nullptr, nullptr);
    bytes.pop_back();  // the count included the terminating zero
    arguments.push_back(std::move(bytes));
  }
  std::vector<char*> narrow;
  for (std::string& argument : arguments) narrow.push_back(argument.data());
  narrow.push_back(nullptr);

  // The console window may be the caller's, which gets its own code page and mode back
  // afterwards.
  const UINT caller_code_page = ::GetConsoleOutputCP();
  ::SetConsoleOutputCP(CP_UTF8);
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  const bool console = control_sequences && ::GetConsoleMode(error, &mode) != 0;
  if (console) ::SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  const int status = program(argc, narrow.data());
  if (console) ::SetConsoleMode(error, mode);
  if (caller_code_page != 0) ::SetConsoleOutputCP(caller_code_page);
  return status;
}

}  // namespace platform
