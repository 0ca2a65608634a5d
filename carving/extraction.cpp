#include "carving/extraction.h"

#include <cstdio>
#include <string>

#include "carving/output_file.h"

namespace {

constexpr char REPORT_LINE[] = "%.3i: %s JPEG @ 0x%.8X -> %14s; %6llikb\n";
constexpr char CREATE_ERROR[] = "error: couldn't create output file \"%s\"\n";
constexpr char WRITE_ERROR[] = "error: couldn't write output file \"%s\"\n";
constexpr char ORIGINAL[] = "original";
constexpr char EMBEDDED[] = "embedded";

// Offsets are printed and put into names by their low 32 bits.
unsigned low_32_bits(std::uint64_t offset) { return static_cast<unsigned>(offset & 0xFFFFFFFFu); }

std::string output_name(const FileScan& scan) {
  constexpr char NAME_FORMAT[] = "%s_%.8X_%s_%i.jpg";
  const unsigned offset = low_32_bits(scan.image_start);
  const int size =
      std::snprintf(nullptr, 0, NAME_FORMAT, scan.path, offset, scan.dims_text, scan.name_counter);
  std::string name(static_cast<std::size_t>(size), '\0');
  std::snprintf(name.data(), name.size() + 1, NAME_FORMAT, scan.path, offset, scan.dims_text,
                scan.name_counter);
  return name;
}

// Creates the output under the first free name, raising name_counter past every taken one. A
// name is taken when anything exists under it; one that appears between the look and the
// exclusive create counts as taken too. Returns false when the output cannot be created.
bool create_output(FileScan& scan, OutputFile& output, std::string& name) {
  for (;;) {
    name = output_name(scan);
    if (!platform::name_exists(name.c_str())) {
      switch (output.create(name.c_str())) {
        case platform::CreateResult::CREATED:
          return true;
        case platform::CreateResult::FAILED:
          return false;
        case platform::CreateResult::NAME_TAKEN:
          break;
      }
    }
    ++scan.name_counter;
  }
}

}  // namespace

void extract_image(FileScan& scan) {
  std::string name;
  OutputFile output;
  if (!create_output(scan, output, name)) {
    std::printf(CREATE_ERROR, name.c_str());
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

  scan.input.seek(scan.image_start);
  if (!scan.input.copy_to(output, image_size)) {
    output.discard();
    return;
  }
  if (!output.finish()) std::printf(WRITE_ERROR, name.c_str());
}
