#include "carving/input_stream.h"

#include <algorithm>
#include <cstring>

InputStream::InputStream(std::size_t capacity, ReadPath path, unsigned char* storage)
    : path_(path),
      capacity_(capacity > 0 ? capacity : 1),
      block_count_(path == ReadPath::FAST ? FAST_PATH_BLOCKS : 1),
      owned_(storage == nullptr ? new unsigned char[capacity_ * block_count_] : nullptr),
      storage_(storage == nullptr ? owned_.get() : storage),
      buffer_(storage_) {}

InputStream::~InputStream() { close(); }

bool InputStream::open(const char* path) {
  close();
  file_ = platform::open_for_reading(path);
  for (std::size_t i = 0; i < block_count_; ++i) blocks_[i] = Block{};
  current_ = 0;
  buffer_ = storage_;
  buffer_start_ = 0;
  next_ = filled_ = 0;
  file_position_ = 0;
  reads_ = 0;
  bytes_read_ = 0;
  failed_ = false;
  if (file_ == platform::NO_FILE) return false;
  // The scan reads the file from start to end, stepping back only within what it just read.
  platform::advise_sequential(file_);
  sparse_ = platform::may_have_holes(file_);
  return true;
}

void InputStream::close() {
  if (file_ != platform::NO_FILE) platform::close_file(file_);
  file_ = platform::NO_FILE;
}

std::size_t InputStream::block_holding(std::uint64_t target) const {
  if (failed_) return NO_BLOCK;
  for (std::size_t i = 0; i < block_count_; ++i) {
    const Block& block = blocks_[i];
    if (i != current_ && target >= block.start && target - block.start < block.filled) return i;
  }
  return NO_BLOCK;
}

std::size_t InputStream::oldest_block() const {
  std::size_t oldest = current_;
  for (std::size_t i = 0; i < block_count_; ++i) {
    if (i == current_) continue;
    if (oldest == current_ || blocks_[i].read_order < blocks_[oldest].read_order) oldest = i;
  }
  return oldest;
}

void InputStream::use_block(std::size_t index) {
  blocks_[current_].start = buffer_start_;
  blocks_[current_].filled = filled_;
  current_ = index;
  buffer_ = storage_ + index * capacity_;
  buffer_start_ = blocks_[index].start;
  filled_ = blocks_[index].filled;
  next_ = 0;
}

bool InputStream::refill() {
  if (failed_) return false;
  const std::uint64_t end = buffer_start_ + filled_;
  const std::size_t held = block_holding(end);
  if (held != NO_BLOCK) {
    use_block(held);
    next_ = static_cast<std::size_t>(end - buffer_start_);
    return true;
  }
  // An empty current block (after a seek away from every block, or at the end) is read into.
  if (filled_ > 0) use_block(oldest_block());
  buffer_start_ = end;
  next_ = filled_ = 0;
  if (file_position_ != end) {
    if (!platform::seek_to(file_, end)) {
      failed_ = true;
      return false;
    }
    file_position_ = end;
  }
  const std::ptrdiff_t got = platform::read_some(file_, buffer_, capacity_);
  if (got < 0) {
    failed_ = true;
    return false;
  }
  filled_ = static_cast<std::size_t>(got);
  file_position_ += filled_;
  bytes_read_ += filled_;
  blocks_[current_].read_order = ++reads_;
  return got > 0;
}

int InputStream::refill_and_read() {
  if (!refill()) return failed_ ? READ_FAILED : END_OF_INPUT;
  return buffer_[next_++];
}

int InputStream::search_for(unsigned char value, std::uint64_t limit) {
  if (failed_) return READ_FAILED;
  if (path_ == ReadPath::BYTES) return skip_to_by_bytes(value, limit);
  for (;;) {
    if (offset() >= limit) return LIMIT_REACHED;
    const unsigned char* held = buffer_ + next_;
    const std::size_t within =
        static_cast<std::size_t>(std::min<std::uint64_t>(filled_ - next_, limit - offset()));
    const void* found = std::memchr(held, value, within);
    if (found != nullptr) {
      next_ += static_cast<std::size_t>(static_cast<const unsigned char*>(found) - held) + 1;
      return value;
    }
    next_ += within;
    if (offset() >= limit) return LIMIT_REACHED;
    // A hole reads as zeros: the search for any other byte passes over it unread, and goes on
    // from where data resumes, or from the limit.
    if (value != 0 && passed_over_hole(limit)) continue;
    if (!refill()) return failed_ ? READ_FAILED : END_OF_INPUT;
  }
}

