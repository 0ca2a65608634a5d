#include "carving/image_copy.h"

#include <algorithm>

bool copy_image(InputStream& input, std::uint64_t start, std::uint64_t size, OutputFile& output) {
  // The reader may still hold the image's end, or all of it. The bytes before those it holds are
  // read again into the output's own buffer, so that the blocks keep the rest until it is
  // written from them: no byte they hold is read again.
  const std::uint64_t held = input.held_from(start + size);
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
      if (input.offset() < held) {
        const std::int64_t copied =
            output.copy_from(input.file(), input.offset(), std::min(run, held - input.offset()));
        if (copied <= 0) {
          // A read failure, or the input ends before the image does: it changed since the
          // image was scanned.
          input.fail();
          return false;
        }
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
