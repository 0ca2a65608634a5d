// Progress on standard error while it is a terminal: bytes done of the total, the speed, an
// estimate of the time left and the images found so far, redrawn twice a second by a thread of
// its own; while the photos of an input stored in pieces are rebuilt, how far that has gone in
// its place. Nothing at all when standard error is not a terminal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// The line shown after `seconds` with `done` of `total` bytes scanned and `images` found, e.g.
// "1.2 GB of 4.0 GB (30%), 3400 MB/s, 0:00:01 left, 1445 images". The speed counts the bytes
// past `base`, where this session started (a resumed run did the rest before).
std::string progress_line(std::uint64_t done, std::uint64_t total, std::uint64_t base,
                          double seconds, std::uint64_t images);

// The line shown while the first pieces of photos are looked for in an input, with `images`
// found, e.g. "rebuilding: looking for first pieces, 1445 images".
std::string finding_line(std::uint64_t images);

// The line shown while photos are rebuilt from `done` of `total` first pieces, with `images`
// found, e.g. "rebuilding: 3 of 12 first pieces, 1445 images".
std::string rebuilding_line(std::uint64_t done, std::uint64_t total, std::uint64_t images);

class Progress {
 public:
  // `total` bytes to scan, `base` of them done before; `shown` says whether to show anything.
  Progress(std::uint64_t total, std::uint64_t base, bool shown);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  // Takes the line away.
  ~Progress();

  void set_done(std::uint64_t bytes) { done_.store(bytes, std::memory_order_relaxed); }
  void set_images(std::uint64_t count) { images_.store(count, std::memory_order_relaxed); }

  // What the line tells of: the bytes scanned (at first), the search for first pieces, or the
  // photos rebuilt from them.
  enum class Phase : unsigned char { SCANNING, FINDING, REBUILDING };
  void set_phase(Phase phase) { phase_.store(phase, std::memory_order_relaxed); }
  // Sets the first pieces to rebuild from; none done yet.
  void set_pieces(std::uint64_t total) {
    pieces_done_.store(0, std::memory_order_relaxed);
    pieces_total_.store(total, std::memory_order_relaxed);
  }
  // Safe to call from any thread.
  void set_pieces_done(std::uint64_t count) {
    pieces_done_.store(count, std::memory_order_relaxed);
  }

 private:
  void show();

  std::uint64_t total_;
  std::uint64_t base_;
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint64_t> images_{0};
  std::atomic<Phase> phase_{Phase::SCANNING};
  std::atomic<std::uint64_t> pieces_done_{0};
  std::atomic<std::uint64_t> pieces_total_{0};
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::mutex lock_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread thread_;
};
