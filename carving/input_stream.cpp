#include "carving/input_stream.h"

#include "carving/output_file.h"

InputStream::InputStream(std::size_t capacity)
    : buffer_(new unsigned char[capacity > 0 ? capacity : 1]),
      capacity_(capacity > 0 ? capacity : 1) {}

InputStream::~InputStream() { close(); }

bool InputStream::open(const char* path) {
  close();
  file_ = platform::open_for_reading(path);
  buffer_start_ = 0;
  next_ = filled_ = 0;
  seek_pending_ = false;
  failed_ = false;
  return file_ != platform::NO_FILE;
}

void InputStream::close() {
  if (file_ != platform::NO_FILE) platform::close_file(file_);
  file_ = platform::NO_FILE;
}

int InputStream::refill_and_read() {
  if (failed_) return READ_FAILED;
  buffer_start_ += filled_;
  next_ = filled_ = 0;
  if (seek_pending_) {
    if (!platform::seek_to(file_, buffer_start_)) {
      failed_ = true;
      return READ_FAILED;
    }
    seek_pending_ = false;
  }
  const std::ptrdiff_t got = platform::read_some(file_, buffer_.get(), capacity_);
  if (got < 0) {
    failed_ = true;
    return READ_FAILED;
  }
  if (got == 0) return END_OF_INPUT;
  filled_ = static_cast<std::size_t>(got);
  return buffer_[next_++];
}

int InputStream::skip_to(unsigned char value) {
  for (;;) {
    const int byte = read_byte();
    if (byte < 0 || byte == value) return byte;
  }
}

bool InputStream::skip(std::uint64_t count) {
  for (; count > 0; --count) {
    if (read_byte() < 0) return false;
  }
  return true;
}

bool InputStream::copy_to(OutputFile& output, std::uint64_t count) {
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
