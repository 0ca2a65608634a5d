// A new output file, created exclusively in its folder and written through a buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

class OutputFile {
 public:
  // Writes go through `buffer`, `capacity` bytes that outlive the file.
  OutputFile(unsigned char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // An output that was created but never finished is removed: no partial file is left behind.
  ~OutputFile();

  // Creates the file under its names (see platform::create_exclusive) as a new, empty file;
  // never opens anything that already exists. The names must outlive the file.
  platform::CreateResult create(platform::Folder folder, const char* full, const char* leaf);

  // Appends bytes. After the first write error further bytes are dropped and failed() is true.
  void write(const unsigned char* data, std::size_t size);
  // Appends `count` zero bytes as a hole, where the file system keeps them.
  void write_hole(std::uint64_t count);
  // Appends up to `count` bytes of the file `from`, at `offset`, read into the output's buffer
  // (at most its capacity at a time). Returns how many; 0 when `from` ends there; READ_FAILED,
  // with nothing appended, when `from` cannot be read there.
  static constexpr std::int64_t READ_FAILED = -1;
  std::int64_t copy_from(platform::FileHandle from, std::uint64_t offset, std::uint64_t count);

  // True once a write has failed.
  bool failed() const { return failed_; }

  // Writes what is buffered and closes the file. Returns true when every byte reached the file
  // and the close succeeded; otherwise the incomplete file is removed and false is returned.
  bool finish();

  // Closes and removes the file: its contents are not wanted.
  void discard();

 private:
  void flush();

  platform::FileHandle file_ = platform::NO_FILE;
  platform::Folder folder_ = platform::NO_FOLDER;
  const char* full_ = nullptr;
  const char* leaf_ = nullptr;
  bool failed_ = false;
  bool ends_in_hole_ = false;
  std::uint64_t size_ = 0;
  unsigned char* buffer_;
  std::size_t capacity_;
  std::size_t used_ = 0;
};
