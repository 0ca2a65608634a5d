#include "carving/extraction.h"

#include <cstdio>

#include "carving/image_copy.h"
#include "carving/output_file.h"
#include "carving/workspace.h"

namespace {

constexpr char REPORT_LINE[] = "%.3i: %s JPEG @ 0x%.8X -> %14s; %6llikb\n";
constexpr char CREATE_ERROR[] = "error: couldn't create output file \"%s\"\n";
constexpr char WRITE_ERROR[] = "error: couldn't write output file \"%s\"\n";
constexpr char ORIGINAL[] = "original";
constexpr char EMBEDDED[] = "embedded";

// Offsets are printed and put into names by their low 32 bits.
unsigned low_32_bits(std::uint64_t offset) { return static_cast<unsigned>(offset & 0xFFFFFFFFu); }

// Composes the output's full name in `name`, which has room for the longest.
void compose_name(const FileScan& scan, char* name, std::size_t room) {
  std::snprintf(name, room, "%s_%.8X_%s_%i.jpg", scan.path, low_32_bits(scan.image_start),
                scan.dims_text, scan.name_counter);
}

// Creates the output under the first free name, raising name_counter past every taken one. A
// name is taken when anything exists under it, which the exclusive create itself tells.
// Returns false when the output cannot be created.
bool create_output(FileScan& scan, OutputFile& output, Workspace& space) {
  for (;;) {
    compose_name(scan, space.name, space.name_capacity);
    const char* leaf = space.name + scan.name_start;
    switch (output.create(scan.folder, space.name, leaf)) {
      case platform::CreateResult::CREATED:
        return true;
      case platform::CreateResult::FAILED:
        return false;
      case platform::CreateResult::NAME_TAKEN:
        break;
    }
    ++scan.name_counter;
  }
}

}  // namespace

void extract_image(FileScan& scan) {
  Workspace& space = workspace();
  OutputFile output(space.output_buffer, space.output_capacity);
  if (!create_output(scan, output, space)) {
    std::printf(CREATE_ERROR, space.name);
    return;
  }
  const std::uint64_t image_end = scan.input.offset();
  const std::uint64_t image_size = image_end - scan.image_start;

  // The input is exactly this one image when it starts at 0 and nothing follows it.
  const char* label = EMBEDDED;
  if (scan.image_start == 0) {
    const int after = scan.input.read_byte();
    if (after == InputStream::READ_FAILED) return;  // the output is removed unwritten
    if (after == InputStream::END_OF_INPUT) label = ORIGINAL;
  }

  ++scan.image_count;
  std::printf(REPORT_LINE, scan.image_count, label, low_32_bits(scan.image_start), scan.dims_text,
              static_cast<long long>(image_size / 1024));

  // An image reported must have its file, or a line saying why it has none.
  if (!copy_image(scan.input, scan.image_start, image_size, output)) {
    output.discard();
    std::printf(WRITE_ERROR, space.name);
    return;
  }
  if (!output.finish()) std::printf(WRITE_ERROR, space.name);
}
