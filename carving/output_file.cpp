#include "carving/output_file.h"

#include <cstring>

OutputFile::~OutputFile() {
  if (file_ != platform::NO_FILE) discard();
}

platform::CreateResult OutputFile::create(const char* path) {
  const platform::CreateResult result = platform::create_exclusive(path, &file_);
  if (result == platform::CreateResult::CREATED) {
    path_ = path;
    failed_ = false;
    used_ = 0;
  }
  return result;
}

void OutputFile::write(const unsigned char* data, std::size_t size) {
  if (size >= CAPACITY) {
    // A large block goes to the file directly, after what is already buffered.
    flush();
    if (!failed_) failed_ = !platform::write_all(file_, data, size);
    return;
  }
  if (size > CAPACITY - used_) flush();
  std::memcpy(buffer_ + used_, data, size);
  used_ += size;
}

void OutputFile::flush() {
  if (!failed_ && used_ > 0) failed_ = !platform::write_all(file_, buffer_, used_);
  used_ = 0;
}

bool OutputFile::finish() {
  flush();
  const bool closed = platform::close_file(file_);
  file_ = platform::NO_FILE;
  if (failed_ || !closed) {
    platform::remove_file(path_.c_str());
    return false;
  }
  return true;
}

void OutputFile::discard() {
  platform::close_file(file_);
  file_ = platform::NO_FILE;
  platform::remove_file(path_.c_str());
}
