#include "carving/image_copy.h"

bool copy_image(InputStream& input, std::uint64_t start, std::uint64_t size, OutputFile& output) {
  input.seek(start);
  std::uint64_t left = size;
  while (left > 0 && !output.failed()) {
    const std::uint64_t hole = input.pass_hole(left);
    if (hole > 0) {
      output.write_hole(hole);
      left -= hole;
      continue;
    }
    for (std::uint64_t run = input.data_run(left); run > 0 && !output.failed();) {
      const unsigned char* bytes = nullptr;
      const std::size_t taken = input.take(&bytes, run);
      if (taken == 0) return false;
      output.write(bytes, taken);
      run -= taken;
      left -= taken;
    }
  }
  return true;
}
