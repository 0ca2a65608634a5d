#include "carving/image_copy.h"

bool copy_image(InputStream& input, std::uint64_t start, std::uint64_t size, OutputFile& output) {
  input.seek(start);
  // An image the reader still holds from its start is written from its blocks. One it holds no
  // more (larger than the blocks) the system copies where it can, all of it, rather than have
  // it read once more through the process.
  const bool by_system = !input.holding_next();
  std::uint64_t left = size;
  while (left > 0 && !output.failed()) {
    const std::uint64_t hole = input.pass_hole(left);
    if (hole > 0) {
      output.write_hole(hole);
      left -= hole;
      continue;
    }
    for (std::uint64_t run = input.data_run(left); run > 0 && !output.failed();) {
      const std::int64_t copied = by_system ? output.copy_from(input.file(), input.offset(), run)
                                            : OutputFile::SYSTEM_CANNOT;
      if (copied == 0) {
        // The input ends before the image does: it changed since the image was scanned.
        input.fail();
        return false;
      }
      if (copied > 0) {
        const auto count = static_cast<std::uint64_t>(copied);
        input.seek(input.offset() + count);
        run -= count;
        left -= count;
        continue;
      }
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
