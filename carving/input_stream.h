// The input file as a stream of bytes with absolute 64-bit offsets, read through a buffer of
// its own. A read gives a byte (0..255), the end of input, or a read failure, never confused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "carving/platform.h"

class OutputFile;

// How skip_to, skip and copy_to move over the bytes. Both paths fill the buffer at the same
// offsets and give the same results; BYTES, one byte at a time, is the plain reference that
// the tests hold FAST to.
enum class ReadPath {
  BYTES,  // every byte through read_byte()
  FAST,   // memchr for the byte sought, moves within the buffer, copies in blocks
};

class InputStream {
 public:
  static constexpr int END_OF_INPUT = -1;
  static constexpr int READ_FAILED = -2;
  static constexpr std::size_t DEFAULT_CAPACITY = 256 * 1024;

  // `capacity` is the buffer size in bytes (at least 1); tests use tiny ones to cross every
  // buffer boundary.
  explicit InputStream(std::size_t capacity = DEFAULT_CAPACITY, ReadPath path = ReadPath::FAST);
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;
  ~InputStream();

  // Opens `path` for reading. Returns false when it cannot be opened.
  bool open(const char* path);
  void close();

  // The next byte, END_OF_INPUT, or READ_FAILED (then and ever after, failed() is true).
  int read_byte() {
    if (next_ < filled_) return buffer_[next_++];
    return refill_and_read();
  }

  // Reads bytes until it has read one equal to `value`, and returns that value; END_OF_INPUT
  // or READ_FAILED when none comes first.
  int skip_to(unsigned char value);

  // Passes over `count` bytes. Returns false when the input ends or fails first; at the end of
  // input the offset then stands at the input's size.
  bool skip(std::uint64_t count);

  // Copies the next `count` bytes to `output`. Returns false when the input ends or fails
  // before they are all read; those bytes were scanned once already, so an early end means the
  // input changed under us and counts as a read failure.
  bool copy_to(OutputFile& output, std::uint64_t count);

  // True once a read or a repositioning has failed.
  bool failed() const { return failed_; }

  // The offset of the next byte to be read.
  std::uint64_t offset() const { return buffer_start_ + next_; }

  // Makes `target` the offset of the next byte to be read. A failure to reposition the file
  // shows as a read failure at the next read.
  void seek(std::uint64_t target);

 private:
  // Replaces the buffer, all read, with the bytes that follow it. Returns false at the end of
  // input or on a read failure (then failed() is true).
  bool refill();
  int refill_and_read();

  int skip_to_by_bytes(unsigned char value);
  bool skip_by_bytes(std::uint64_t count);
  bool copy_to_by_bytes(OutputFile& output, std::uint64_t count);

  platform::FileHandle file_ = platform::NO_FILE;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t capacity_;
  ReadPath path_;
  std::uint64_t buffer_start_ = 0;  // offset of buffer_[0]
  std::size_t next_ = 0;            // index of the next byte to read
  std::size_t filled_ = 0;          // bytes held in the buffer
  bool seek_pending_ = false;       // the file's own position is not at buffer_start_ + filled_
  bool failed_ = false;
};
