// A new output file, created exclusively and written through a buffer.
#pragma once

#include <cstddef>
#include <string>

#include "carving/platform.h"

class OutputFile {
 public:
  static constexpr std::size_t CAPACITY = 64 * 1024;

  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // An output that was created but never finished is removed: no partial file is left behind.
  ~OutputFile();

  // Creates `path` as a new, empty file; never opens anything that already exists.
  platform::CreateResult create(const char* path);

  // Appends bytes. After the first write error further bytes are dropped and failed() is true.
  void put(unsigned char byte) {
    if (used_ == CAPACITY) flush();
    buffer_[used_++] = byte;
  }
  void write(const unsigned char* data, std::size_t size);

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
  std::string path_;
  bool failed_ = false;
  std::size_t used_ = 0;
  unsigned char buffer_[CAPACITY];
};
