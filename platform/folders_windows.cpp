// Windows implementation of the calls kavrel-recover adds, with the promises the POSIX one keeps.
//
// Folders are handles, and every name in one is opened relative to that handle by NtCreateFile
// (its RootDirectory), as openat does: the name is resolved from the folder already held, so a
// folder renamed or replaced on the way to it cannot send a file elsewhere. Each open carries
// FILE_OPEN_REPARSE_POINT, which opens a link, junction or mount point itself instead of what
// it points to, and the opened entry is then refused when it is one: nothing is ever created,
// written or read through a reparse point inside the output folder, as O_NOFOLLOW does. The
// folder's own entry for the name is looked at too, before the open and after it, for systems
// that follow a link whatever the open asks (Wine does, for a Unix link). (A
// path opened with CreateFileW and then checked to lie under the folder's final path would
// have created or truncated its target before the check could refuse it, and would rest on
// comparing path texts.) Paths the user names are opened as given, links followed, in their
// long form (\\?\) so that no length limit applies.
#include "platform/folders.h"

#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PVOID apc, PVOID context,
                                               PIO_STATUS_BLOCK io, PVOID buffer, ULONG length,
                                               FILE_INFORMATION_CLASS information,
                                               BOOLEAN single_entry, PUNICODE_STRING mask,
                                               BOOLEAN restart);

namespace platform {

const char DEVICE_NEEDS_RIGHTS[] =
    "cannot open: %s: a device is read by an administrator: run kavrel-recover in a command "
    "prompt opened with \"Run as administrator\"";

namespace {

constexpr NTSTATUS NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035L);
constexpr NTSTATUS NO_MORE_FILES = static_cast<NTSTATUS>(0x80000006L);
constexpr ULONG SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
std::intptr_t value_of(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// The errno value callers test for, beside the system's own code.
int errno_of(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    default:
      return EIO;
  }
}

bool fail(DWORD code) {
  ::SetLastError(code);
  errno = errno_of(code);
  return false;
}

// After a failed Win32 call: errno from its code too.
bool failed() { return fail(::GetLastError()); }

bool failed(NTSTATUS status) { return fail(::RtlNtStatusToDosError(status)); }

std::wstring wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return std::wstring();
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        result.data(), size);
  return result;
}

std::string narrow(const wchar_t* text, std::size_t length) {
  if (length == 0) return std::string();
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                         nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string result(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), result.data(), size, nullptr,
                        nullptr);
  return result;
}

bool is_device_path(const std::string& path) {
  return path.size() > 4 && (path[0] == '\\' || path[0] == '/') &&
         (path[1] == '\\' || path[1] == '/') && path[2] == '.' &&
         (path[3] == '\\' || path[3] == '/');
}

