// Reading a volume's bytes for the record readers: only inside the volume and the input, whole
// reads or none, and the big-endian numbers the records hold (the little-endian ones are
// bytes.h's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "recover/records/bytes.h"

namespace records {

inline std::uint32_t big32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The bytes of one volume: `size` bytes from `offset` in the input, cut to the input's end.
class VolumeReader {
 public:
  VolumeReader(platform::FileHandle fd, std::uint64_t input_size, std::uint64_t offset,
               std::uint64_t size)
      : fd_(fd), offset_(offset) {
    size_ = offset >= input_size ? 0 : (size < input_size - offset ? size : input_size - offset);
  }

  std::uint64_t size() const { return size_; }
  // The input offset of the volume's byte `at`.
  std::uint64_t input_offset(std::uint64_t at) const { return offset_ + at; }
  // Whether `length` bytes from `at` lie inside the volume (and the input).
  bool holds(std::uint64_t at, std::uint64_t length) const {
    return at <= size_ && length <= size_ - at;
  }

  // Reads `length` bytes from the volume's byte `at`: false unless all of them lie inside it
  // and were read.
  bool read(std::uint64_t at, std::size_t length, unsigned char* buffer) const {
    if (!holds(at, length)) return false;
    std::size_t done = 0;
    while (done < length) {
      const std::ptrdiff_t got =
          platform::read_at(fd_, buffer + done, length - done, offset_ + at + done);
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }
  bool read(std::uint64_t at, std::size_t length, std::vector<unsigned char>& buffer) const {
    buffer.resize(length);
    return read(at, length, buffer.data());
  }

 private:
  platform::FileHandle fd_;
  std::uint64_t offset_;
  std::uint64_t size_;
};

}  // namespace records
