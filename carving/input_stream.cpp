#include "carving/input_stream.h"

#include <algorithm>
#include <cstring>

InputStream::InputStream(std::size_t capacity, ReadPath path, unsigned char* storage)
    : path_(path),
      capacity_(capacity > 0 ? capacity : 1),
      owned_(storage == nullptr ? new unsigned char[capacity_ * BLOCKS] : nullptr) {
  unsigned char* bytes = storage == nullptr ? owned_.get() : storage;
  for (std::size_t i = 0; i < BLOCKS; ++i) blocks_[i].bytes = bytes + i * capacity_;
}

InputStream::~InputStream() { close(); }

bool InputStream::open(const char* path) {
  close();
  file_ = platform::open_for_reading(path);
  for (Block& block : blocks_) {
    block.start = UNUSED;
    block.filled = 0;
    block.used = 0;
  }
  current_ = 0;
  offset_ = 0;
  uses_ = 0;
  streamed_ = 0;
  seekable_ = true;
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

void InputStream::fail() {
  failed_ = true;
  // Nothing held is served any more.
  for (Block& block : blocks_) {
    block.start = UNUSED;
    block.filled = 0;
  }
}

bool InputStream::holds(std::uint64_t at) const {
  for (const Block& block : blocks_) {
    if (at - block.start < block.filled) return true;
  }
  return false;
}

std::uint64_t InputStream::held_from(std::uint64_t end) const {
  std::uint64_t from = end;
  // Each block that holds the byte before `from` takes it back to the block's start.
  for (std::size_t looks = 0; looks < BLOCKS && from > 0; ++looks) {
    for (const Block& block : blocks_) {
      if (from - 1 - block.start < block.filled) from = block.start;
    }
  }
  return from;
}

InputStream::Block& InputStream::block_for(std::uint64_t start) {
  Block* oldest = &blocks_[0];
  for (Block& block : blocks_) {
    if (block.start == start) return block;
    if (block.used < oldest->used) oldest = &block;
  }
  oldest->start = start;
  oldest->filled = 0;
  return *oldest;
}

bool InputStream::fill(Block& block) {
  const std::uint64_t from = block.start + block.filled;
  unsigned char* into = block.bytes + block.filled;
  const std::size_t room = capacity_ - block.filled;
  std::ptrdiff_t got = platform::NOT_SEEKABLE;
  if (seekable_) {
    got = platform::read_at(file_, into, room, from);
    // A pipe or a terminal: read in order from here on.
    if (got == platform::NOT_SEEKABLE) seekable_ = false;
  }
  if (!seekable_) {
    // A stream goes neither back nor ahead unread.
    if (from != streamed_) {
      fail();
      return false;
    }
    got = platform::read_some(file_, into, room);
    if (got > 0) streamed_ += static_cast<std::uint64_t>(got);
  }
  if (got < 0) {
    fail();
    return false;
  }
  block.filled += static_cast<std::size_t>(got);
  bytes_read_ += static_cast<std::uint64_t>(got);
  return got > 0;
}

bool InputStream::bring(std::uint64_t at) {
  if (failed_) return false;
  const std::uint64_t start = at - at % capacity_;
  // A stream is read through to the block asked for: it cannot skip ahead.
  while (!seekable_ && streamed_ < start) {
    Block& passed = block_for(streamed_ - streamed_ % capacity_);
    passed.used = ++uses_;
    if (!fill(passed)) return false;
  }
  Block& block = block_for(start);
  block.used = ++uses_;
  current_ = static_cast<std::size_t>(&block - blocks_);
  while (at - block.start >= block.filled) {
    if (!fill(block)) return false;
  }
  return true;
}

std::uint64_t InputStream::end_before(std::uint64_t at) {
  if (!seekable_) return streamed_;
  const std::uint64_t size = platform::file_size(file_);
  return size == UINT64_MAX ? at : std::min(size, at);
}

int InputStream::read_byte_slowly() {
  if (!bring(offset_)) return failed_ ? READ_FAILED : END_OF_INPUT;
  return read_byte();
}

int InputStream::search_for(unsigned char value, std::uint64_t limit) {
  for (;;) {
    if (failed_) return READ_FAILED;
    if (offset_ >= limit) return LIMIT_REACHED;
    if (path_ == ReadPath::BYTES) {
      const int byte = read_byte();
      if (byte < 0 || byte == value) return byte;
      continue;
    }
    const Block& block = blocks_[current_];
    const std::uint64_t at = offset_ - block.start;
    if (at >= block.filled) {
      // A hole reads as zeros: the search for any other byte passes over it unread, and goes
      // on from where data resumes, or from the limit.
      if (value != 0 && sparse_ && !holds(offset_)) {
        const std::uint64_t data = platform::data_from(file_, offset_);
        if (data > offset_) {
          offset_ = std::min(data, limit);
          continue;
        }
      }
      if (!bring(offset_)) return failed_ ? READ_FAILED : END_OF_INPUT;
      continue;
    }
    const unsigned char* held = block.bytes + at;
    const std::size_t within =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.filled - at, limit - offset_));
    const void* found = std::memchr(held, value, within);
    if (found != nullptr) {
      offset_ += static_cast<std::size_t>(static_cast<const unsigned char*>(found) - held) + 1;
      return value;
    }
    offset_ += within;
  }
}

