// The memory the scans work in, taken once when the program starts: the reader's blocks, the
// output buffer, the tables of remembered walks and the room for an output's name. A scan then
// allocates nothing, so that it cannot fail midway for want of memory, and nothing large lives
// on the stack.
#pragma once

#include <cstddef>

#include "carving/walk_memo.h"

struct Workspace {
  unsigned char* read_blocks;  // InputStream::BLOCKS blocks, page-aligned
  std::size_t block_capacity;  // bytes in each
  unsigned char* output_buffer;
  std::size_t output_capacity;
  WalkMemo memo;
  char* name;  // an output's full name: the longest input path and the longest suffix
  std::size_t name_capacity;
};

// Bytes an output's name can add to its input's path: "_%.8X_%s_%i.jpg" at its longest.
inline constexpr std::size_t NAME_SUFFIX_SIZE = 1 + 8 + 1 + (DIMS_TEXT_SIZE - 1) + 1 + 11 + 4;

// The longest input path the workspace takes: what the system itself opens.
#ifdef _WIN32
inline constexpr std::size_t LONGEST_PATH = 32767 * 3;  // UTF-16 units, each up to 3 in UTF-8
#else
inline constexpr std::size_t LONGEST_PATH = 4096;
#endif

// The workspace, taken at its first call: the full sizes where the process may have that much
// memory, else the largest smaller set that it can have, down to a small one that needs no
// allocation at all. Every size gives the same results; smaller ones are only slower.
Workspace& workspace();
