/*
 * Helpers for feeding libjpeg-turbo from a caller's own buffers: skipping ahead, closing off data
 * that ends early, and placing a fault in the stream.
 */
#include "recover/decode/jpeg_source.h"

namespace jpeg_source {

extern "C" void recover_skip_input_data(j_decompress_ptr cinfo, long num_bytes) {
  if (num_bytes <= 0) return;
  jpeg_source_mgr* manager = cinfo->src;
  auto left = static_cast<std::size_t>(num_bytes);
  // A skip of 10 with 4 bytes buffered empties the buffer and goes on with 6. The loop relies on
  // refills that bring bytes, as give_eoi does at the end of the data.
  while (left > manager->bytes_in_buffer) {
    left -= manager->bytes_in_buffer;
    manager->bytes_in_buffer = 0;
    (*manager->fill_input_buffer)(cinfo);
  }
  manager->next_input_byte += left;
  manager->bytes_in_buffer -= left;
}

boolean give_eoi(j_decompress_ptr cinfo, unsigned char* buffer) {
  // Where the caller's emit_message jumps away on a warning, the lines below are not reached.
  WARNMS(cinfo, JWRN_JPEG_EOF);
  buffer[0] = 0xFF;
  buffer[1] = JPEG_EOI;
  cinfo->src->next_input_byte = buffer;
  cinfo->src->bytes_in_buffer = 2;
  return TRUE;
}

std::uint64_t fault_offset(j_common_ptr cinfo, std::uint64_t read) {
  if (cinfo->err->msg_code != JWRN_EXTRANEOUS_DATA) return read;
  // With 5 bytes left over and 100 read, the fault is placed at 100 - 7 = 93.
  const auto extra = static_cast<std::uint64_t>(cinfo->err->msg_parm.i[0]) + 2;
  return read > extra ? read - extra : 0;
}

bool converts_to_grey(J_COLOR_SPACE space) {
  return space == JCS_YCbCr || space == JCS_GRAYSCALE || space == JCS_RGB;
}

}  // namespace jpeg_source
