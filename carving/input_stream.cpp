#include "carving/input_stream.h"

#include <algorithm>
#include <cstring>

#include "carving/output_file.h"

InputStream::InputStream(std::size_t capacity, ReadPath path)
    : buffer_(new unsigned char[capacity > 0 ? capacity : 1]),
      capacity_(capacity > 0 ? capacity : 1),
      path_(path) {}

InputStream::~InputStream() { close(); }

bool InputStream::open(const char* path) {
  close();
  file_ = platform::open_for_reading(path);
  buffer_start_ = 0;
  next_ = filled_ = 0;
  seek_pending_ = false;
  failed_ = false;
  if (file_ == platform::NO_FILE) return false;
  // The scan reads the file from start to end, stepping back only within what it just read.
  platform::advise_sequential(file_);
  return true;
}

void InputStream::close() {
  if (file_ != platform::NO_FILE) platform::close_file(file_);
  file_ = platform::NO_FILE;
}

bool InputStream::refill() {
  if (failed_) return false;
  buffer_start_ += filled_;
  next_ = filled_ = 0;
  if (seek_pending_) {
    if (!platform::seek_to(file_, buffer_start_)) {
      failed_ = true;
      return false;
    }
    seek_pending_ = false;
  }
  const std::ptrdiff_t got = platform::read_some(file_, buffer_.get(), capacity_);
  if (got < 0) {
    failed_ = true;
    return false;
  }
  filled_ = static_cast<std::size_t>(got);
  return got > 0;
}

int InputStream::refill_and_read() {
  if (!refill()) return failed_ ? READ_FAILED : END_OF_INPUT;
  return buffer_[next_++];
}

int InputStream::skip_to(unsigned char value) {
  if (path_ == ReadPath::BYTES) return skip_to_by_bytes(value);
  for (;;) {
    const unsigned char* held = buffer_.get() + next_;
    const void* found = std::memchr(held, value, filled_ - next_);
    if (found != nullptr) {
      next_ += static_cast<std::size_t>(static_cast<const unsigned char*>(found) - held) + 1;
      return value;
    }
    next_ = filled_;
    if (!refill()) return failed_ ? READ_FAILED : END_OF_INPUT;
  }
}

bool InputStream::skip(std::uint64_t count) {
  if (path_ == ReadPath::BYTES) return skip_by_bytes(count);
  for (;;) {
    const std::size_t held = filled_ - next_;
    if (count <= held) {
      next_ += static_cast<std::size_t>(count);
      return true;
    }
    count -= held;
    next_ = filled_;
    if (!refill()) return false;
  }
}

bool InputStream::copy_to(OutputFile& output, std::uint64_t count) {
  if (path_ == ReadPath::BYTES) return copy_to_by_bytes(output, count);
  while (count > 0 && !output.failed()) {
    if (next_ == filled_ && !refill()) {
      failed_ = true;
      return false;
    }
    const std::size_t block = static_cast<std::size_t>(std::min<std::uint64_t>(count, filled_ - next_));
    output.write(buffer_.get() + next_, block);
    next_ += block;
    count -= block;
  }
  return true;
}

int InputStream::skip_to_by_bytes(unsigned char value) {
  for (;;) {
    const int byte = read_byte();
    if (byte < 0 || byte == value) return byte;
  }
}

bool InputStream::skip_by_bytes(std::uint64_t count) {
  for (; count > 0; --count) {
    if (read_byte() < 0) return false;
  }
  return true;
}

bool InputStream::copy_to_by_bytes(OutputFile& output, std::uint64_t count) {
  for (; count > 0 && !output.failed(); --count) {
    const int byte = read_byte();
    if (byte < 0) {
      failed_ = true;
      return false;
    }
    output.put(static_cast<unsigned char>(byte));
  }
  return true;
}

void InputStream::seek(std::uint64_t target) {
  if (target >= buffer_start_ && target - buffer_start_ <= filled_) {
    // Still inside the buffer: no system call.
    next_ = static_cast<std::size_t>(target - buffer_start_);
    return;
  }
  buffer_start_ = target;
  next_ = filled_ = 0;
  seek_pending_ = true;
}
