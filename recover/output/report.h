// The DFXML report, written through libxml2's xmlTextWriter as the run goes: the creator, one
// source naming every input, then per input a diskimageobject holding a fileobject per image.
// What is added after the start is written by a thread of its own, in the order it was added:
// on inputs of many small images, writing the rows was the largest part of the run's thread's
// work. flush() and finish() wait for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "recover/row.h"
#include "recover/serial_work.h"

// The program's own namespace, for what DFXML has no element for.
inline constexpr char OWN_NAMESPACE[] = "urn:kavrel-recover:report:1";

struct InputInfo {
  std::string path;    // as given
  std::string folder;  // its folder in the output folder
  bool known = false;  // its size is known
  std::uint64_t size = 0;
  std::string unreadable;  // why it cannot be scanned, when it cannot
};

struct RunInfo {
  std::string command_line;
  std::vector<InputInfo> inputs;
  std::uint64_t range_start = 0;
  std::uint64_t range_end = UINT64_MAX;
};

class Report {
 public:
  Report() = default;
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;
  ~Report();

  // Starts the document in the file `fd`, empty, up to the source. Returns false when libxml2
  // cannot write there.
  bool start(platform::FileHandle file, const RunInfo& run);
  void begin_input(std::size_t index);
  void add(const Row& row);
  // Why the input could not be read to its end: its last element.
  void add_error(const std::string& text);
  void end_input();
  // Everything so far reaches the file. Returns false when writing failed.
  bool flush();
  // The file it writes to.
  platform::FileHandle fd() const { return fd_; }
  // Ends the document and flushes it.
  bool finish();

 private:
  void element(const char* name, const std::string& text);
  void own_element(const char* name, const std::string& text);
  void write_begin_input(std::size_t index);
  void write_row(const Row& row);
  // The writes after the start, in the order asked for.
  SerialWork writes_;

  void* writer_ = nullptr;  // an xmlTextWriter
  platform::FileHandle fd_ = platform::NO_FILE;
  const RunInfo* run_ = nullptr;
  bool failed_ = false;
};
