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
  // with `exif`, the outcome holds the Exif facts of its first bytes.
  void submit(std::uint64_t job, platform::FileHandle fd, std::uint64_t start, std::uint64_t size,
              bool thumbnail = false, bool exif = false);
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
  // Fills in what decoding said of the content with check.digest, when it was checked before,
  // waiting first for another thread decoding the same content. Otherwise notes that the
  // caller decodes it: it calls decoded() then.
  bool known(Check& check);
  // The content with `digest` was decoded, as `check` says, unless `read` is false; the decode
  // made `thumbnail` when it is not empty.
  void decoded(const std::string& digest, const Check& check, bool read,
               std::vector<unsigned char> thumbnail);

  std::uint64_t min_pixels_;
  ImageChecker::HeadRule head_;
  std::mutex lock_;
  std::condition_variable job_ready_;
  std::condition_variable outcome_ready_;
  std::deque<Job> jobs_;
  std::map<std::uint64_t, CheckOutcome> outcomes_;
  // What decoding said of each content checked so far, by its SHA-256: the same bytes decode
  // the same way, so an image whose bytes were checked before is not decoded again. Disks hold
  // many copies of the same photos and thumbnails.
  std::unordered_map<std::string, Check> known_;
  // The contents being decoded: another image with the same bytes waits for their outcome rather
  // than decoding them at the same time (copies of a photo often lie close together).
  std::unordered_set<std::string> decoding_;
  std::condition_variable content_decoded_;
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
