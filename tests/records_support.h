// What the tests of the file system record readers share: photos of a chosen size, running the
// tools that make and write file systems, reading an image's records, and the bytes a
// record's pieces give.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "recover/records/record.h"
#include "tests/jpeg_encoder.h"
#include "tests/support.h"

namespace test {

// A colour photo of noise, `side` pixels square: some 3 bytes a pixel at quality 95.
inline Bytes noise_photo(unsigned side, std::uint32_t seed) {
  std::vector<unsigned char> pixels(std::size_t{side} * side * 3);
  for (unsigned char& pixel : pixels) {
    seed = seed * 1103515245u + 12345u;
    pixel = static_cast<unsigned char>(seed >> 16);
  }
  return encode_pixels(pixels, side, side, 3, EncoderSettings{95, false, false, 0, {}});
}

inline bool has_tool(const std::string& name) {
  std::string ignored;
  return run_shell("command -v " + name, ignored);
}

using Reader = std::vector<records::FileRecord> (*)(platform::FileHandle, std::uint64_t,
                                                    std::uint64_t, std::uint64_t);

// The records `reader` finds in the image file at `path`, taken as one volume.
inline std::vector<records::FileRecord> records_of(Reader reader, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const auto size = static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_END));
  std::vector<records::FileRecord> found = reader(fd, size, 0, size);
  ::close(fd);
  return found;
}

// The bytes of `image` that the record's pieces name, in their order.
inline Bytes piece_bytes(const Bytes& image, const records::FileRecord& record) {
  Bytes bytes;
  for (const ByteRun& piece : record.pieces) {
    if (piece.offset > image.size() || piece.length > image.size() - piece.offset) return "";
    bytes += image.substr(piece.offset, piece.length);
  }
  return bytes;
}

// The record of the file at `path`, where `source` names it; null when there is none.
inline const records::FileRecord* find_record(const std::vector<records::FileRecord>& found,
                                              const std::string& path, const std::string& source) {
  for (const records::FileRecord& record : found)
    if (record.path == path && record.source == source) return &record;
  return nullptr;
}

// The volume mounted by ntfs-3g in the foreground, unmounted (and waited for) when it goes.
class Mounted {
 public:
  Mounted(const std::string& image, const std::string& point) : point_(point) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("ntfs-3g", "ntfs-3g", "-o", "no_detach", image.c_str(), point.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 100 && !mounted_; ++i) {
      std::string out;
      mounted_ = run_shell("mountpoint -q '" + point + "'", out);
      if (!mounted_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  ~Mounted() { unmount(); }
  bool mounted() const { return mounted_; }
  // Unmounts it and waits for the driver to have written everything and ended.
  void unmount() {
    std::string out;
    if (mounted_) run_shell("umount '" + point_ + "'", out);
    mounted_ = false;
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  std::string point_;
  pid_t pid_ = -1;
  bool mounted_ = false;
};

}  // namespace test
