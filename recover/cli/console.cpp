/*
 * Writes messages and a progress line to standard error under one mutex, so that threads do not
 * mix their output. A flag records whether a progress line is showing, and a message erases it
 * before printing. The functions that print take the mutex themselves; erase_progress expects its
 * caller to hold it, as the mutex is not recursive.
 */
#include "recover/cli/console.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace console {

namespace {

constexpr char ERROR_LINE[] = "%s: %s: %s\n";
constexpr char USAGE_LINE[] = "%s: %s\n";
constexpr char TRY_HELP[] = "Try 'kavrel-recover --help' for more information.\n";
// Back to the start of the line, and erase it.
constexpr char ERASE_LINE[] = "\r\033[K";

std::mutex lock;
bool progress_shown = false;

void erase_progress() {
  if (!progress_shown) return;
  std::fputs(ERASE_LINE, stderr);
  progress_shown = false;
}

}  // namespace

std::string shown(const std::string& text) {
  std::string safe;
  for (const char c : text) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8, pass unchanged where char is signed. A
    // line feed becomes the four characters \x0A.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      safe += c;
    } else {
      char code[5];
      std::snprintf(code, sizeof code, "\\x%02X", byte);
      safe += code;
    }
  }
  return safe;
}

std::string fill(const char* pattern, const std::string& value) {
  std::string text = pattern;
  // Replaces the first %s only; percent signs within the value stay as they are.
  const std::size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

void error(const std::string& file, const std::string& reason) {
  const std::lock_guard<std::mutex> guard(lock);
  erase_progress();
  std::fprintf(stderr, ERROR_LINE, PROGRAM, shown(file).c_str(), shown(reason).c_str());
  std::fflush(stderr);
}

void usage_error(const std::string& message) {
  const std::lock_guard<std::mutex> guard(lock);
  erase_progress();
  std::fprintf(stderr, USAGE_LINE, PROGRAM, message.c_str());
  std::fputs(TRY_HELP, stderr);
}

bool is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

void show_progress(const std::string& line) {
  const std::lock_guard<std::mutex> guard(lock);
  std::fputs(ERASE_LINE, stderr);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  progress_shown = true;
}

void clear_progress() {
  const std::lock_guard<std::mutex> guard(lock);
  erase_progress();
  std::fflush(stderr);
}

}  // namespace console
