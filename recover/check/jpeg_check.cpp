/*
 * Hashes an image's bytes, decodes them to judge whether the image is whole, and makes thumbnails
 * of photos stored in runs. The bytes reach the decoder through two sources that read by offset,
 * one for a single stretch of a file and one for a list of runs. The decoder pulls from them until
 * they return an empty span, which it sees as the end of the image. Whether that end came from a
 * failed read is known only to the source, so it is asked after each decode. A checker uses one
 * buffer and one digest for all its work, so two threads must not share it.
 */
#include "recover/check/jpeg_check.h"

#include <algorithm>
#include <atomic>
#include <span>
#include <thread>

#include "recover/decode/decoder.h"
#include "recover/decode/thumbnail.h"

namespace {

// The image's bytes read from its file a buffer at a time, by their offsets.
class ImageBytes final : public decode::ByteSource {
 public:
  ImageBytes(platform::FileHandle fd, std::uint64_t start, std::uint64_t size,
             unsigned char* buffer, std::size_t capacity)
      : fd_(fd), start_(start), size_(size), buffer_(buffer), capacity_(capacity) {}

  // The span points into the shared buffer, which the next call overwrites, so it holds good only
  // until then. A short read is no error: the next call goes on from given_.
  std::span<const unsigned char> next() override {
    const std::uint64_t left = size_ - given_;
    if (left == 0) return {};
    const std::ptrdiff_t got = platform::read_at(
        fd_, buffer_, static_cast<std::size_t>(std::min<std::uint64_t>(left, capacity_)),
        start_ + given_);
    // Only a negative result marks a failed read; zero just ends the stream.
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
  // Borrowed from the checker, and must outlive this object.
  unsigned char* buffer_;
  std::size_t capacity_;
  std::uint64_t given_ = 0;  // bytes handed to the decoder so far
  bool read_failed_ = false;
};

// The runs of a file read one after another, a buffer at a time.
class RunBytes final : public decode::ByteSource {
 public:
  RunBytes(platform::FileHandle fd, const std::vector<ByteRun>& runs) : fd_(fd), runs_(runs) {}

  std::span<const unsigned char> next() override {
    // A loop, not a single step, so that runs of length 0 are passed over too. With lengths 5, 0
    // and 7, finishing the first run moves run_ from 0 straight to 2.
    while (run_ < runs_.size() && done_ == runs_[run_].length) {
      ++run_;
      done_ = 0;
    }
    if (run_ == runs_.size()) return {};
    const ByteRun& run = runs_[run_];
    const std::ptrdiff_t got = platform::read_at(
        fd_, buffer_, static_cast<std::size_t>(std::min<std::uint64_t>(run.length - done_, SIZE)),
        run.offset + done_);
    // Zero counts as a failure here: a run with bytes still to give should not meet the end of the
    // file.
    if (got <= 0) {
      read_failed_ = true;
      return {};
    }
    done_ += static_cast<std::uint64_t>(got);
    return {buffer_, static_cast<std::size_t>(got)};
  }

  bool read_failed() const { return read_failed_; }

 private:
  static constexpr std::size_t SIZE = 64 * 1024;
  platform::FileHandle fd_;
  // A reference: the caller's list must outlive this object.
  const std::vector<ByteRun>& runs_;
  std::size_t run_ = 0;
  std::uint64_t done_ = 0;  // bytes of runs_[run_] given
  unsigned char buffer_[SIZE];
  bool read_failed_ = false;
};

}  // namespace

std::vector<unsigned char> thumbnail_of(platform::FileHandle fd, const std::vector<ByteRun>& runs) {
  RunBytes bytes(fd, runs);
  decode::Thumbnail thumbnail;
  // With 0 as the least number of pixels, no photo is too small to be decoded. How the decode
  // ended is not looked at, so a damaged photo goes on to encode() as well.
  const decode::Decoded decoded = decode::decode_stream(bytes, 0, &thumbnail);
  if (bytes.read_failed()) return {};
  return thumbnail.encode(decoded.width, decoded.height);
}

std::vector<std::vector<unsigned char>> thumbnails_of(
    platform::FileHandle fd, const std::vector<const std::vector<ByteRun>*>& photos,
    unsigned threads) {
  // Given its full size before any thread starts, so it never reallocates while they write into
  // it.
  std::vector<std::vector<unsigned char>> thumbnails(photos.size());
  std::atomic<std::size_t> next{0};
  // Each next++ hands an index to one thread alone, so no two write the same element and no lock
  // is needed. A thread that finishes a small photo takes the next one at once.
  const auto make_some = [&] {
    for (std::size_t i; (i = next++) < photos.size();) thumbnails[i] = thumbnail_of(fd, *photos[i]);
  };
  std::vector<std::thread> others;
  // The calling thread counts as one of them: 8 threads asked for and 3 photos give a count of 3,
  // so 2 more are started. With no photos none is started and make_some() returns at once.
  const std::size_t count = std::min<std::size_t>(std::max(threads, 1U), photos.size());
  for (std::size_t i = 1; i < count; ++i) others.emplace_back(make_some);
  make_some();
  for (std::thread& thread : others) thread.join();
  return thumbnails;
}

ImageChecker::ImageChecker() : buffer_(new unsigned char[BUFFER_SIZE]) {}

bool ImageChecker::hash(platform::FileHandle fd, std::uint64_t start, std::uint64_t size,
                        std::string& digest, std::vector<unsigned char>* head, HeadRule rule) {
  for (std::uint64_t read = 0; read < size;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - read, BUFFER_SIZE));
    const std::ptrdiff_t got = platform::read_at(fd, buffer_.get(), want, start + read);
    if (got <= 0) {
      // Empties the digest, or the bytes hashed so far would be mixed into the next image's.
      digest_.finish();
      return false;
    }
    // Only the first read can fill the head, as the buffer is overwritten by the next one. The
    // rule may ask for more bytes than came, hence the smaller of the two.
    if (read == 0 && head != nullptr && rule != nullptr) {
      const auto first = static_cast<std::size_t>(got);
      const std::size_t keep = std::min(first, rule(buffer_.get(), first, size));
      head->assign(buffer_.get(), buffer_.get() + keep);
    }
    digest_.add(buffer_.get(), static_cast<std::size_t>(got));
    read += static_cast<std::uint64_t>(got);
  }
  digest = digest_.finish();
  return true;
}

bool ImageChecker::decode(platform::FileHandle fd, std::uint64_t start, std::uint64_t size,
                          std::uint64_t min_pixels, Check& check, decode::RowSink* thumbnail) {
  // Saved over the reset below, as hash() has filled it in before.
  const std::string digest = check.digest;
  check = Check{};
  check.digest = digest;
  ImageBytes bytes(fd, start, size, buffer_.get(), BUFFER_SIZE);
  const decode::Decoded decoded = decode::decode_stream(bytes, min_pixels, thumbnail);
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
    // The state stays at its default, WHOLE, though the rows were not decoded: too_few_pixels has
    // to be looked at first.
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
  // When hashing fails nothing is decoded and check keeps its defaults, so its state means
  // something only when this returns true.
  return hash(fd, start, size, check.digest) && decode(fd, start, size, min_pixels, check);
}
