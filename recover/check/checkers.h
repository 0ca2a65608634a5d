// The threads that check images beside the scan: each takes an image the scan found, reads it
// from the input, hashes and decodes it, and leaves the outcome for the scan's thread to take in
// its own order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "recover/check/jpeg_check.h"
#include "recover/records/exif.h"

struct CheckOutcome {
  Check check;
  bool read = false;  // the image's bytes could be read
  // Its thumbnail, a JPEG file's bytes, when one was asked for, it could be decoded, and it is
  // the first image with these bytes taken: the thumbnail made by the decode of these bytes,
  // whichever image with them was decoded (only the first one taken is kept as an output).
  std::vector<unsigned char> thumbnail;
  // Its bytes were decoded before (for another image with the same bytes): not decoded again.
  // When that decode made no thumbnail (none was asked of it), the thumbnail is empty.
  bool known = false;
  // The Exif facts of its first bytes (as many as the checkers' rule asks for), when they were
  // asked for and those bytes came in the first read.
  bool has_exif = false;
  records::ExifFacts exif;
};

class Checkers {
 public:
  // `threads` threads; images under `min_pixels` pixels are not decoded past their header. The
  // jobs that ask for Exif facts read them from as many of the image's first bytes as `head`
  // says.
  Checkers(unsigned threads, std::uint64_t min_pixels, ImageChecker::HeadRule head = nullptr);
  Checkers(const Checkers&) = delete;
  Checkers& operator=(const Checkers&) = delete;
  // Lets the threads finish the jobs they hold, and ends them.
  ~Checkers();

  // The `size` bytes at `start` in the open input `fd` are an image: job number `job`. The
  // input stays open until the outcome is taken. With `thumbnail`, the decode makes one too;
  // with `exif`, the outcome holds the Exif facts of its first bytes. The threads sleeping are
  // woken for it by start(), or by take() when it waits: waking them for each job would cost
  // a system call each time, several times what the job's image takes the scan.
  void submit(std::uint64_t job, platform::FileHandle fd, std::uint64_t start, std::uint64_t size,
              bool thumbnail = false, bool exif = false);
  // Wakes the threads for the jobs submitted since the last time.
  void start();
  // The outcome of job `job`, waiting for it as long as it takes. Jobs are taken in the order
  // of their numbers.
  CheckOutcome take(std::uint64_t job);
  // Whether job `job`'s outcome is there to take.
  bool done(std::uint64_t job);
  // Runs the oldest job not taken, if there is one, on the calling thread, as the checkers' own
  // threads do: a thread with nothing else to do helps. Returns false when there was none.
  bool help();

 private:
  struct Job {
    std::uint64_t number;
    platform::FileHandle fd;
    std::uint64_t start;
    std::uint64_t size;
    bool thumbnail;
    bool exif;
  };
  void work();
  // Checks the job's image and leaves its outcome.
  void run(ImageChecker& checker, std::vector<unsigned char>& head, const Job& job);
  // What the content of a job's outcome needs, once hashed.
  enum class Content {
    KNOWN,    // it was decoded before: the outcome says what decoding said of it
    DECODE,   // the caller decodes it, and calls decoded() then
    WAITING,  // another thread is decoding it: the outcome waits with it, and decoded() leaves it
  };
  // Fills in what decoding said of the content with outcome.check.digest, when it was checked
  // before; leaves the outcome of `job` to wait for another thread decoding the same content,
  // without holding up the caller; or notes that the caller decodes it.
  Content content_of(const Job& job, CheckOutcome& outcome);
  // The content with `digest` was decoded, as `check` says, unless `read` is false; the decode
  // made `thumbnail` when it is not empty. The outcomes waiting for it are left, or their jobs
  // run again when its bytes could not be read.
  void decoded(const std::string& digest, const Check& check, bool read,
               std::vector<unsigned char> thumbnail);

  std::uint64_t min_pixels_;
  ImageChecker::HeadRule head_;
  std::mutex lock_;
  std::condition_variable job_ready_;
  std::condition_variable outcome_ready_;
  std::deque<Job> jobs_;
  bool unstarted_ = false;  // jobs were submitted since the threads were last woken
  std::map<std::uint64_t, CheckOutcome> outcomes_;
  // What decoding said of each content checked so far, by its SHA-256: the same bytes decode
  // the same way, so an image whose bytes were checked before is not decoded again. Disks hold
  // many copies of the same photos and thumbnails.
  std::unordered_map<std::string, Check> known_;
  // The contents being decoded, each with the jobs of the other images with the same bytes,
  // whose outcomes wait for that decode rather than decoding them at the same time (copies of a
  // photo often lie close together); their threads go on with other jobs meanwhile.
  struct Waiting {
    Job job;
    CheckOutcome outcome;
  };
  std::unordered_map<std::string, std::vector<Waiting>> decoding_;
  // The thumbnails made by the decodes, by the content's SHA-256, until the first image with
  // that content is taken: the one output its bytes are kept in. An earlier copy of a photo
  // found waiting for a later one's decode takes its thumbnail from there, not by decoding the
  // photo again. At most one per content of the outcomes not taken.
  std::unordered_map<std::string, std::vector<unsigned char>> thumbnails_;
  // The jobs asking for a thumbnail, by number, until taken.
  std::unordered_set<std::uint64_t> wanting_thumbnail_;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};
