// The input file as a stream of bytes with absolute 64-bit offsets, seen through a window of a
// few blocks. A read gives a byte (0..255), the end of input, or a read failure, never
// confused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/platform.h"

// How the reader moves over the bytes; both see the file through the same blocks, and so give
// the same results on any input, a pipe included. BYTES is the plain reference that the tests
// hold FAST to.
enum class ReadPath {
  BYTES,  // every byte read or searched through read_byte()
  FAST,   // memchr for the byte sought, passing over holes unread
};

class InputStream {
 public:
  static constexpr int END_OF_INPUT = -1;
  static constexpr int READ_FAILED = -2;
  static constexpr int LIMIT_REACHED = -3;  // skip_to met its limit first
  static constexpr std::uint64_t NO_LIMIT = UINT64_MAX;
  static constexpr std::size_t DEFAULT_CAPACITY = 1024 * 1024;
  // Blocks the window holds. Going back to any byte of the last block but one costs no read:
  // to the start of an image that long, to copy it and then to search it for the images
  // inside.
  static constexpr std::size_t BLOCKS = 2;

  // `capacity` is the size in bytes (at least 1) of a block, which holds the bytes from a
  // multiple of it on; tests use tiny ones to cross every block boundary. The blocks are in
  // `storage`, BLOCKS * capacity bytes that outlive the stream, or, without it, in memory of
  // the stream's own.
  explicit InputStream(std::size_t capacity = DEFAULT_CAPACITY, ReadPath path = ReadPath::FAST,
                       unsigned char* storage = nullptr);
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;
  ~InputStream();

  // Opens `path` for reading. Returns false when it cannot be opened.
  bool open(const char* path);
  void close();
  // The open file, for copies the system makes itself.
  platform::FileHandle file() const { return file_; }

  // The next byte, END_OF_INPUT, or READ_FAILED (then and ever after, failed() is true).
  int read_byte() {
    const Block& block = blocks_[current_];
    const std::uint64_t at = offset_ - block.start;
    if (at < block.filled) {
      ++offset_;
      return block.bytes[at];
    }
    return read_byte_slowly();
  }

  // Reads bytes until it has read one equal to `value`, and returns that value; END_OF_INPUT
  // or READ_FAILED when none comes first. With a `limit`, reads no byte at or past that offset:
  // LIMIT_REACHED, with the offset at the limit, when none before it is `value`.
  int skip_to(unsigned char value, std::uint64_t limit = NO_LIMIT) {
    // In runs of markers the byte sought is often the next one: found without a call.
    const Block& block = blocks_[current_];
    const std::uint64_t at = offset_ - block.start;
    if (path_ == ReadPath::FAST && at < block.filled && block.bytes[at] == value &&
        offset_ < limit) {
      ++offset_;
      return value;
    }
    return search_for(value, limit);
  }

  // Reads bytes while they equal `value`, and returns the first that does not; END_OF_INPUT or
  // READ_FAILED when none comes first. With a `limit`, reads no byte at or past it:
  // LIMIT_REACHED, with the offset at the limit, when all bytes before it are `value`.
  int skip_past(unsigned char value, std::uint64_t limit = NO_LIMIT);

  // Which bytes end a pair search: a table of 256 answers.
  using PairEnds = bool[256];

  // Reads bytes until it has read `value` followed by a byte that `ends` accepts, and returns
  // that byte; END_OF_INPUT or READ_FAILED when none comes first. A byte after `value` that is
  // not accepted is read and passed over, unless it is `value` itself, which then starts the
  // pair again. With a `limit`, no pair starts at or past it: LIMIT_REACHED, with the offset at
  // the limit (or where it stood, past it already), when none before it is accepted.
  int skip_to_pair(unsigned char value, const PairEnds& ends, std::uint64_t limit = NO_LIMIT);

  // Passes over `count` bytes. Returns false when the input ends or fails first; at the end of
  // input the offset then stands at the input's size. Only the block of the last byte passed
  // over is read, where the file can be read at any offset.
  bool skip(std::uint64_t count);

  // Gives the next bytes to be read, up to `limit` of them, in place, and moves past them:
  // `*bytes` points at them, valid until the stream's next operation. Returns how many; 0 when
  // the input ends or fails first. An end there counts as a read failure: the bytes asked for
  // are those of an image scanned once already, so the input changed under us.
  std::size_t take(const unsigned char** bytes, std::uint64_t limit);

  // When the next byte to be read starts a hole (a range the file system keeps no data for,
  // which reads as zeros) on the fast path, moves past it, or past `limit` bytes of it, and
  // returns how many bytes it passed; else 0.
  std::uint64_t pass_hole(std::uint64_t limit);
  // How many of the next `limit` bytes come before the next hole: all of them but on the fast
  // path over a file that may hold holes.
  std::uint64_t data_run(std::uint64_t limit);

  // The first offset from which the blocks hold every byte up to `end`; `end` itself when they
  // do not hold the byte before it.
  std::uint64_t held_from(std::uint64_t end) const;

  // Marks the stream failed, as when bytes it was asked for turn out to be gone.
  void fail();
  // True once a read has failed.
  bool failed() const { return failed_; }

  // Bytes read from the file since it was opened.
  std::uint64_t bytes_read() const { return bytes_read_; }

  // The offset of the next byte to be read: the one record of where the stream stands.
  std::uint64_t offset() const { return offset_; }

  // Makes `target` the offset of the next byte to be read. Reads nothing: the next read brings
  // the block that holds it, or finds the end of the input or a failure there.
  void seek(std::uint64_t target) { offset_ = target; }

 private:
  // One block of the window: it holds the `filled` bytes from `start`, a multiple of the
  // capacity, on.
  struct Block {
    unsigned char* bytes = nullptr;
    std::uint64_t start = UNUSED;
    std::size_t filled = 0;
    std::uint64_t used = 0;  // when it was last brought forward: the least recent goes first
  };
  static constexpr std::uint64_t UNUSED = UINT64_MAX;

  int read_byte_slowly();
  // skip_to, all but its first look on the fast path.
  int search_for(unsigned char value, std::uint64_t limit);
  // skip_to_pair on the byte path, and wherever a pair crosses a block's end.
  int search_pair(unsigned char value, const PairEnds& ends, std::uint64_t limit);
  int skip_to_pair_by_bytes(unsigned char value, const PairEnds& ends, std::uint64_t limit);
  // Makes the current block one that holds the byte at `at`, reading it where need be.
  // Returns false at the end of input or on a read failure (then failed() is true).
  bool bring(std::uint64_t at);
  // Whether a block holds the byte at `at` already.
  bool holds(std::uint64_t at) const;
  // The block for the bytes from `start` on: the one holding them, or the least recently used,
  // emptied for them.
  Block& block_for(std::uint64_t start);
  // Reads more bytes into `block`, after those it holds. False at the end or on a failure.
  bool fill(Block& block);
  // Where the input ends, once a read has found it ending before `at`.
  std::uint64_t end_before(std::uint64_t at);

  platform::FileHandle file_ = platform::NO_FILE;
  ReadPath path_;
  std::size_t capacity_;
  std::unique_ptr<unsigned char[]> owned_;  // the storage, when the stream has its own
  Block blocks_[BLOCKS];
  std::size_t current_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t uses_ = 0;
  // A stream that cannot be read at an offset (a pipe) is read in order, as far as this.
  std::uint64_t streamed_ = 0;
  bool seekable_ = true;
  bool sparse_ = false;  // the file may hold holes
  bool failed_ = false;
  std::uint64_t bytes_read_ = 0;
};
