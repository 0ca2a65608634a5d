#include "carving/output_file.h"

#include <cstring>

OutputFile::~OutputFile() {
  if (file_ != platform::NO_FILE) discard();
}

platform::CreateResult OutputFile::create(platform::Folder folder, const char* full,
                                          const char* leaf) {
  const platform::CreateResult result = platform::create_exclusive(folder, full, leaf, &file_);
  if (result == platform::CreateResult::CREATED) {
    folder_ = folder;
    full_ = full;
    leaf_ = leaf;
    failed_ = false;
    ends_in_hole_ = false;
    system_copies_ = true;
    size_ = 0;
    used_ = 0;
  }
  return result;
}

void OutputFile::write(const unsigned char* data, std::size_t size) {
  if (size == 0) return;
  size_ += size;
  ends_in_hole_ = false;
  if (size >= capacity_) {
    // A large block goes to the file directly, after what is already buffered.
    flush();
    if (!failed_) failed_ = !platform::write_all(file_, data, size);
    return;
  }
  if (size > capacity_ - used_) flush();
  std::memcpy(buffer_ + used_, data, size);
  used_ += size;
}

void OutputFile::write_hole(std::uint64_t count) {
  if (count == 0) return;
  flush();
  if (!failed_) failed_ = !platform::skip_ahead(file_, count);
  size_ += count;
  ends_in_hole_ = true;
}

std::int64_t OutputFile::copy_from(platform::FileHandle from, std::uint64_t offset,
                                   std::uint64_t count) {
  if (!system_copies_ || failed_ || count == 0) return SYSTEM_CANNOT;
  flush();
  if (failed_) return SYSTEM_CANNOT;
  const std::int64_t copied = platform::copy_range(from, offset, file_, count);
  if (copied < 0) {
    // Whatever the reason, write() tells a write failure from a read failure.
    system_copies_ = false;
    return SYSTEM_CANNOT;
  }
  size_ += static_cast<std::uint64_t>(copied);
  if (copied > 0) ends_in_hole_ = false;
  return copied;
}

void OutputFile::flush() {
  if (!failed_ && used_ > 0) failed_ = !platform::write_all(file_, buffer_, used_);
  used_ = 0;
}

bool OutputFile::finish() {
  flush();
  // Bytes skipped at the end make no file longer until its size is set.
  if (!failed_ && ends_in_hole_) failed_ = !platform::set_size(file_, size_);
  const bool closed = failed_ ? platform::close_file(file_) : platform::close_output(file_);
  file_ = platform::NO_FILE;
  if (failed_ || !closed) {
    platform::remove_file(folder_, full_, leaf_);
    return false;
  }
  return true;
}

void OutputFile::discard() {
  platform::close_file(file_);
  file_ = platform::NO_FILE;
  platform::remove_file(folder_, full_, leaf_);
}
