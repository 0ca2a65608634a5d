// The DFXML report, written through libxml2's xmlTextWriter as the run goes: the creator, one
// source naming every input, then per input a diskimageobject holding a fileobject per image.
// What is added after the start is written by a thread of its own, in the order it was added:
// on inputs of many small images, writing the rows was the largest part of the run's thread's
// work. flush() and finish() wait for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "recover/row.h"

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
  // Leaves `write` to the report's thread, after those left before; they are handed to it a
  // few at a time, waking it once for them.
  void post(std::function<void()> write);
  // Hands over what is left and waits until the thread has written everything posted.
  void drain();
  void hand_over();
  void work();

  static constexpr std::size_t BATCH = 64;                 // writes handed over at once
  static constexpr std::size_t MOST_WAITING = 64 * BATCH;  // then the run waits for the thread
  std::vector<std::function<void()>> batch_;               // posted, not yet handed over
  std::mutex lock_;
  std::condition_variable handed_;  // writes wait, or the thread ends
  std::condition_variable written_;
  std::deque<std::function<void()>> waiting_;
  bool writing_ = false;
  bool ending_ = false;
  std::thread thread_;

  void* writer_ = nullptr;  // an xmlTextWriter
  platform::FileHandle fd_ = platform::NO_FILE;
  const RunInfo* run_ = nullptr;
  bool failed_ = false;
};