// A path the user named, in the form that no length limit applies to: absolute, with \\?\ (or
// \\?\UNC\ for a share) before it. Device paths (\\.\E:) and paths already so are kept.
std::wstring long_path(const std::string& path) {
  const std::wstring given = wide(path);
  if (given.empty()) return given;
  if (given.rfind(L"\\\\?\\", 0) == 0 || is_device_path(path)) return given;
  const DWORD size = ::GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
  if (size == 0) return given;
  std::wstring full(size, L'\0');
  const DWORD length = ::GetFullPathNameW(given.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return given;
  full.resize(length);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// A name within a folder: one entry, never a path through others or a stream of a file.
bool single_name(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  return name.find_first_of(L"\\/:") == std::wstring::npos;
}

// Opens `name` relative to the folder `folder` ("" for the folder itself), never through a
// reparse point that stands at `name`. INVALID_HANDLE_VALUE when it fails, the error set.
HANDLE open_relative(Folder folder, const std::wstring& name, ACCESS_MASK access, ULONG disposition,
                     ULONG options, ULONG share = SHARE_ALL) {
  UNICODE_STRING text;
  text.Buffer = const_cast<wchar_t*>(name.c_str());
  text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, handle(folder), nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE opened = INVALID_HANDLE_VALUE;
  const NTSTATUS status = ::NtCreateFile(
      &opened, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
      disposition, options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  if (!NT_SUCCESS(status)) {
    if (status == NAME_COLLISION) {
      fail(ERROR_ALREADY_EXISTS);
    } else {
      failed(status);
    }
    return INVALID_HANDLE_VALUE;
  }
  return opened;
}

// Whether the entry `name` in `folder`, as the folder lists it, is a reparse point. The handle
// opened on it tells that on Windows; Wine follows a Unix link even where the open asks it not
// to, and only the folder's own entry shows the link. So the name is looked at after an open of
// an existing entry, and before one that may create (which would create a dangling link's
// target).
bool named_link(Folder folder, const std::wstring& name) {
  // A listing of the one name, by a handle of its own: a listing's place is kept in its handle.
  const HANDLE listed =
      open_relative(folder, std::wstring(), FILE_LIST_DIRECTORY, FILE_OPEN, FILE_DIRECTORY_FILE);
  if (listed == INVALID_HANDLE_VALUE) return false;
  UNICODE_STRING mask;
  mask.Buffer = const_cast<wchar_t*>(name.c_str());
  mask.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  mask.MaximumLength = mask.Length;
  // FILE_DIRECTORY_INFORMATION: six times and sizes of 8 bytes after two counts, then the
  // attributes.
  constexpr std::size_t ATTRIBUTES_AT = 8 + 6 * 8;
  alignas(8) unsigned char buffer[ATTRIBUTES_AT + 8 + 2 * 32768];
  IO_STATUS_BLOCK io{};
  const DWORD code = ::GetLastError();
  const NTSTATUS status =
      ::NtQueryDirectoryFile(listed, nullptr, nullptr, nullptr, &io, buffer, sizeof buffer,
                             static_cast<FILE_INFORMATION_CLASS>(1), TRUE, &mask, TRUE);
  ::CloseHandle(listed);
  ::SetLastError(code);
  ULONG attributes = 0;
  std::memcpy(&attributes, buffer + ATTRIBUTES_AT, sizeof attributes);
  return NT_SUCCESS(status) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The open entry's attributes (whether it is a folder, or a reparse point: a link, a junction,
// a mount point), its count of names and its identity.
bool facts_of(HANDLE file, BY_HANDLE_FILE_INFORMATION& facts) {
  return ::GetFileInformationByHandle(file, &facts) != 0 || failed();
}

bool is_link(const BY_HANDLE_FILE_INFORMATION& facts) {
  return (facts.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool is_folder(const BY_HANDLE_FILE_INFORMATION& facts) {
  return (facts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Closes `file`, keeping the error that made it refused.
void close_keeping_error(HANDLE file, DWORD code) {
  ::CloseHandle(file);
  fail(code);
}

// Opens the entry `name` in `folder`, refusing a reparse point and, by `want_folder`, an entry
// of the other kind. CURRENT_FOLDER stands for the process's folder: `name` may then be a path,
// whose last entry is opened so.
HANDLE open_entry(Folder folder, const std::string& name, ACCESS_MASK access, ULONG disposition,
                  ULONG options, bool want_folder, ULONG share = SHARE_ALL);

HANDLE open_entry(Folder folder, const std::string& name, ACCESS_MASK access, ULONG disposition,
                  ULONG options, bool want_folder, ULONG share) {
  std::wstring leaf = wide(name);
  HANDLE parent = INVALID_HANDLE_VALUE;
  if (folder == CURRENT_FOLDER) {
    std::string path = name;
    while (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    const std::size_t cut = path.find_last_of("\\/:");
    const std::string above = cut == std::string::npos ? std::string(".")
                              : path[cut] == ':'       ? path.substr(0, cut + 1) + "."
                                                       : path.substr(0, cut + 1);
    leaf = wide(cut == std::string::npos ? path : path.substr(cut + 1));
    parent = ::CreateFileW(long_path(above).c_str(), FILE_TRAVERSE | FILE_LIST_DIRECTORY, SHARE_ALL,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (parent == INVALID_HANDLE_VALUE) {
      failed();
      return INVALID_HANDLE_VALUE;
    }
    folder = value_of(parent);
  }
  HANDLE opened = INVALID_HANDLE_VALUE;
  if (!single_name(leaf)) {
    fail(ERROR_INVALID_NAME);
  } else if (disposition == FILE_OPEN_IF && named_link(folder, leaf)) {
    // An open that may create would create a dangling link's target.
    fail(ERROR_CANT_ACCESS_FILE);
  } else {
    opened =
        open_relative(folder, leaf, access | FILE_READ_ATTRIBUTES, disposition, options, share);
    // A new entry is no link: only an open of what was there may have followed one.
    if (opened != INVALID_HANDLE_VALUE && disposition != FILE_CREATE && named_link(folder, leaf)) {
      ::CloseHandle(opened);
      opened = INVALID_HANDLE_VALUE;
      fail(ERROR_CANT_ACCESS_FILE);
    }
  }
  if (parent != INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(parent);
    ::SetLastError(code);
  }
  if (opened == INVALID_HANDLE_VALUE) return opened;
  BY_HANDLE_FILE_INFORMATION facts;
  if (!facts_of(opened, facts)) {
    close_keeping_error(opened, ::GetLastError());
    return INVALID_HANDLE_VALUE;
  }
  if (is_link(facts)) {
    close_keeping_error(opened, ERROR_CANT_ACCESS_FILE);
    return INVALID_HANDLE_VALUE;
  }
  if (is_folder(facts) != want_folder) {
    close_keeping_error(opened, want_folder ? ERROR_DIRECTORY : ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return opened;
}

// Read by every thread; set by the console's control handler, which runs on a thread of its own.
std::atomic<DWORD> interrupt_event{0};
std::atomic<bool> interrupt_seen{false};

BOOL WINAPI note_interrupt(DWORD event) {
  if (interrupt_seen.exchange(true)) return FALSE;  // a second one: the default handler ends it
  interrupt_event = event;
  return TRUE;
}

// The size of an open device from its geometry; false when it tells none.
bool device_length(HANDLE device, std::uint64_t& size) {
  GET_LENGTH_INFORMATION length{};
  DWORD returned = 0;
  if (!::DeviceIoControl(device, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length,
                         &returned, nullptr))
    return failed();
  size = static_cast<std::uint64_t>(length.Length.QuadPart);
  return true;
}

}  // namespace

std::string last_error() {
  const DWORD code = ::GetLastError();
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = length > 0 ? narrow(text, length) : std::string();
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == '.' || message.back() == ' '))
    message.pop_back();
  if (message.empty()) message = "error " + std::to_string(code);
  ::SetLastError(code);
  return message;
}

Made make_folder(Folder folder, const std::string& name) {
  HANDLE made =
      open_entry(folder, name, FILE_LIST_DIRECTORY, FILE_CREATE, FILE_DIRECTORY_FILE, true);
  if (made != INVALID_HANDLE_VALUE) {
    ::CloseHandle(made);
    return Made::CREATED;
  }
  if (::GetLastError() != ERROR_ALREADY_EXISTS) return Made::FAILED;
  // Something is there: a folder of its own will do, a link in its place will not.
  HANDLE there = open_entry(folder, name, 0, FILE_OPEN, 0, true);
  if (there == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_CANT_ACCESS_FILE) fail(ERROR_DIRECTORY);
    return Made::FAILED;
  }
  ::CloseHandle(there);
  return Made::EXISTED;
}

Folder open_folder(Folder folder, const std::string& name) {
  const HANDLE opened = open_entry(folder, name, FILE_LIST_DIRECTORY | FILE_TRAVERSE, FILE_OPEN,
                                   FILE_DIRECTORY_FILE, true);
  return opened == INVALID_HANDLE_VALUE ? NO_FOLDER : value_of(opened);
}

Made make_named_folder(const std::string& path) {
  const std::wstring name = long_path(path);
  if (::CreateDirectoryW(name.c_str(), nullptr)) return Made::CREATED;
  const DWORD attributes = ::GetLastError() == ERROR_ALREADY_EXISTS
                               ? ::GetFileAttributesW(name.c_str())
                               : INVALID_FILE_ATTRIBUTES;
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    failed();
    return Made::FAILED;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    fail(ERROR_DIRECTORY);
    return Made::FAILED;
  }
  return Made::EXISTED;
}

Folder open_named_folder(const std::string& path) {
  const HANDLE opened = ::CreateFileW(
      long_path(path).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
      SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    failed();
    return NO_FOLDER;
  }
  BY_HANDLE_FILE_INFORMATION facts;
  if (!facts_of(opened, facts)) {
    close_keeping_error(opened, ::GetLastError());
    return NO_FOLDER;
  }
  if (!is_folder(facts)) {
    close_keeping_error(opened, ERROR_DIRECTORY);
    return NO_FOLDER;
  }
  return value_of(opened);
}

bool list_folder(Folder folder, std::vector<std::string>& names) {
  // A handle of its own: a listing's place is kept in the handle it is made with.
  const HANDLE listed =
      open_relative(folder, std::wstring(), FILE_LIST_DIRECTORY, FILE_OPEN, FILE_DIRECTORY_FILE);
  if (listed == INVALID_HANDLE_VALUE) return false;
  std::vector<unsigned char> buffer(64 * 1024);
  bool first = true;
  for (;;) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = ::NtQueryDirectoryFile(
        listed, nullptr, nullptr, nullptr, &io, buffer.data(), static_cast<ULONG>(buffer.size()),
        FileNamesInformation, FALSE, nullptr, first ? TRUE : FALSE);
    first = false;
    if (status == NO_MORE_FILES) break;
    if (!NT_SUCCESS(status)) {
      ::CloseHandle(listed);
      return failed(status);
    }
    for (std::size_t at = 0;;) {
      FILE_NAMES_INFORMATION entry;
      std::memcpy(&entry, buffer.data() + at, offsetof(FILE_NAMES_INFORMATION, FileName));
      std::wstring name(entry.FileNameLength / sizeof(wchar_t), L'\0');
      std::memcpy(name.data(), buffer.data() + at + offsetof(FILE_NAMES_INFORMATION, FileName),
                  name.size() * sizeof(wchar_t));
      if (name != L"." && name != L"..") names.push_back(narrow(name.data(), name.size()));
      if (entry.NextEntryOffset == 0) break;
      at += entry.NextEntryOffset;
    }
  }
  ::CloseHandle(listed);
  return true;
}

namespace {

// Renames the open `file` to `to` in `to_folder`; the error set when it fails.
NTSTATUS rename_to(HANDLE file, Folder to_folder, const std::wstring& to, bool replace) {
  const std::size_t bytes = to.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(offsetof(FILE_RENAME_INFORMATION, FileName) + bytes +
                                    sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  rename->ReplaceIfExists = replace ? TRUE : FALSE;
  rename->RootDirectory = handle(to_folder);
  rename->FileNameLength = static_cast<ULONG>(bytes);
  std::memcpy(buffer.data() + offsetof(FILE_RENAME_INFORMATION, FileName), to.data(), bytes);
  IO_STATUS_BLOCK io{};
  return ::NtSetInformationFile(file, &io, buffer.data(), static_cast<ULONG>(buffer.size()),
                                FileRenameInformation);
}

bool move(Folder from_folder, const std::string& from, Folder to_folder, const std::string& to,
          bool replace, bool& taken) {
  taken = false;
  const std::wstring target = wide(to);
  if (!single_name(target)) return fail(ERROR_INVALID_NAME);
  const HANDLE file =
      open_entry(from_folder, from, DELETE, FILE_OPEN, FILE_NON_DIRECTORY_FILE, false);
  if (file == INVALID_HANDLE_VALUE) return false;
  const NTSTATUS status = rename_to(file, to_folder, target, replace);
  ::CloseHandle(file);
  if (NT_SUCCESS(status)) return true;
  taken = status == NAME_COLLISION;
  return failed(status);
}

}  // namespace

Moved move_without_replacing(Folder from_folder, const std::string& from, Folder to_folder,
                             const std::string& to) {
  bool taken = false;
  if (move(from_folder, from, to_folder, to, false, taken)) return Moved::MOVED;
  return taken ? Moved::NAME_TAKEN : Moved::FAILED;
}

bool remove_name(Folder folder, const std::string& name) {
  // The entry itself goes, a link included, never what it points to.
  const HANDLE file = open_entry(folder, name, DELETE, FILE_OPEN, FILE_NON_DIRECTORY_FILE, false);
  if (file == INVALID_HANDLE_VALUE) return false;
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  const bool removed = ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                                    sizeof disposition) != 0 ||
                       failed();
  ::CloseHandle(file);
  return removed;
}

FileHandle create_in_folder(Folder folder, const std::string& name, bool& taken) {
  // Nothing at all may be there, a dangling link included, which is not followed.
  const HANDLE file =
      open_entry(folder, name, FILE_WRITE_DATA | FILE_APPEND_DATA, FILE_CREATE,
                 FILE_NON_DIRECTORY_FILE, false, FILE_SHARE_READ | FILE_SHARE_DELETE);
  taken = file == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ALREADY_EXISTS;
  return file == INVALID_HANDLE_VALUE ? NO_FILE : value_of(file);
}

bool replace_file(Folder folder, const std::string& from, const std::string& to) {
  bool taken = false;
  return move(folder, from, folder, to, true, taken);
}

FileHandle open_in_folder(Folder folder, const std::string& name) {
  const HANDLE file =
      open_entry(folder, name, FILE_READ_DATA, FILE_OPEN, FILE_NON_DIRECTORY_FILE, false);
  return file == INVALID_HANDLE_VALUE ? NO_FILE : value_of(file);
}

FileHandle open_for_writing(Folder folder, const std::string& name, std::uint64_t size) {
  const HANDLE file = open_entry(folder, name, FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA,
                                 FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE, false);
  if (file == INVALID_HANDLE_VALUE) return NO_FILE;
  BY_HANDLE_FILE_INFORMATION facts;
  // The run's own files: never one that another name links to as well (it could be anybody's).
  if (!facts_of(file, facts) || facts.nNumberOfLinks > 1) {
    close_keeping_error(file, facts.nNumberOfLinks > 1 ? ERROR_ACCESS_DENIED : ::GetLastError());
    return NO_FILE;
  }
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !::SetEndOfFile(file)) {
    close_keeping_error(file, ::GetLastError());
    return NO_FILE;
  }
  return value_of(file);
}

bool same_file(FileHandle file, const std::string& path) {
  // A device's name names that device; a file's may be given to another file.
  if (is_device_path(path)) return true;
  BY_HANDLE_FILE_INFORMATION opened;
  if (!facts_of(handle(file), opened)) return false;
  const HANDLE named = ::CreateFileW(long_path(path).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) return failed();
  BY_HANDLE_FILE_INFORMATION facts;
  const bool stated = facts_of(named, facts);
  ::CloseHandle(named);
  return stated && opened.dwVolumeSerialNumber == facts.dwVolumeSerialNumber &&
         opened.nFileIndexHigh == facts.nFileIndexHigh &&
         opened.nFileIndexLow == facts.nFileIndexLow;
}

// FlushFileBuffers is the only way to have a file written out, and it waits: nothing is started
// early.
void start_writing_out(FileHandle) {}

bool sync_file(FileHandle file) {
  if (::FlushFileBuffers(handle(file))) return true;
  const DWORD code = ::GetLastError();
  BY_HANDLE_FILE_INFORMATION facts;
  if (!facts_of(handle(file), facts)) return fail(code);
  // Only a handle that may write can flush: the file or folder is opened again so, by the
  // handle held.
  const HANDLE writable = open_relative(file, std::wstring(), FILE_WRITE_DATA, FILE_OPEN,
                                        is_folder(facts) ? FILE_DIRECTORY_FILE : 0);
  const bool flushed = writable != INVALID_HANDLE_VALUE && ::FlushFileBuffers(writable) != 0;
  if (writable != INVALID_HANDLE_VALUE) ::CloseHandle(writable);
  // Not every file system flushes a folder. NTFS logs every change to a folder's entries, and
  // flushing a file in it commits that log: the entries of the files flushed are durable then.
  return flushed || is_folder(facts) || fail(code);
}

bool set_modified(Folder folder, const std::string& name, std::int64_t seconds,
                  std::uint32_t nanoseconds) {
  const HANDLE file =
      open_entry(folder, name, FILE_WRITE_ATTRIBUTES, FILE_OPEN, FILE_NON_DIRECTORY_FILE, false);
  if (file == INVALID_HANDLE_VALUE) return false;
  // FILETIME counts 100-nanosecond steps from 1601-01-01 UTC: 11644473600 s before 1970.
  constexpr std::int64_t FROM_1601 = 11644473600;
  const std::int64_t steps = (seconds + FROM_1601) * 10000000 + (nanoseconds % 1000000000u) / 100;
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(steps) & 0xFFFFFFFFu);
  time.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(steps) >> 32);
  const bool set = seconds >= -FROM_1601 && ::SetFileTime(file, nullptr, nullptr, &time) != 0;
  if (!set) {
    close_keeping_error(file, seconds >= -FROM_1601 ? ::GetLastError() : ERROR_INVALID_PARAMETER);
    return false;
  }
  ::CloseHandle(file);
  return true;
}

InputFacts input_facts(const std::string& path) {
  InputFacts facts;
  const std::wstring name = long_path(path);
  if (is_device_path(path)) {
    // Only read, never written: a volume (\\.\E:) or a whole disk (\\.\PhysicalDrive2).
    const HANDLE device =
        ::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
        failed();
        return facts;
      }
      facts.exists = true;
      facts.device = true;
      facts.refused = last_error();
      facts.needs_root = code == ERROR_ACCESS_DENIED || code == ERROR_PRIVILEGE_NOT_HELD;
      return facts;
    }
    facts.exists = true;
    facts.device = true;
    facts.seekable = device_length(device, facts.size);
    ::CloseHandle(device);
    return facts;
  }
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) {
    failed();
    return facts;
  }
  facts.exists = true;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return facts;
  // The attributes of a link are its own: the file it leads to is opened for its facts.
  const HANDLE file = ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return facts;
  BY_HANDLE_FILE_INFORMATION info;
  if (facts_of(file, info) && !is_folder(info) && ::GetFileType(file) == FILE_TYPE_DISK) {
    facts.seekable = true;
    facts.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
        info.ftLastWriteTime.dwLowDateTime;
    // 100-nanosecond ticks since 1601, from the epoch of 1970.
    constexpr std::uint64_t EPOCH = 116444736000000000ULL;
    facts.modified = (static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(EPOCH)) * 100;
  }
  ::CloseHandle(file);
  return facts;
}

