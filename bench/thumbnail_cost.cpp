// What a thumbnail costs the decode that checks a photo: each JPEG file given is decoded from
// memory, REPEAT times each way, as the checker decodes it (an eighth of its size, grey), in
// colour with the rows dropped, in colour with the rows told to a thumbnail, and with the
// thumbnail encoded too.
// Prints the best total time of each way over all the files, and the thumbnails' bytes.
//
//   kavrel_thumbnail_cost [--repeat N] FILE...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "recover/decode/decoder.h"
#include "recover/decode/thumbnail.h"

namespace {

class Memory final : public decode::ByteSource {
 public:
  explicit Memory(const std::vector<unsigned char>& bytes) : bytes_(bytes) {}
  std::span<const unsigned char> next() override {
    if (given_) return {};
    given_ = true;
    return {bytes_.data(), bytes_.size()};
  }

 private:
  const std::vector<unsigned char>& bytes_;
  bool given_ = false;
};

enum class Way { GREY, DROPPED, COLOUR, ENCODED };
constexpr int WAYS = 4;

// Rows in colour, dropped: what decoding in colour costs alone.
class Dropped final : public decode::RowSink {
 public:
  void take(const unsigned char*, std::size_t, unsigned, std::uint64_t) override {}
  bool to_be_seen() const override { return true; }
};

// One decode of every file; returns the thumbnails' bytes.
std::size_t decode_all(const std::vector<std::vector<unsigned char>>& files, Way way) {
  std::size_t thumbnails = 0;
  for (const std::vector<unsigned char>& bytes : files) {
    Memory source(bytes);
    if (way == Way::DROPPED) {
      Dropped sink;
      decode::decode_stream(source, 0, &sink);
      continue;
    }
    if (way == Way::GREY) {
      decode::decode_stream(source, 0, nullptr);
      continue;
    }
    decode::Thumbnail thumbnail;
    const decode::Decoded decoded = decode::decode_stream(source, 0, &thumbnail);
    if (way == Way::ENCODED) thumbnails += thumbnail.encode(decoded.width, decoded.height).size();
  }
  return thumbnails;
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 5;
  std::vector<std::vector<unsigned char>> files;
  std::size_t bytes = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
      continue;
    }
    std::ifstream in(argv[i], std::ios::binary);
    files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    bytes += files.back().size();
  }
  if (files.empty()) {
    std::fputs("usage: kavrel_thumbnail_cost [--repeat N] FILE...\n", stderr);
    return 2;
  }
  double best[WAYS] = {1e30, 1e30, 1e30, 1e30};
  std::size_t thumbnails = 0;
  for (int r = 0; r < repeat; ++r) {
    for (int way = 0; way < WAYS; ++way) {
      const auto start = std::chrono::steady_clock::now();
      const std::size_t made = decode_all(files, static_cast<Way>(way));
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      best[way] = std::min(best[way], took.count());
      if (static_cast<Way>(way) == Way::ENCODED) thumbnails = made;
    }
  }
  std::printf("%zu photos, %.1f MB\n", files.size(), static_cast<double>(bytes) / 1e6);
  const char* names[WAYS] = {"grey (the check)", "colour, rows dropped",
                             "colour, rows to a thumbnail", "colour, thumbnail encoded"};
  for (int way = 0; way < WAYS; ++way) {
    std::printf("%-28s %8.3f s  %7.1f MB/s  %+6.1f %%\n", names[way], best[way],
                static_cast<double>(bytes) / 1e6 / best[way], 100.0 * (best[way] / best[0] - 1.0));
  }
  std::printf("thumbnails: %zu bytes, %.2f %% of the photos\n", thumbnails,
              100.0 * static_cast<double>(thumbnails) / static_cast<double>(bytes));
  return 0;
}
