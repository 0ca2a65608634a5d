/*
 * Turns a handful of atomic counters into one status line that a background thread redraws. The
 * constructor starts that thread and the destructor stops it; in between, the setters only store
 * numbers, and show picks the line for the current phase and hands it to the console. The
 * functions that build the lines keep no state, so they need neither the thread nor a terminal.
 */
#include "recover/cli/progress.h"

#include <cinttypes>
#include <cstdio>

#include "recover/cli/console.h"

namespace {

constexpr char PROGRESS_LINE[] = "%s of %s (%d%%), %.0f MB/s, %s left, %" PRIu64 " images";
constexpr char FINDING_LINE[] = "rebuilding: looking for first pieces, %" PRIu64 " images";
constexpr char REBUILDING_LINE[] =
    "rebuilding: %" PRIu64 " of %" PRIu64 " first pieces, %" PRIu64 " images";
constexpr auto REDRAW = std::chrono::milliseconds(500);

// Bytes in decimal units, as disks are sold.
std::string bytes_text(std::uint64_t bytes) {
  static constexpr const char* UNITS[] = {"B", "kB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // Stops at the last unit, so larger values just grow in PB; 1,234,567,890 is divided three times
  // and prints as 1.2 GB.
  while (value >= 1000 && unit + 1 < sizeof UNITS / sizeof UNITS[0]) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, UNITS[unit]);
  return text;
}

std::string time_text(double seconds) {
  // The negated test also catches NaN; 359999 is 99:59:59, the longest time shown.
  if (!(seconds >= 0) || seconds > 359999) return "--:--:--";
  const auto whole = static_cast<unsigned>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%u:%02u:%02u", whole / 3600, whole / 60 % 60, whole % 60);
  return text;
}

}  // namespace

std::string progress_line(std::uint64_t done, std::uint64_t total, std::uint64_t base,
                          double seconds, std::uint64_t images) {
  const double rate = seconds > 0 && done > base ? static_cast<double>(done - base) / seconds : 0;
  // Until this session has scanned something the rate is 0, and the -1 makes time_text print
  // dashes. With 1.2 of 4.0 GB done at 3400 MB/s, 2.8 GB remain: 0.82 s, shown as 0:00:01. The min
  // keeps the unsigned difference from wrapping if done passes total.
  const double left = rate > 0 ? static_cast<double>(total - std::min(done, total)) / rate : -1;
  const int percent =
      total > 0 ? static_cast<int>(100 * static_cast<double>(done) / static_cast<double>(total))
                : 100;
  char line[160];
  std::snprintf(line, sizeof line, PROGRESS_LINE, bytes_text(done).c_str(),
                bytes_text(total).c_str(), percent, rate / 1e6, time_text(left).c_str(), images);
  return line;
}

std::string finding_line(std::uint64_t images) {
  char line[96];
  std::snprintf(line, sizeof line, FINDING_LINE, images);
  return line;
}

std::string rebuilding_line(std::uint64_t done, std::uint64_t total, std::uint64_t images) {
  char line[128];
  std::snprintf(line, sizeof line, REBUILDING_LINE, done, total, images);
  return line;
}

Progress::Progress(std::uint64_t total, std::uint64_t base, bool shown)
    : total_(total), base_(base) {
  // Without this, a resumed run's first line would say 0 bytes done instead of base.
  done_.store(base);
  if (!shown) return;
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> guard(lock_);
    show();
    while (!stop_.wait_for(guard, REDRAW, [this] { return stopping_; })) show();
  });
}

Progress::~Progress() {
  if (!thread_.joinable()) return;
  {
    // Set under the lock, so that the change cannot fall between the thread's test of the flag and
    // its wait, where the wake-up would be lost.
    const std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  stop_.notify_all();
  thread_.join();
  // Only after the join, or a last redraw could put the line back.
  console::clear_progress();
}

void Progress::show() {
  const std::uint64_t images = images_.load(std::memory_order_relaxed);
  switch (phase_.load(std::memory_order_relaxed)) {
    case Phase::SCANNING: {
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
      console::show_progress(
          progress_line(done_.load(std::memory_order_relaxed), total_, base_, seconds, images));
      return;
    }
    case Phase::FINDING:
      console::show_progress(finding_line(images));
      return;
    case Phase::REBUILDING:
      console::show_progress(rebuilding_line(pieces_done_.load(std::memory_order_relaxed),
                                             pieces_total_.load(std::memory_order_relaxed),
                                             images));
      return;
  }
}
