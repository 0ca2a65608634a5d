/*
 * Checks images on several threads, sharing one decode between equal contents. A job goes from the
 * queue to run(), which hashes its bytes and looks the digest up: a known one is answered at once,
 * one being decoded elsewhere makes the job wait for that decode, and a new one is decoded.
 * Outcomes are kept by job number until take() collects them. The queue and these tables are
 * shared under lock_, which is not held while hashing or decoding.
 */
#include "recover/check/checkers.h"

#include "recover/decode/thumbnail.h"

Checkers::Checkers(unsigned threads, std::uint64_t min_pixels, ImageChecker::HeadRule head)
    : min_pixels_(min_pixels), head_(head) {
  // Started in the body, once the members the workers use are constructed.
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { this->work(); });
}

Checkers::~Checkers() {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    ending_ = true;
  }
  job_ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void Checkers::submit(std::uint64_t job, platform::FileHandle fd, std::uint64_t start,
                      std::uint64_t size, bool thumbnail, bool exif) {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    jobs_.push_back(Job{job, fd, start, size, thumbnail, exif});
    if (thumbnail) wanting_thumbnail_.insert(job);
    // No worker is woken here: start() or take() does it once for a whole batch.
    unstarted_ = true;
  }
}

void Checkers::start() {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    if (!unstarted_) return;
    unstarted_ = false;
  }
  job_ready_.notify_all();
}

CheckOutcome Checkers::take(std::uint64_t job) {
  std::unique_lock<std::mutex> guard(lock_);
  // Every worker may still be asleep if start() was not called: without this wake, the wait below
  // might never end.
  if (unstarted_ && outcomes_.count(job) == 0) {
    unstarted_ = false;
    job_ready_.notify_all();
  }
  outcome_ready_.wait(guard, [&] { return outcomes_.count(job) > 0; });
  CheckOutcome outcome = std::move(outcomes_[job]);
  outcomes_.erase(job);
  const bool wanted = wanting_thumbnail_.erase(job) > 0;
  // The first image taken with these bytes is the one kept: it gets their thumbnail, and no
  // later one needs it.
  if (const auto made = thumbnails_.find(outcome.check.digest); made != thumbnails_.end()) {
    if (wanted) outcome.thumbnail = std::move(made->second);
    thumbnails_.erase(made);
  }
  return outcome;
}

bool Checkers::done(std::uint64_t job) {
  const std::lock_guard<std::mutex> guard(lock_);
  return outcomes_.count(job) > 0;
}

// Lookup and registration share one lock, so a single thread at a time gets DECODE for a digest.
// It must then call decoded(), or the waiting copies never finish. On WAITING, `outcome` has been
// moved from.
Checkers::Content Checkers::content_of(const Job& job, CheckOutcome& outcome) {
  const std::lock_guard<std::mutex> guard(lock_);
  const std::string& digest = outcome.check.digest;
  if (const auto found = known_.find(digest); found != known_.end()) {
    outcome.check = found->second;
    return Content::KNOWN;
  }
  if (const auto decoding = decoding_.find(digest); decoding != decoding_.end()) {
    decoding->second.push_back(Waiting{job, std::move(outcome)});
    return Content::WAITING;
  }
  decoding_.emplace(digest, std::vector<Waiting>{});
  return Content::DECODE;
}

void Checkers::decoded(const std::string& digest, const Check& check, bool read,
                       std::vector<unsigned char> thumbnail) {
  bool again = false;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    if (read) known_.emplace(digest, check);
    if (read && !thumbnail.empty()) thumbnails_[digest] = std::move(thumbnail);
    const auto decoding = decoding_.find(digest);
    // With job 3 decoding while 5 and then 8 wait, a successful read gives both job 3's check. A
    // failed one puts them at the front as 8, 5, to be hashed again, and the first to look the
    // digest up decodes it.
    for (Waiting& waiting : decoding->second) {
      if (read) {
        waiting.outcome.check = check;
        waiting.outcome.known = true;
        outcomes_[waiting.job.number] = std::move(waiting.outcome);
      } else {
        // The bytes of this copy may yet be read: its job is run again, first.
        jobs_.push_front(waiting.job);
        again = true;
      }
    }
    decoding_.erase(decoding);
  }
  if (again) job_ready_.notify_all();
  outcome_ready_.notify_all();
}

void Checkers::work() {
  ImageChecker checker;
  std::vector<unsigned char> head;  // a job's first bytes, for its Exif facts
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> guard(lock_);
      job_ready_.wait(guard, [&] { return ending_ || !jobs_.empty(); });
      // Ending stops no worker while jobs are queued: the destructor waits for them, so their
      // files must stay open until then.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    run(checker, head, job);
  }
}

// False means only that nothing is queued: other threads may still be running jobs.
bool Checkers::help() {
  Job job;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    if (jobs_.empty()) return false;
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  // The helping thread's own checker, taken at its first job.
  thread_local ImageChecker checker;
  thread_local std::vector<unsigned char> head;
  run(checker, head, job);
  return true;
}

void Checkers::run(ImageChecker& checker, std::vector<unsigned char>& head, const Job& job) {
  CheckOutcome outcome;
  outcome.read = checker.hash(job.fd, job.start, job.size, outcome.check.digest,
                              job.exif ? &head : nullptr, head_);
  if (outcome.read && job.exif && head_ != nullptr &&
      head_(head.data(), head.size(), job.size) == head.size()) {
    outcome.has_exif = true;
    outcome.exif = records::read_exif(head.data(), head.size());
  }
  // An unread job has no digest to look up: KNOWN here only skips the decode, and `known` still
  // becomes false below.
  const Content content = outcome.read ? content_of(job, outcome) : Content::KNOWN;
  // The outcome waits with the content being decoded, which leaves it.
  if (content == Content::WAITING) return;
  outcome.known = outcome.read && content == Content::KNOWN;
  if (content == Content::DECODE) {
    decode::Thumbnail thumbnail;
    outcome.read = checker.decode(job.fd, job.start, job.size, min_pixels_, outcome.check,
                                  job.thumbnail ? &thumbnail : nullptr);
    // The thumbnail is there before the copies waiting for this decode go on: the first of them
    // taken may be the one that keeps it.
    std::vector<unsigned char> made;
    if (outcome.read && job.thumbnail && !outcome.check.too_few_pixels &&
        outcome.check.state != ImageState::UNCHECKED)
      made = thumbnail.encode(outcome.check.width, outcome.check.height);
    // Needed after a failed read too, to release the waiting copies, and before `outcome`, passed
    // here by reference, is moved.
    decoded(outcome.check.digest, outcome.check, outcome.read, std::move(made));
  }
  {
    const std::lock_guard<std::mutex> guard(lock_);
    outcomes_[job.number] = std::move(outcome);
  }
  outcome_ready_.notify_all();
}
