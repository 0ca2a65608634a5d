// Work done by a thread of its own, one piece after the other in the order it was posted: what
// the run's thread writes in order (the report's rows, the journal's lines) without waiting for
// it. The pieces are handed to the thread a batch at a time, waking it once for the batch; past
// a bound the poster waits. Header only; it includes nothing of the project.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

class SerialWork {
 public:
  SerialWork() = default;
  SerialWork(const SerialWork&) = delete;
  SerialWork& operator=(const SerialWork&) = delete;
  // Does what was posted, then ends the thread.
  ~SerialWork() { stop(); }

  // Starts the thread. Until then, and when it cannot be started, post() does the work itself.
  void start() {
    try {
      thread_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
      // Without a thread the poster does the work.
    }
  }

  // Leaves `piece` to the thread, after those posted before. Posts come from one thread at a
  // time.
  void post(std::function<void()> piece) {
    if (!thread_.joinable()) {
      piece();
      return;
    }
    batch_.push_back(std::move(piece));
    if (batch_.size() >= BATCH) hand_over();
  }

  // Waits until everything posted is done.
  void drain() {
    if (!thread_.joinable()) return;
    hand_over();
    std::unique_lock<std::mutex> guard(lock_);
    done_.wait(guard, [this] { return waiting_.empty() && !busy_; });
  }

  // Does what was posted and ends the thread: post() does the work itself after.
  void stop() {
    if (!thread_.joinable()) return;
    drain();
    {
      const std::lock_guard<std::mutex> guard(lock_);
      ending_ = true;
    }
    handed_.notify_all();
    thread_.join();
  }

 private:
  static constexpr std::size_t BATCH = 64;                 // pieces handed over at once
  static constexpr std::size_t MOST_WAITING = 64 * BATCH;  // then the poster waits

  void hand_over() {
    if (batch_.empty()) return;
    {
      std::unique_lock<std::mutex> guard(lock_);
      done_.wait(guard, [this] { return waiting_.size() < MOST_WAITING; });
      for (std::function<void()>& piece : batch_) waiting_.push_back(std::move(piece));
    }
    batch_.clear();
    handed_.notify_one();
  }

  void work() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      handed_.wait(guard, [this] { return ending_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      const std::function<void()> piece = std::move(waiting_.front());
      waiting_.pop_front();
      busy_ = true;
      guard.unlock();
      piece();
      guard.lock();
      busy_ = false;
      if (waiting_.empty() || waiting_.size() + 1 == MOST_WAITING) done_.notify_all();
    }
  }

  std::vector<std::function<void()>> batch_;  // posted, not yet handed over
  std::mutex lock_;
  std::condition_variable handed_;  // pieces wait, or the thread ends
  std::condition_variable done_;    // none waits, or room was made
  std::deque<std::function<void()>> waiting_;
  bool busy_ = false;
  bool ending_ = false;
  std::thread thread_;
};
