/*
 * Runs a pool of threads that take jobs from a queue, check the named file and store the outcome
 * under its job number. One mutex guards the queue, the outcomes and the ending flag, but the
 * check itself runs unlocked, so files are checked in parallel. A job goes from submit through
 * work to take, which removes its outcome: each submitted number can be taken once.
 */
#include "recover/checkers.h"

#include <cstdio>

#include "recover/system.h"

namespace {

constexpr char CANNOT_READ_BACK[] = "cannot read back the image's copy: %s";
constexpr char COPY_CHANGED[] = "the image's copy does not hold the bytes written";

}  // namespace

Checkers::Checkers(unsigned threads, int work, std::uint64_t min_pixels)
    : folder_(work), min_pixels_(min_pixels) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { this->work(); });
}

Checkers::~Checkers() {
  {
    // Set under the mutex, so that a thread between testing its condition and going to sleep
    // cannot miss the wake-up.
    const std::lock_guard<std::mutex> guard(lock_);
    ending_ = true;
  }
  job_ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void Checkers::submit(std::uint64_t job, const std::string& name, std::uint64_t size) {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    jobs_.push_back(Job{job, name, size});
  }
  job_ready_.notify_one();
}

CheckOutcome Checkers::take(std::uint64_t job) {
  std::unique_lock<std::mutex> guard(lock_);
  outcome_ready_.wait(guard, [&] { return outcomes_.count(job) > 0; });
  CheckOutcome outcome = std::move(outcomes_[job]);
  outcomes_.erase(job);
  return outcome;
}

bool Checkers::done(std::uint64_t job) {
  const std::lock_guard<std::mutex> guard(lock_);
  return outcomes_.count(job) > 0;
}

void Checkers::work() {
  ImageChecker checker;
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> guard(lock_);
      job_ready_.wait(guard, [&] { return ending_ || !jobs_.empty(); });
      // Ending alone stops no thread: the queue is emptied first.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    CheckOutcome outcome;
    const int fd = sys::open_for_reading(folder_, job.name);
    if (fd == sys::NO_FD) {
      char text[512];
      std::snprintf(text, sizeof text, CANNOT_READ_BACK, sys::last_error().c_str());
      outcome.error = text;
    } else {
      outcome.read = checker.check(fd, job.size, min_pixels_, outcome.check);
      if (!outcome.read) outcome.error = COPY_CHANGED;
      sys::close_file(fd);
    }
    {
      const std::lock_guard<std::mutex> guard(lock_);
      outcomes_[job.number] = std::move(outcome);
    }
    // Wakes every waiter, since each may want another job number.
    outcome_ready_.notify_all();
  }
}
