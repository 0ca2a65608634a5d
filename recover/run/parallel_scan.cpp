#include "recover/run/parallel_scan.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "carving/file_scan.h"
#include "carving/input_stream.h"
#include "carving/scanner.h"
#include "carving/walk_memo.h"

namespace {

// The tables of remembered walks of each thread: those of the scan of one thread. Any size
// gives the same images; these keep the scan linear on all but crafted input. They start zeroed,
// and take memory once their thread first scans.
constexpr std::size_t BOUNDARIES = std::size_t{1} << 18;
constexpr std::size_t WALKS = std::size_t{1} << 12;
constexpr std::size_t RUN_POINTS = std::size_t{1} << 15;

struct FreeTables {
  void operator()(void* tables) const { std::free(tables); }
};

// The system copies into page-aligned blocks at its full speed, into others several times
// slower.
constexpr std::size_t PAGE = 4096;

struct FreeBlocks {
  void operator()(unsigned char* blocks) const {
    ::operator delete (blocks, std::align_val_t{PAGE});
  }
};

unsigned char* page_aligned(std::size_t bytes) {
  return static_cast<unsigned char*>(::operator new (bytes, std::align_val_t{PAGE}));
}

void note_image(FileScan& scan, void* context) {
  static_cast<std::vector<Span>*>(context)->push_back(Span{scan.image_start, scan.input.offset()});
}

void note_soi(std::uint64_t at, void* context) {
  auto& piece = *static_cast<ScanPiece*>(context);
  if (at % ParallelScan::SOI_SECTOR != 0 || at < piece.start || at >= piece.end) return;
  piece.sois.push_back(at);
}

void note_unsearched(std::uint64_t from, std::uint64_t to, void* context) {
  auto& piece = *static_cast<ScanPiece*>(context);
  if (from < to) piece.unsearched.push_back(Span{from, to});
}

}  // namespace

struct ParallelScan::Worker {
  Worker(std::size_t block_capacity, void* tables)
      : blocks(page_aligned(InputStream::BLOCKS * block_capacity)),
        reader(block_capacity, ReadPath::FAST, blocks.get()),
        memory(tables),
        memo(WalkMemo::lay_out(tables, BOUNDARIES, WALKS, RUN_POINTS)) {}

  std::unique_ptr<unsigned char, FreeBlocks> blocks;
  InputStream reader;
  std::unique_ptr<void, FreeTables> memory;
  WalkMemo memo;
  bool touched = false;  // whether the tables' pages have been written
};

ParallelScan::ParallelScan(unsigned threads, std::size_t block_capacity) {
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
    void* tables = std::calloc(1, WalkMemo::bytes_for(BOUNDARIES, WALKS, RUN_POINTS));
    // Without memory for more, fewer threads scan; the first one must have its tables.
    if (tables == nullptr && i > 0) break;
    if (tables == nullptr) throw std::bad_alloc();
    workers_.push_back(std::make_unique<Worker>(block_capacity, tables));
  }
}

ParallelScan::~ParallelScan() { finish(); }

bool ParallelScan::open(const char* path) {
  for (const std::unique_ptr<Worker>& worker : workers_) {
    if (!worker->reader.open(path)) return false;
  }
  return true;
}

void ParallelScan::start(std::uint64_t from, std::uint64_t to, std::uint64_t piece,
                         std::function<bool()> help) {
  stop();
  help_ = std::move(help);
  from_ = from;
  to_ = std::max(from, to);
  piece_ = std::max<std::uint64_t>(piece, 1);
  count_ = (to_ - from_ + piece_ - 1) / piece_;
  next_scan_ = 0;
  next_give_ = 0;
  done_.clear();
  stopping_ = false;
  // No more threads than pieces: a small input is scanned by one.
  const std::size_t threads = static_cast<std::size_t>(
      std::min<std::uint64_t>(workers_.size(), std::max<std::uint64_t>(count_, 1)));
  running_ = threads;
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this, i] { this->work(*workers_[i]); });
    } catch (const std::system_error&) {
      // The system gives no more threads: those started scan every piece.
      if (threads_.empty()) throw;
      const std::lock_guard<std::mutex> guard(lock_);
      running_ = threads_.size();
      break;
    }
  }
}

bool ParallelScan::next(ScanPiece& piece) {
  std::unique_lock<std::mutex> guard(lock_);
  if (next_give_ >= count_) return false;
  piece_done_.wait(guard, [&] { return done_.count(next_give_) > 0; });
  const auto found = done_.find(next_give_);
  piece = std::move(found->second);
  done_.erase(found);
  ++next_give_;
  guard.unlock();
  piece_wanted_.notify_all();
  return true;
}

void ParallelScan::finish() {
  stop();
  for (const std::unique_ptr<Worker>& worker : workers_) worker->reader.close();
}

void ParallelScan::stop() {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  piece_wanted_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void ParallelScan::work(Worker& worker) {
  FileScan scan("", worker.reader);
  // The tables are written through once, by their own thread, before any is read: a page read
  // first is the system's shared page of zeros, and replacing it by the page written then makes
  // the system interrupt every core that runs a thread of this process.
  if (!worker.touched) {
    std::memset(worker.memory.get(), 0, WalkMemo::bytes_for(BOUNDARIES, WALKS, RUN_POINTS));
    worker.touched = true;
  }
  for (;;) {
    std::uint64_t first = 0;
    std::uint64_t run = 0;
    {
      std::unique_lock<std::mutex> guard(lock_);
      if (!wait_for_piece(guard)) return;
      // Runs of pieces one after the other: read cold, a device gives a few long stretches at
      // once much faster than many short ones (twice as fast at 64 MiB as at 8 MiB per thread,
      // measured). A thread's share of what is left at most, so that all end together.
      run = std::clamp<std::uint64_t>((count_ - next_scan_) / running_, 1, RUN);
      first = next_scan_;
      next_scan_ += run;
    }
    for (std::uint64_t number = first; number < first + run; ++number) {
      if (!scan_piece(worker, scan, number)) return;
    }
  }
}

bool ParallelScan::wait_for_piece(std::unique_lock<std::mutex>& guard) {
  const auto wanted = [&] { return next_scan_ < count_ && next_scan_ < next_give_ + window(); };
  for (;;) {
    if (stopping_) return false;
    if (wanted()) return true;
    if (help_) {
      guard.unlock();
      const bool helped = help_();
      guard.lock();
      if (helped) continue;
      if (stopping_) return false;
      if (wanted()) return true;
    } else if (next_scan_ >= count_) {
      return false;
    }
    // Woken when a piece is given, which may leave room in the window or work to help with.
    piece_wanted_.wait(guard);
  }
}

bool ParallelScan::scan_piece(Worker& worker, FileScan& scan, std::uint64_t number) {
  ScanPiece piece;
  piece.start = from_ + number * piece_;
  piece.end = std::min(to_, piece.start + piece_);
  // A piece is scanned as a run over it alone would be: from its start, with nothing of the
  // pieces before it remembered.
  worker.reader.seek(piece.start);
  scan_images(scan, ImageSink{note_image, &piece.images}, piece.end, worker.memo,
              SoiNotes{note_soi, note_unsearched, &piece});
  if (piece.sois.size() > (piece.end - piece.start) / SOI_SPACING + 1) {
    piece.sois.clear();
    piece.unsearched.assign(1, Span{piece.start, piece.end});
  }
  if (worker.reader.failed()) {
    piece.failed = true;
    piece.failed_at = worker.reader.offset();
  }
  {
    const std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) return false;
    done_.emplace(number, std::move(piece));
  }
  piece_done_.notify_all();
  return true;
}
