// The threads that check images beside the scan: each takes a file the scan wrote, decodes and
// hashes it, and leaves the outcome for the scan's thread to take in its own order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recover/jpeg_check.h"

struct CheckOutcome {
  Check check;
  bool read = false;  // the file could be read, and held the bytes it should
  std::string error;  // when not, why
};

class Checkers {
 public:
  // `threads` threads, checking files in the folder `work`.
  Checkers(unsigned threads, int work, std::uint64_t min_pixels);
  Checkers(const Checkers&) = delete;
  Checkers& operator=(const Checkers&) = delete;
  // Lets the threads finish the jobs they hold, and ends them.
  ~Checkers();

  // The file `name` in the work folder holds an image of `size` bytes: job number `job`.
  void submit(std::uint64_t job, const std::string& name, std::uint64_t size);
  // The outcome of job `job`, waiting for it as long as it takes.
  CheckOutcome take(std::uint64_t job);
  // Whether job `job`'s outcome is there to take.
  bool done(std::uint64_t job);

 private:
  struct Job {
    std::uint64_t number;
    std::string name;
    std::uint64_t size;
  };
  void work();

  int folder_;
  std::uint64_t min_pixels_;
  std::mutex lock_;
  std::condition_variable job_ready_;
  std::condition_variable outcome_ready_;
  std::deque<Job> jobs_;
  std::map<std::uint64_t, CheckOutcome> outcomes_;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};
