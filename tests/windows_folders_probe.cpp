// A Windows program that puts kavrel-recover's folder calls (platform/folders.h) to the test in
// the folder named by its argument, and prints one line per promise: "ok NAME" or
// "FAILED NAME: why". Built with kavrel-recover.exe; windows_recover_test.cpp runs it under Wine
// after planting what the Linux side can plant there (a link to a folder outside).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/folders.h"
#include "platform/platform.h"

namespace {

using namespace platform;

// Raised by check alone. The last line printed and the exit status both come from it.
int failures = 0;

// When `why` is empty the reason is last_error(), read only on failure. A check that fails because
// a call succeeded has no system error to show, so it passes its own text.
void check(const char* name, bool held, const std::string& why = "") {
  if (held) {
    std::printf("ok %s\n", name);
  } else {
    ++failures;
    std::printf("FAILED %s: %s\n", name, why.empty() ? last_error().c_str() : why.c_str());
  }
}

// False for any result but CREATED, so a name already taken counts as a failure here.
bool write_new(Folder folder, const std::string& name, const std::string& bytes) {
  FileHandle file = NO_FILE;
  if (create_exclusive(folder, name.c_str(), name.c_str(), &file) != CreateResult::CREATED)
    return false;
  const bool written = write_all(file, bytes.data(), bytes.size());
  // The close comes first in the condition, so the file is closed even when the write failed.
  return close_output(file) && written;
}

// A failed open gives a text that no check expects, so it shows up as a mismatch with its reason.
// Any result of read_some that is not positive ends the loop.
std::string read_whole(Folder folder, const std::string& name) {
  const FileHandle file = open_in_folder(folder, name);
  if (file == NO_FILE) return "<cannot open>";
  std::string bytes;
  unsigned char chunk[4096];
  std::ptrdiff_t got;
  while ((got = read_some(file, chunk, sizeof chunk)) > 0)
    bytes.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(got));
  close_file(file);
  return bytes;
}

