// The words that name the reader's settings in parameterised tests: a case run over buffer
// sizes and read paths is named like "one_image_Buffer7_FastPath", and prints so in messages.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include "carving/input_stream.h"

namespace test {

// "BytePath" or "FastPath": the read path as a test name says it.
inline std::string path_name(ReadPath path) {
  switch (path) {
    case ReadPath::BYTES:
      return "BytePath";
    case ReadPath::FAST:
      return "FastPath";
  }
  return "UnknownPath";
}

// "Buffer7": a buffer capacity as a test name says it.
inline std::string buffer_name(std::size_t capacity) { return "Buffer" + std::to_string(capacity); }

}  // namespace test

// GoogleTest prints a read path by its name, in test lists and in failure messages. It finds
// this by argument-dependent lookup, so it stands in ReadPath's own (global) namespace.
inline void PrintTo(ReadPath path, std::ostream* os) { *os << test::path_name(path); }