namespace {

// The first byte in [from, last) that is `value` and whose next byte `ends` accepts, or `last`.
// Bytes after a `value` that are passed over need no care: only a `value` can start a pair,
// and a `value` passed over as the second of a pair starts the next one itself.
const unsigned char* find_pair(const unsigned char* from, const unsigned char* last,
                               unsigned char value, const InputStream::PairEnds& ends) {
  while (from < last) {
    const auto* found = static_cast<const unsigned char*>(
        std::memchr(from, value, static_cast<std::size_t>(last - from)));
    if (found == nullptr) return last;
    // Pairs one after the other (a run of FF, FF 00 or RSTn over and over) are looked at one
    // after the other, not with a call each.
    for (;;) {
      if (ends[found[1]]) return found;
      const unsigned char* next = found[1] == value ? found + 1 : found + 2;
      if (next >= last || *next != value) {
        from = next;
        break;
      }
      found = next;
    }
  }
  return last;
}

}  // namespace

int InputStream::skip_to_pair_by_bytes(unsigned char value, const PairEnds& ends,
                                       std::uint64_t limit) {
  int byte = skip_to(value, limit);
  for (;;) {
    if (byte < 0) return byte;
    const int next = read_byte();
    if (next < 0 || ends[next]) return next;
    // A `value` read second starts the next pair itself.
    byte = next == value ? (offset_ - 1 < limit ? value : LIMIT_REACHED) : skip_to(value, limit);
  }
}

int InputStream::skip_to_pair(unsigned char value, const PairEnds& ends, std::uint64_t limit) {
  const std::uint64_t from = offset_;
  const int found = search_pair(value, ends, limit);
  // The byte at the limit may have been read as the second of a pair passed over: the search
  // that goes on from there reads it again, which is all the same.
  if (found == LIMIT_REACHED) offset_ = std::max(from, limit);
  return found;
}

int InputStream::search_pair(unsigned char value, const PairEnds& ends, std::uint64_t limit) {
  if (path_ == ReadPath::BYTES) return skip_to_pair_by_bytes(value, ends, limit);
  for (;;) {
    if (failed_) return READ_FAILED;
    if (offset_ >= limit) return LIMIT_REACHED;
    const Block& block = blocks_[current_];
    const std::uint64_t at = offset_ - block.start;
    // Within the block the pairs are looked at in place; one that crosses its end, or a block
    // still to be brought, goes the plain way, one pair at a time.
    if (block.filled == 0 || at >= block.filled - 1) {
      const int first = skip_to(value, limit);
      if (first < 0) return first;
      const int next = read_byte();
      if (next < 0 || ends[next]) return next;
      if (next == value) offset_ -= 1;
      continue;
    }
    // A pair must start before the block's last byte, and before the limit.
    const std::uint64_t end = std::min<std::uint64_t>(block.filled - 1, limit - block.start);
    const unsigned char* last = block.bytes + end;
    const unsigned char* found = find_pair(block.bytes + at, last, value, ends);
    if (found != last) {
      offset_ = block.start + static_cast<std::uint64_t>(found - block.bytes) + 2;
      return found[1];
    }
    // The block's last byte, or the limit, starts the next look.
    offset_ = block.start + end;
  }
}

int InputStream::skip_past(unsigned char value, std::uint64_t limit) {
  for (;;) {
    if (failed_) return READ_FAILED;
    if (offset_ >= limit) return LIMIT_REACHED;
    const Block& block = blocks_[current_];
    const std::uint64_t at = offset_ - block.start;
    if (path_ == ReadPath::BYTES || at >= block.filled) {
      const int byte = read_byte();
      if (byte != value) return byte;
      continue;
    }
    const std::uint64_t end = std::min<std::uint64_t>(block.filled, limit - block.start);
    const unsigned char* from = block.bytes + at;
    const unsigned char* last = block.bytes + end;
    const unsigned char* byte = from;
    while (byte < last && *byte == value) ++byte;
    offset_ += static_cast<std::uint64_t>(byte - from);
    if (byte < last) {
      ++offset_;
      return *byte;
    }
  }
}

bool InputStream::skip(std::uint64_t count) {
  if (count == 0) return true;
  if (failed_) return false;
  const std::uint64_t target = offset_ + count;
  // Whatever the block of the last byte passed over, bringing it tells whether it is there.
  if (bring(target - 1)) {
    offset_ = target;
    return true;
  }
  if (!failed_) offset_ = std::max(offset_, end_before(target));
  return false;
}

std::size_t InputStream::take(const unsigned char** bytes, std::uint64_t limit) {
  if (limit == 0) return 0;
  if (!bring(offset_)) {
    fail();
    return 0;
  }
  const Block& block = blocks_[current_];
  const std::uint64_t at = offset_ - block.start;
  const std::size_t taken =
      static_cast<std::size_t>(std::min<std::uint64_t>(limit, block.filled - at));
  *bytes = block.bytes + at;
  offset_ += taken;
  return taken;
}

std::uint64_t InputStream::pass_hole(std::uint64_t limit) {
  if (path_ != ReadPath::FAST || !sparse_ || failed_ || limit == 0) return 0;
  const std::uint64_t data = platform::data_from(file_, offset_);
  if (data <= offset_) return 0;
  const std::uint64_t passed = std::min(data - offset_, limit);
  offset_ += passed;
  return passed;
}

std::uint64_t InputStream::data_run(std::uint64_t limit) {
  if (path_ != ReadPath::FAST || !sparse_ || failed_) return limit;
  const std::uint64_t hole = platform::hole_from(file_, offset_);
  return hole > offset_ ? std::min(hole - offset_, limit) : limit;
}
