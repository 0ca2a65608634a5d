#include "carving/workspace.h"

#include <cstdlib>
#include <new>

#include "carving/input_stream.h"

namespace {

// The full sizes: two 1 MiB blocks, a 64 KiB output buffer, and tables that remember every
// boundary of any input up to 256 KiB, each in a place of its own: about 4.7 MiB in all.
constexpr std::size_t FULL_BLOCK = InputStream::DEFAULT_CAPACITY;
constexpr std::size_t FULL_OUTPUT_BUFFER = 64 * 1024;
constexpr std::size_t FULL_BOUNDARIES = std::size_t{1} << 18;
constexpr std::size_t FULL_WALKS = std::size_t{1} << 12;
constexpr std::size_t FULL_RUN_POINTS = std::size_t{1} << 15;
// Each smaller set halves every size, down to this many halvings.
constexpr unsigned SMALLEST = 6;
constexpr std::size_t PAGE = 4096;

// The last resort, in the program's own memory.
constexpr std::size_t RESERVE_BOUNDARIES = FULL_BOUNDARIES >> (SMALLEST + 1);
constexpr std::size_t RESERVE_WALKS = FULL_WALKS >> (SMALLEST + 1);
constexpr std::size_t RESERVE_RUN_POINTS = FULL_RUN_POINTS >> (SMALLEST + 1);
alignas(PAGE) unsigned char reserve_blocks[InputStream::BLOCKS * PAGE];
unsigned char reserve_output[PAGE];
alignas(8) unsigned char reserve_tables[WalkMemo::bytes_for(RESERVE_BOUNDARIES, RESERVE_WALKS,
                                                            RESERVE_RUN_POINTS)];
char name_room[LONGEST_PATH + NAME_SUFFIX_SIZE + 1];

// The memory of one set of sizes, `halvings` times smaller than the full one, or false when the
// process cannot have it. The tables start zeroed: calloc hands large blocks over as fresh,
// untouched pages, which take no memory until used.
bool allocate(unsigned halvings, Workspace& space) {
  const std::size_t block = FULL_BLOCK >> halvings;
  const std::size_t output = FULL_OUTPUT_BUFFER >> halvings;
  const std::size_t boundaries = FULL_BOUNDARIES >> halvings;
  const std::size_t walks = FULL_WALKS >> halvings;
  const std::size_t runs = FULL_RUN_POINTS >> halvings;
  void* blocks = ::operator new (InputStream::BLOCKS* block, std::align_val_t{PAGE}, std::nothrow);
  void* buffer = std::malloc(output);
  void* tables = std::calloc(1, WalkMemo::bytes_for(boundaries, walks, runs));
  if (blocks == nullptr || buffer == nullptr || tables == nullptr) {
    if (blocks != nullptr) ::operator delete (blocks, std::align_val_t{PAGE});
    std::free(buffer);
    std::free(tables);
    return false;
  }
  space.read_blocks = static_cast<unsigned char*>(blocks);
  space.block_capacity = block;
  space.output_buffer = static_cast<unsigned char*>(buffer);
  space.output_capacity = output;
  space.memo = WalkMemo(WalkMemo::lay_out(tables, boundaries, walks, runs));
  return true;
}

Workspace make_workspace() {
  Workspace space{reserve_blocks,
                  PAGE,
                  reserve_output,
                  sizeof reserve_output,
                  WalkMemo(WalkMemo::lay_out(reserve_tables, RESERVE_BOUNDARIES, RESERVE_WALKS,
                                             RESERVE_RUN_POINTS)),
                  name_room,
                  sizeof name_room};
  for (unsigned halvings = 0; halvings <= SMALLEST; ++halvings) {
    if (allocate(halvings, space)) break;
  }
  return space;
}

}  // namespace

Workspace& workspace() {
  static Workspace space = make_workspace();
  return space;
}
