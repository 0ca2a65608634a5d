// The input file as a stream of bytes with absolute 64-bit offsets, read through a buffer of
// its own. A read gives a byte (0..255), the end of input, or a read failure, never confused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "carving/platform.h"

// How the reader moves over the bytes. BYTES is the plain reference that the tests hold FAST
// to: both give the same results on any input that can be repositioned. On one that cannot (a
// pipe), FAST goes back further without repositioning it, so it may carve an image where BYTES
// reports the read error.
enum class ReadPath {
  BYTES,  // every byte read or searched through read_byte(), one block
  FAST,   // memchr for the byte sought (passing over holes unread), moves within the buffer,
          // copies in blocks, and the last few blocks read kept, so that going back to an
          // image's start costs no read
};

class InputStream {
 public:
  static constexpr int END_OF_INPUT = -1;
  static constexpr int READ_FAILED = -2;
  static constexpr int LIMIT_REACHED = -3;  // skip_to met its limit first
  static constexpr std::uint64_t NO_LIMIT = UINT64_MAX;
  static constexpr std::size_t DEFAULT_CAPACITY = 1024 * 1024;
  // Blocks the fast path keeps. It goes back over at least all of them but one without a read:
  // to the start of an image that long, to copy it and then to search it for the images inside.
  static constexpr std::size_t FAST_PATH_BLOCKS = 2;

  // `capacity` is the size in bytes (at least 1) of one read and of one block of the buffer;
  // tests use tiny ones to cross every block boundary. The byte path holds one block, the fast
  // path FAST_PATH_BLOCKS. The blocks are in `storage`, FAST_PATH_BLOCKS * capacity bytes that
  // outlive the stream, or, without it, in memory of the stream's own.
  explicit InputStream(std::size_t capacity = DEFAULT_CAPACITY, ReadPath path = ReadPath::FAST,
                       unsigned char* storage = nullptr);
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
  // or READ_FAILED when none comes first. With a `limit`, reads no byte at or past that offset:
  // LIMIT_REACHED, with the offset at the limit, when none before it is `value`.
  int skip_to(unsigned char value, std::uint64_t limit = NO_LIMIT) {
    // In runs of markers the byte sought is often the next one: found without a call.
    if (path_ == ReadPath::FAST && next_ < filled_ && buffer_[next_] == value && offset() < limit) {
      ++next_;
      return value;
    }
    return search_for(value, limit);
  }

  // Passes over `count` bytes. Returns false when the input ends or fails first; at the end of
  // input the offset then stands at the input's size. Far ahead, the bytes passed over are not
  // read where the file can be repositioned.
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

  // True once a read or a repositioning has failed.
  bool failed() const { return failed_; }

  // Bytes read from the file since it was opened.
  std::uint64_t bytes_read() const { return bytes_read_; }

  // The offset of the next byte to be read.
  std::uint64_t offset() const { return buffer_start_ + next_; }

  // Makes `target` the offset of the next byte to be read. A failure to reposition the file
  // shows as a read failure at the next read.
  void seek(std::uint64_t target);

 private:
  static constexpr std::size_t NO_BLOCK = SIZE_MAX;
  // Where the file's own position stands when the stream does not know: before the next read
  // it is set again.
  static constexpr std::uint64_t UNKNOWN_POSITION = UINT64_MAX;

  // Where one block of the buffer stands in the file. The current block's place is held in
  // buffer_start_ and filled_ instead, for read_byte().
  struct Block {
    std::uint64_t start = 0;       // offset of its first byte
    std::size_t filled = 0;        // bytes it holds
    std::uint64_t read_order = 0;  // when it was read: the oldest is refilled first
  };

  // Moves on past the current block, all read: to a block that holds the bytes after it, or
  // reads them. Returns false at the end of input or on a read failure (then failed() is true).
  bool refill();
  int refill_and_read();
  // skip_to, all but its first look on the fast path.
  int search_for(unsigned char value, std::uint64_t limit);
  // With the current block all read, and the file's position at its end: when a hole starts
  // there, moves past it (or to `limit`, if that comes first) and returns true.
  bool passed_over_hole(std::uint64_t limit);

  // A block other than the current one holding the byte at `target`, or NO_BLOCK. After a
  // failure there is none: every read fails from then on.
  std::size_t block_holding(std::uint64_t target) const;
  // The block to read into next: the oldest other than the current one, if there is another.
  std::size_t oldest_block() const;
  // Makes block `index` the current one, its first byte next.
  void use_block(std::size_t index);

  int skip_to_by_bytes(unsigned char value, std::uint64_t limit);
  bool skip_by_bytes(std::uint64_t count);

  platform::FileHandle file_ = platform::NO_FILE;
  ReadPath path_;
  std::size_t capacity_;
  std::size_t block_count_;
  std::unique_ptr<unsigned char[]> owned_;  // the storage, when the stream has its own
  unsigned char* storage_;                  // block_count_ blocks of capacity_ bytes
  Block blocks_[FAST_PATH_BLOCKS];
  std::size_t current_ = 0;
  unsigned char* buffer_;            // the current block's bytes
  std::uint64_t buffer_start_ = 0;   // offset of buffer_[0]
  std::size_t next_ = 0;             // index of the next byte to read
  std::size_t filled_ = 0;           // bytes held in the current block
  std::uint64_t file_position_ = 0;  // where the file's own position stands
  std::uint64_t reads_ = 0;          // blocks read so far
  std::uint64_t bytes_read_ = 0;
  bool sparse_ = false;  // the file may hold holes
  bool failed_ = false;
};
