// The entry point of kavrel-recover on Windows: the arguments arrive in UTF-16 and go on in
// UTF-8, which is also what the console is told to show, so that names in any language pass
// through unchanged.
#include <windows.h>

#include <string>
#include <vector>

#include "recover/cli/program.h"

namespace {

std::string utf8(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string bytes(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), size, nullptr, nullptr);
  bytes.resize(static_cast<std::size_t>(size - 1));  // the count included the terminating zero
  return bytes;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(utf8(argv[i]));
  std::vector<char*> narrow;
  for (std::string& argument : arguments) narrow.push_back(argument.data());
  narrow.push_back(nullptr);

  // The console window may be the caller's, which gets its own code page back afterwards.
  const UINT caller_code_page = ::GetConsoleOutputCP();
  ::SetConsoleOutputCP(CP_UTF8);
  // The progress line is redrawn with the terminal's control sequences, which a console shows
  // as such only when asked to.
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  const bool console = ::GetConsoleMode(error, &mode) != 0;
  if (console) ::SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  const int status = run_recover(argc, narrow.data());
  if (console) ::SetConsoleMode(error, mode);
  if (caller_code_page != 0) ::SetConsoleOutputCP(caller_code_page);
  return status;
}
