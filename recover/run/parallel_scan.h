// The scan of one input in several threads at once. The part scanned is cut into pieces at
// fixed offsets; each thread takes a few pieces one after the other at a time, and scans each as
// a scan over that piece alone would: it finds the images whose SOI lies in the piece and walks
// each as far past the piece's end as it goes, exactly as a run over a range does. The pieces come
// back in their order, each with its images in the order they were found, so that whoever takes
// them sees what one thread scanning the pieces one after the other would have seen, whatever the
// number of threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "carving/file_scan.h"
#include "recover/state/run_state.h"

// One piece of the scan, once scanned.
struct ScanPiece {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  // Every complete image whose SOI lies in [start, end), from its SOI to just past its EOI.
  std::vector<Span> images;
  // The sector-aligned FF D8 pairs whose offset lies in [start, end), in the order met, and
  // the stretches of it whose FF D8 pairs are not told: together, every such pair in it.
  // Where a piece holds more than one pair for each SOI_SPACING bytes (crafted input), none is
  // told and the whole piece is one such stretch.
  std::vector<std::uint64_t> sois;
  std::vector<Span> unsearched;
  // A read failed, at `failed_at`: the piece's scan ended there, after the images before it.
  bool failed = false;
  std::uint64_t failed_at = 0;
};

class ParallelScan {
 public:
  // The sectors whose FF D8 pairs a piece tells (ScanPiece::sois), and the least spacing of
  // those it tells, on average over the piece.
  static constexpr std::uint64_t SOI_SECTOR = 512;
  static constexpr std::uint64_t SOI_SPACING = 16 * 1024;

  // The blocks of each thread's reader: as fast as longer ones once page-aligned, and less memory.
  static constexpr std::size_t BLOCK = 256 * 1024;

  // Up to `threads` threads (at least one), each with a reader of blocks `block_capacity` long
  // and tables of remembered walks of its own, taken now.
  explicit ParallelScan(unsigned threads, std::size_t block_capacity = BLOCK);
  ParallelScan(const ParallelScan&) = delete;
  ParallelScan& operator=(const ParallelScan&) = delete;
  ~ParallelScan();

  // Opens the file at `path` for every thread's reader. Returns false when it cannot be opened.
  bool open(const char* path);
  // Starts scanning [from, to) of the open file, in pieces `piece` bytes long from `from` on (the
  // last one shorter). A thread with no piece to scan (none is left, or the pieces scanned
  // ahead fill the window) calls `help` meanwhile, as long as it returns true (it did some
  // work), and waits for a piece to be given otherwise.
  void start(std::uint64_t from, std::uint64_t to, std::uint64_t piece,
             std::function<bool()> help = {});
  // Waits for the next piece in order and gives it. Returns false once every piece was given.
  bool next(ScanPiece& piece);
  // Stops the threads (each ends the piece it is scanning first) and closes the readers. The
  // pieces not given are dropped.
  void finish();

  // The most pieces one after the other that a thread takes at once.
  static constexpr std::uint64_t RUN = 16;

  // How many pieces the threads may have scanned or be scanning ahead of the one given last:
  // their results wait in memory, a few spans each.
  std::size_t window() const { return 2 * RUN * workers_.size(); }

 private:
  struct Worker;
  void work(Worker& worker);
  // Waits for a piece to scan, helping meanwhile; holds `guard`. Returns false when the scan
  // stops.
  bool wait_for_piece(std::unique_lock<std::mutex>& guard);
  // Scans piece `number` and leaves it to be given. Returns false when the scan stops.
  bool scan_piece(Worker& worker, FileScan& scan, std::uint64_t number);
  // Stops the threads, each once it has scanned the piece it holds.
  void stop();

  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  std::mutex lock_;
  std::condition_variable piece_wanted_;
  std::condition_variable piece_done_;
  std::uint64_t from_ = 0;
  std::uint64_t to_ = 0;
  std::uint64_t piece_ = 1;
  std::size_t running_ = 1;                  // the threads scanning
  std::uint64_t count_ = 0;                  // pieces in all
  std::uint64_t next_scan_ = 0;              // the first piece no thread has taken
  std::uint64_t next_give_ = 0;              // the first piece not given
  std::map<std::uint64_t, ScanPiece> done_;  // the pieces scanned and not given, by number
  bool stopping_ = false;
  std::function<bool()> help_;
};
