// The speed of kavrel-recover's SHA-256: OpenSSL's on Linux, bcrypt.dll's in the Windows build.
// Hashes SIZE MiB (default 512) in blocks of 1 MiB, five times, and prints the best MB/s.
//   kavrel_digest_speed [SIZE]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "recover/check/digest.h"

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 512;
  if (mib <= 0) {
    std::fprintf(stderr, "usage: kavrel_digest_speed [MiB]\n");
    return 2;
  }
  std::vector<unsigned char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 131);
  Digest digest;
  double best = 0;
  std::string value;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < mib; ++i) digest.add(block.data(), block.size());
    value = digest.finish();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double rate = static_cast<double>(mib) * 1048576.0 / took.count() / 1e6;
    if (rate > best) best = rate;
  }
  std::printf("sha256 %ld MiB: %.0f MB/s (%s)\n", mib, best, hex(value).substr(0, 16).c_str());
  return 0;
}
