// Standard error, which kavrel-recover shares between its messages and, while standard error is
// a terminal, one line of progress that each message clears first. Safe to call from any thread.
#pragma once

#include <string>

namespace console {

inline constexpr char PROGRAM[] = "kavrel-recover";

// `text` as it may reach a terminal: each control character (a line feed in a file name, an
// escape sequence) as \xHH, so that a name can neither split a line nor drive the terminal.
std::string shown(const std::string& text);

// `pattern` with `value` in place of its "%s".
std::string fill(const char* pattern, const std::string& value);

// "kavrel-recover: FILE: REASON" on a line of its own.
void error(const std::string& file, const std::string& reason);

// A usage error: the message and a pointer to --help.
void usage_error(const std::string& message);

// Whether standard error is a terminal: only then is progress shown.
bool is_terminal();

// Shows `line` as the progress line, in place of the one before.
void show_progress(const std::string& line);

// Takes the progress line away.
void clear_progress();

}  // namespace console
