#include "recover/check/jpeg_check.h"

#include <algorithm>
#include <span>

#include "recover/decode/decoder.h"

namespace {

// The image's bytes read from its file a buffer at a time, by their offsets.
class ImageBytes final : public decode::ByteSource {
 public:
  ImageBytes(platform::FileHandle fd, std::uint64_t start, std::uint64_t size,
             unsigned char* buffer, std::size_t capacity)
      : fd_(fd), start_(start), size_(size), buffer_(buffer), capacity_(capacity) {}

  std::span<const unsigned char> next() override {
    const std::uint64_t left = size_ - given_;
    if (left == 0) return {};
    const std::ptrdiff_t got = platform::read_at(
        fd_, buffer_, static_cast<std::size_t>(std::min<std::uint64_t>(left, capacity_)),
        start_ + given_);
    if (got <= 0) {
      if (got < 0) read_failed_ = true;
      return {};
    }
    given_ += static_cast<std::uint64_t>(got);
    return {buffer_, static_cast<std::size_t>(got)};
  }

  // Whether a read of the file failed: then the image ended early for the decoder.
  bool read_failed() const { return read_failed_; }

 private:
  platform::FileHandle fd_;
  std::uint64_t start_;  // the image's offset in the file
  std::uint64_t size_;   // its bytes
  unsigned char* buffer_;
  std::size_t capacity_;
  std::uint64_t given_ = 0;  // bytes handed to the decoder so far
  bool read_failed_ = false;
};

}  // namespace

ImageChecker::ImageChecker() : buffer_(new unsigned char[BUFFER_SIZE]) {}

bool ImageChecker::hash(platform::FileHandle fd, std::uint64_t start, std::uint64_t size,
                        std::string& digest) {
  for (std::uint64_t read = 0; read < size;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - read, BUFFER_SIZE));
    const std::ptrdiff_t got = platform::read_at(fd, buffer_.get(), want, start + read);
    if (got <= 0) {
      digest_.finish();
      return false;
    }
    digest_.add(buffer_.get(), static_cast<std::size_t>(got));
    read += static_cast<std::uint64_t>(got);
  }
  digest = digest_.finish();
  return true;
}

bool ImageChecker::decode(platform::FileHandle fd, std::uint64_t start, std::uint64_t size,
                          std::uint64_t min_pixels, Check& check) {
  const std::string digest = check.digest;
  check = Check{};
  check.digest = digest;
  ImageBytes bytes(fd, start, size, buffer_.get(), BUFFER_SIZE);
  const decode::Decoded decoded = decode::decode_stream(bytes, min_pixels, nullptr);
  check.has_dimensions = decoded.has_dimensions;
  check.width = decoded.width;
  check.height = decoded.height;
  switch (decoded.end) {
    case decode::Decoded::End::WHOLE:
      check.state = ImageState::WHOLE;
      break;
    case decode::Decoded::End::FAULT:
    case decode::Decoded::End::STOPPED:  // not met: no rows are told here
      check.state = ImageState::DAMAGED;
      check.failed_at = decoded.at;
      check.message = decoded.message;
      break;
    case decode::Decoded::End::UNSUPPORTED:
    case decode::Decoded::End::TOO_MANY_SCANS:
      check.state = ImageState::UNCHECKED;
      check.message = decoded.message;
      break;
    case decode::Decoded::End::TOO_FEW_PIXELS:
      check.too_few_pixels = true;
      break;
  }
  // An image whose frame header gives fewer pixels than asked for is left out, also when
  // decoding failed after that header.
  if (check.has_dimensions && std::uint64_t{check.width} * check.height < min_pixels)
    check.too_few_pixels = true;
  return !bytes.read_failed();
}

bool ImageChecker::check(platform::FileHandle fd, std::uint64_t start, std::uint64_t size,
                         std::uint64_t min_pixels, Check& check) {
  check = Check{};
  return hash(fd, start, size, check.digest) && decode(fd, start, size, min_pixels, check);
}