namespace {

// The volume (\\?\Volume{...}\) that holds the nearest existing folder on the way to `path`.
std::wstring volume_of(const std::string& path) {
  std::wstring at = long_path(path);
  while (!at.empty() && ::GetFileAttributesW(at.c_str()) == INVALID_FILE_ATTRIBUTES) {
    const std::size_t cut = at.find_last_of(L'\\');
    if (cut == std::wstring::npos || cut < 4) return std::wstring();
    at.erase(cut);
  }
  wchar_t mount[MAX_PATH + 1];
  if (!::GetVolumePathNameW(at.c_str(), mount, MAX_PATH)) return std::wstring();
  wchar_t volume[MAX_PATH + 1];
  if (!::GetVolumeNameForVolumeMountPointW(mount, volume, MAX_PATH)) return std::wstring();
  return volume;
}

// The number of the disk that a device lies on, or -1.
long disk_number(HANDLE device) {
  STORAGE_DEVICE_NUMBER number{};
  DWORD returned = 0;
  if (!::DeviceIoControl(device, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                         sizeof number, &returned, nullptr))
    return -1;
  return static_cast<long>(number.DeviceNumber);
}

}  // namespace

bool lies_on_input(const std::string& path, const std::string& input) {
  // Only a device can hold the folder: a disk image a volume is mounted from (a VHD) is the
  // system's to guard.
  if (!is_device_path(input)) return false;
  const std::wstring volume = volume_of(path);
  if (volume.empty()) return false;
  // The volume as a device: \\?\Volume{...} without the last backslash.
  const std::wstring volume_device = volume.substr(0, volume.size() - 1);
  const HANDLE held =
      ::CreateFileW(volume_device.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
  const HANDLE source =
      ::CreateFileW(wide(input).c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
  bool on = false;
  if (held != INVALID_HANDLE_VALUE && source != INVALID_HANDLE_VALUE) {
    // The same volume, or a volume on the same disk.
    const std::string letter = input.size() >= 6 && input[5] == ':' ? input.substr(4, 2) : "";
    if (!letter.empty()) {
      wchar_t named[MAX_PATH + 1];
      on = ::GetVolumeNameForVolumeMountPointW((wide(letter) + L"\\").c_str(), named, MAX_PATH) &&
           volume == named;
    }
    const long disk = disk_number(held);
    on = on || (disk >= 0 && disk == disk_number(source) &&
                input.find("PhysicalDrive") != std::string::npos);
  }
  if (held != INVALID_HANDLE_VALUE) ::CloseHandle(held);
  if (source != INVALID_HANDLE_VALUE) ::CloseHandle(source);
  return on;
}

bool lock_folder(Folder folder) {
  // A second handle on the folder, held for the life of the process, that asks for the right to
  // delete it and lets nobody else have that right: another run's lock finds it taken (nor can
  // the folder be renamed or deleted under the run). Every other open shares deletion.
  const HANDLE lock = open_relative(folder, std::wstring(), DELETE, FILE_OPEN, FILE_DIRECTORY_FILE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE);
  return lock != INVALID_HANDLE_VALUE;
}

void catch_interrupts() { ::SetConsoleCtrlHandler(note_interrupt, TRUE); }

bool interrupted() { return interrupt_seen; }

void end_by_interrupt() {
  // As the console's default handler ends a process: with the status of Ctrl-C.
  ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace platform
