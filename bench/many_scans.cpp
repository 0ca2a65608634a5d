// Writes a progressive JPEG photo of WIDTH by HEIGHT pixels of one flat colour with 379 scans:
// the DC of all components, then each AC coefficient of each component on its own, in two
// steps of successive approximation. Its scans after the first are a few bytes each (runs of
// blocks' ends), but each takes a pass over every block: hundreds of them lie in one stretch of
// the input a decoder reads. For bench/interrupt_bench.py.
//
// Usage: kavrel_many_scans WIDTH HEIGHT OUTPUT
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "recover/decode/jpeg.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kavrel_many_scans WIDTH HEIGHT OUTPUT\n");
    return 2;
  }
  const auto width = static_cast<JDIMENSION>(std::strtoul(argv[1], nullptr, 10));
  const auto height = static_cast<JDIMENSION>(std::strtoul(argv[2], nullptr, 10));
  std::FILE* output = std::fopen(argv[3], "wb");
  if (output == nullptr || width == 0 || height == 0) {
    std::fprintf(stderr, "kavrel_many_scans: cannot write %s\n", argv[3]);
    return 1;
  }
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, output);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  std::vector<jpeg_scan_info> script;
  script.push_back(jpeg_scan_info{3, {0, 1, 2, 0}, 0, 0, 0, 0});
  for (int component = 0; component < 3; ++component) {
    for (int k = 1; k < DCTSIZE2; ++k) {
      script.push_back(jpeg_scan_info{1, {component, 0, 0, 0}, k, k, 0, 1});
      script.push_back(jpeg_scan_info{1, {component, 0, 0, 0}, k, k, 1, 0});
    }
  }
  cinfo.scan_info = script.data();
  cinfo.num_scans = static_cast<int>(script.size());
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> row(std::size_t{width} * 3);
  for (std::size_t x = 0; x < width; ++x) {
    row[3 * x] = 90;
    row[3 * x + 1] = 128;
    row[3 * x + 2] = 60;
  }
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return std::fclose(output) == 0 ? 0 : 1;
}
