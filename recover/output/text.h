// Text in file names and in the report: paths are bytes, which need not be UTF-8.
#pragma once

#include <cstddef>
#include <string>

// The length of the UTF-8 character that starts at `at` in `bytes` when it is one XML 1.0 may
// hold (no control character but tab, line feed and carriage return); 0 when it is not.
std::size_t text_character(const std::string& bytes, std::size_t at);