bool InputStream::passed_over_hole(std::uint64_t limit) {
  const std::uint64_t end = buffer_start_ + filled_;
  if (failed_ || file_position_ != end || block_holding(end) != NO_BLOCK) return false;
  const std::uint64_t data = platform::data_from(file_, end);
  if (data == end) return false;
  seek(std::min(data, limit));
  return true;
}

std::uint64_t InputStream::pass_hole(std::uint64_t limit) {
  if (path_ != ReadPath::FAST || !sparse_ || failed_ || limit == 0) return 0;
  const std::uint64_t at = offset();
  if (file_position_ != at) {
    if (!platform::seek_to(file_, at)) return 0;
    file_position_ = at;
  }
  const std::uint64_t data = platform::data_from(file_, at);
  if (data <= at) return 0;
  const std::uint64_t passed = std::min(data - at, limit);
  seek(at + passed);
  return passed;
}

std::uint64_t InputStream::data_run(std::uint64_t limit) {
  if (path_ != ReadPath::FAST || !sparse_ || failed_) return limit;
  const std::uint64_t at = offset();
  if (file_position_ != at) {
    if (!platform::seek_to(file_, at)) return limit;
    file_position_ = at;
  }
  const std::uint64_t hole = platform::hole_from(file_, at);
  return hole > at ? std::min(hole - at, limit) : limit;
}

bool InputStream::skip(std::uint64_t count) {
  // More than a block further on than the stream holds, bytes are not read to be passed over:
  // where the file can say where it ends, the stream moves there at once.
  const std::size_t held = filled_ - next_;
  if (!failed_ && count > held && count - held > capacity_) {
    const std::uint64_t target = offset() + count;
    if (block_holding(target) == NO_BLOCK) {
      const std::uint64_t size = platform::file_size(file_);
      file_position_ = UNKNOWN_POSITION;
      if (size != UINT64_MAX) {
        if (target <= size) {
          seek(target);
          return true;
        }
        // The input ends first: the offset stands at its end, as if it had been read to there.
        seek(std::max(size, offset()));
        return false;
      }
    }
  }
  if (path_ == ReadPath::BYTES) return skip_by_bytes(count);
  for (;;) {
    const std::size_t left = filled_ - next_;
    if (count <= left) {
      next_ += static_cast<std::size_t>(count);
      return true;
    }
    count -= left;
    next_ = filled_;
    if (!refill()) return false;
  }
}

std::size_t InputStream::take(const unsigned char** bytes, std::uint64_t limit) {
  if (limit == 0) return 0;
  if (next_ == filled_ && !refill()) {
    failed_ = true;
    return 0;
  }
  const std::size_t taken =
      static_cast<std::size_t>(std::min<std::uint64_t>(limit, filled_ - next_));
  *bytes = buffer_ + next_;
  next_ += taken;
  return taken;
}

int InputStream::skip_to_by_bytes(unsigned char value, std::uint64_t limit) {
  for (;;) {
    if (offset() >= limit) return LIMIT_REACHED;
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

void InputStream::seek(std::uint64_t target) {
  if (target >= buffer_start_ && target - buffer_start_ <= filled_) {
    // Still inside the current block: no system call.
    next_ = static_cast<std::size_t>(target - buffer_start_);
    return;
  }
  const std::size_t held = block_holding(target);
  if (held != NO_BLOCK) {
    use_block(held);
    next_ = static_cast<std::size_t>(target - buffer_start_);
    return;
  }
  // No block holds it: the next read fills the oldest block from there.
  use_block(oldest_block());
  buffer_start_ = target;
  next_ = filled_ = 0;
}
