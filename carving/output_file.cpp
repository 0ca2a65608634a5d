/*
 * Gathers small appends in a caller-supplied buffer and passes them to the file in order; large
 * blocks and holes bypass the buffer once it is flushed. The first failure sticks in failed_, so
 * later appends still count in size_ but write nothing. A created file ends through finish() or
 * discard(), with the destructor as fallback.
 */
#include "carving/output_file.h"

#include <algorithm>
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
  // used_ stays within capacity_, so the subtraction cannot wrap. With capacity 8 and 6 bytes
  // held, 3 more exceed the 2 free: the 6 are flushed and the 3 start the buffer.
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
  // The read below overwrites the buffer, so pending bytes must go out first.
  flush();
  const std::size_t most = static_cast<std::size_t>(std::min<std::uint64_t>(count, capacity_));
  const std::ptrdiff_t got = platform::read_at(from, buffer_, most, offset);
  if (got < 0) return READ_FAILED;
  if (got == 0) return 0;
  const auto size = static_cast<std::size_t>(got);
  if (!failed_) failed_ = !platform::write_all(file_, buffer_, size);
  size_ += size;
  ends_in_hole_ = false;
  return got;
}

void OutputFile::flush() {
  if (!failed_ && used_ > 0) failed_ = !platform::write_all(file_, buffer_, used_);
  // Emptied even after a failure, so later small writes still fit.
  used_ = 0;
}

bool OutputFile::finish() {
  flush();
  // Bytes skipped at the end make no file longer until its size is set.
  if (!failed_ && ends_in_hole_) failed_ = !platform::set_size(file_, size_);
  const bool closed = failed_ ? platform::close_file(file_) : platform::close_output(file_);
  // Cleared so that the destructor does not close and remove the file again.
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