std::wstring wide(const std::string& text) {
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, result.data(), size);
  // The length -1 makes Windows count the ending null: "ab" gives 3, cut here to 2. Left in, the
  // null would end the path before a name appended to it, such as "\\second".
  result.resize(static_cast<std::size_t>(size - 1));
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kavrel_folders_probe FOLDER\n");
    return 2;
  }
  const std::string root = argv[1];
  const std::string out = root + "\\out";
  // Either success will do, as the test may have made the folder already to plant its link. The
  // next check is strict, since by then the folder must exist.
  check("make_named_folder", make_named_folder(out) != Made::FAILED);
  check("make_named_folder finds it", make_named_folder(out) == Made::EXISTED);
  const Folder folder = open_named_folder(out);
  check("open_named_folder", folder != NO_FOLDER);
  check("lock_folder takes the lock", lock_folder(folder));
  // A second handle in the same process: the lock has to hold between handles, not just between
  // processes.
  const Folder again = open_named_folder(out);
  check("the folder opens again while locked", again != NO_FOLDER);
  check("a second lock is refused", !lock_folder(again), "the second lock was granted");
  close_folder(again);

  const std::string name = "фото 写真";
  check("make_folder creates", make_folder(folder, name) == Made::CREATED);
  check("make_folder finds it", make_folder(folder, name) == Made::EXISTED);
  const Folder sub = open_folder(folder, name);
  check("open_folder", sub != NO_FOLDER);
  check("create_exclusive creates", write_new(sub, "a.jpg", "first"));
  // Receives the handle in the calls that are expected to be refused.
  FileHandle unused = NO_FILE;
  check("create_exclusive refuses a taken name",
        create_exclusive(sub, "a.jpg", "a.jpg", &unused) == CreateResult::NAME_TAKEN,
        "not NAME_TAKEN");
  check("make_folder refuses a file's name", make_folder(sub, "a.jpg") == Made::FAILED,
        "not FAILED");
  check("open_folder refuses a file", open_folder(sub, "a.jpg") == NO_FOLDER, "opened");
  // The file was created above, so the refusal comes from the separator in the name and not from a
  // missing file.
  check("a name is one entry, never a path", open_in_folder(folder, name + "\\a.jpg") == NO_FILE,
        "opened");
  check("reads back", read_whole(sub, "a.jpg") == "first", read_whole(sub, "a.jpg"));
  const FileHandle read = open_in_folder(sub, "a.jpg");
  unsigned char three[3] = {};
  // Three bytes from offset 2 of "first" are "rst".
  check("read_at reads by offset", read != NO_FILE && read_at(read, three, 3, 2) == 3 &&
                                       std::string(reinterpret_cast<char*>(three), 3) == "rst");
  check("sync_file flushes a file opened to read", sync_file(read));
  close_file(read);
  check("sync_file flushes a folder", sync_file(sub));

  check("move_without_replacing moves",
        move_without_replacing(sub, "a.jpg", folder, "b.jpg") == Moved::MOVED, "not MOVED");
  // This works only because the move freed the name. The different contents show below which file
  // ended up where.
  check("create_exclusive again", write_new(sub, "a.jpg", "second"));
  check("move_without_replacing never replaces",
        move_without_replacing(sub, "a.jpg", folder, "b.jpg") == Moved::NAME_TAKEN,
        "not NAME_TAKEN");
  check("the name taken is unchanged", read_whole(folder, "b.jpg") == "first",
        read_whole(folder, "b.jpg"));
  check("the file that could not move stays", read_whole(sub, "a.jpg") == "second",
        read_whole(sub, "a.jpg"));
  check("replace_file replaces", replace_file(sub, "a.jpg", "c.jpg"));
  check("create_exclusive a third time", write_new(sub, "a.jpg", "third"));
  // c.jpg holds "second" from the replacement before, so reading "third" proves that it was
  // replaced.
  check("replace_file replaces what exists",
        replace_file(sub, "a.jpg", "c.jpg") && read_whole(sub, "c.jpg") == "third");
  check("remove_name", remove_name(sub, "c.jpg") && open_in_folder(sub, "c.jpg") == NO_FILE);

  const FileHandle state = open_for_writing(folder, "state", 5);
  check("open_for_writing creates at the size", state != NO_FILE && file_size(state) == 5);
  if (state != NO_FILE) close_file(state);
  const std::wstring wide_out = wide(out);
  // The new name comes first, then the existing file. Both names stay for the listing below.
  check("a second name made", ::CreateHardLinkW((wide_out + L"\\second").c_str(),
                                                (wide_out + L"\\state").c_str(), nullptr) != 0);
  check("open_for_writing refuses a file with two names",
        open_for_writing(folder, "state", 0) == NO_FILE, "opened");

  // Planted by the test: "outside" is a link to a folder beyond the output folder. Windows shows
  // a link as a reparse point; Wine shows a Unix link as what it leads to, which no program can
  // tell from a folder, so there the promise cannot be put to the test.
  const DWORD outside = ::GetFileAttributesW((wide_out + L"\\outside").c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so it must be ruled out first, or a missing link
  // would pass for a reparse point.
  if (outside != INVALID_FILE_ATTRIBUTES && (outside & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    check("open_folder never follows a link out", open_folder(folder, "outside") == NO_FOLDER,
          "opened");
    check("make_folder takes no link for a folder", make_folder(folder, "outside") == Made::FAILED,
          "not FAILED");
    check("create_exclusive takes no link for a file",
          create_exclusive(folder, "outside", "outside", &unused) == CreateResult::NAME_TAKEN,
          "not NAME_TAKEN");
  } else if (outside != INVALID_FILE_ATTRIBUTES) {
    std::printf("skipped links: the link planted shows as no reparse point here\n");
  }

  std::vector<std::string> names;
  check("list_folder", list_folder(folder, names));
  std::sort(names.begin(), names.end());
  std::string listed;
  for (const std::string& each : names) listed += each + ",";
  const bool planted = std::find(names.begin(), names.end(), "outside") != names.end();
  // Byte order puts the UTF-8 name after the ASCII ones. The files made in the subfolder must not
  // appear, nor entries such as "." and "..".
  check(
      "list_folder lists every name",
      listed == std::string("b.jpg,") + (planted ? "outside," : "") + "second,state," + name + ",",
      listed);

  // These two levels add 242 characters to the root, and the file name below brings that to 283,
  // past 260 however short the root is. The outer folder is made first, and both must be new, so
  // the probe needs a fresh root.
  const std::string deep = root + "\\" + std::string(120, 'd') + "\\" + std::string(120, 'e');
  check("make_named_folder past 260 characters",
        make_named_folder(root + "\\" + std::string(120, 'd')) == Made::CREATED &&
            make_named_folder(deep) == Made::CREATED);
  const Folder deep_folder = open_named_folder(deep);
  check("open_named_folder past 260 characters", deep_folder != NO_FOLDER);
  check("create_exclusive past 260 characters", write_new(deep_folder, std::string(40, 'f'), "x"));
  close_folder(deep_folder);

  const InputFacts missing = input_facts(root + "\\no such file");
  check("input_facts: a missing input", !missing.exists, "exists");
  const InputFacts file = input_facts(out + "\\b.jpg");
  check("input_facts: a file", file.exists && file.seekable && !file.device && file.size == 5,
        "size " + std::to_string(file.size));
  // A lambda called on the spot, so that the handle is closed before the result is reported.
  // "state" was made with 5 bytes, as long as b.jpg, so equal size is not enough to pass.
  check("same_file", [&] {
    const FileHandle opened = open_for_reading((out + "\\b.jpg").c_str());
    const bool same = opened != NO_FILE && same_file(opened, out + "\\b.jpg") &&
                      !same_file(opened, out + "\\state");
    if (opened != NO_FILE) close_file(opened);
    return same;
  }());

  // Must come before the event is sent: by default Ctrl-C ends the process.
  catch_interrupts();
  check("not interrupted at first", !interrupted(), "interrupted");
  // Ctrl-C, sent to this console's processes: the handler notes it, and the process goes on.
  if (::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
    // Windows runs the handler on another thread, so this waits for it, up to 200 times 10 ms, or
    // 2 seconds.
    for (int i = 0; i < 200 && !interrupted(); ++i) ::Sleep(10);
    check("Ctrl-C asks the run to stop", interrupted(), "no interruption seen");
  } else {
    std::printf("skipped Ctrl-C: no console to send it in\n");
  }

  close_folder(sub);
  close_folder(folder);
  // The test looks for "0 failed" as a whole line, so "10 failed" does not match. It also searches
  // the output for "FAILED" in capitals, which this line must not contain.
  std::printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
