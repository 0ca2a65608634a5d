#include "carving/walk_memo.h"

#include <cstring>

// A boundary some walk passed: which walk, and the high bits of its offset (the low ones are
// its place in the table, scrambled by the high ones).
struct WalkMemo::Tables::Boundary {
  std::uint32_t tag;
  std::uint32_t walk;
};

// How a walk ended, in the place its number gives in the table.
struct WalkMemo::Tables::Walk {
  std::uint64_t image_end;   // just past the FF D9 of the image it completed, or NO_IMAGE
  std::uint64_t last_frame;  // boundary of the last frame header it read, or 0
  std::uint32_t walk;        // its number: 0 for none
  char dims_text[DIMS_TEXT_SIZE];
};

// A checkpoint of a run: where the run ends, `distance` bytes on (UINT32_MAX: the input ends).
struct WalkMemo::Tables::RunPoint {
  std::uint64_t key;  // the checkpoint's offset, with the kind of run in its lowest bit
  std::uint32_t distance;
  std::uint32_t walk;  // the walk that noted it, so that points from an earlier input go unused
};

static_assert(sizeof(WalkMemo::Tables::Boundary) == WalkMemo::BOUNDARY_BYTES);
static_assert(sizeof(WalkMemo::Tables::Walk) == WalkMemo::WALK_BYTES);
static_assert(sizeof(WalkMemo::Tables::RunPoint) == WalkMemo::RUN_POINT_BYTES);

namespace {

constexpr std::uint32_t INPUT_ENDS = UINT32_MAX;

unsigned log2_of(std::size_t power_of_two) {
  unsigned bits = 0;
  while ((std::size_t{1} << bits) < power_of_two) ++bits;
  return bits;
}

// Spreads the boundaries of different stretches of the input over the whole table, so that
// evenly spaced ones do not crowd into a few places. A stretch as long as the table maps onto
// it one to one; the first (tag 0) in place.
std::uint64_t scramble(std::uint32_t tag) { return tag * std::uint64_t{0x9E3779B97F4A7C15}; }

std::size_t run_index(WalkMemo::Run run, std::uint64_t checkpoint, std::size_t count) {
  const std::uint64_t point = checkpoint / WalkMemo::CHECKPOINT_SPACING * 2;
  return static_cast<std::size_t>(point + static_cast<unsigned>(run)) & (count - 1);
}

std::uint64_t run_key(WalkMemo::Run run, std::uint64_t checkpoint) {
  return checkpoint | static_cast<unsigned>(run);
}

}  // namespace

WalkMemo::Tables WalkMemo::lay_out(void* memory, std::size_t boundary_count, std::size_t walk_count,
                                   std::size_t run_count) {
  // The largest alignment first: the run points and walks hold 8-byte values.
  auto* runs = static_cast<Tables::RunPoint*>(memory);
  auto* walks = reinterpret_cast<Tables::Walk*>(runs + run_count);
  auto* boundaries = reinterpret_cast<Tables::Boundary*>(walks + walk_count);
  return Tables{boundaries, boundary_count, walks, walk_count, runs, run_count};
}

void WalkMemo::start_input() {
  boundary_bits_ = log2_of(tables_.boundary_count);
  // Entries of earlier walks stay in the tables, with numbers below this one: never used.
  first_walk_ = next_walk_;
  current_walk_ = 0;
  search_from_ = 0;
}

void WalkMemo::start_walk(std::uint64_t soi) {
  if (next_walk_ == UINT32_MAX) {
    // The walk numbers wrap: forget everything, so that no old entry can pass for a new one.
    std::memset(static_cast<void*>(tables_.boundaries), 0,
                tables_.boundary_count * sizeof(Tables::Boundary));
    std::memset(static_cast<void*>(tables_.walks), 0, tables_.walk_count * sizeof(Tables::Walk));
    std::memset(static_cast<void*>(tables_.runs), 0, tables_.run_count * sizeof(Tables::RunPoint));
    next_walk_ = 1;
    first_walk_ = 1;
  }
  current_walk_ = next_walk_++;
  search_from_ = soi + 2;
  last_frame_ = 0;
  dims_text_[0] = '\0';
  pending_count_ = 0;
  pending_full_ = false;
}

bool WalkMemo::fits(std::uint64_t offset) const { return (offset >> boundary_bits_) <= UINT32_MAX; }

std::uint32_t WalkMemo::tag(std::uint64_t offset) const {
  return static_cast<std::uint32_t>(offset >> boundary_bits_);
}

std::size_t WalkMemo::boundary_place(std::uint64_t offset) const {
  return static_cast<std::size_t>(offset ^ scramble(tag(offset))) & (tables_.boundary_count - 1);
}

bool WalkMemo::walk_known(std::uint32_t walk) const {
  return walk >= first_walk_ && tables_.walks[walk & (tables_.walk_count - 1)].walk == walk;
}

void WalkMemo::store_boundary(std::uint64_t offset, std::uint32_t walk) {
  const std::size_t place = boundary_place(offset);
  Tables::Boundary& entry = tables_.boundaries[place];
  if (walk_known(entry.walk)) {
    const std::uint64_t held = (std::uint64_t{entry.tag} << boundary_bits_) |
                               ((place ^ scramble(entry.tag)) & (tables_.boundary_count - 1));
    if (held >= search_from_ && held < offset) return;
  }
  entry = {tag(offset), walk};
}

void WalkMemo::note_pending(std::uint32_t walk) {
  for (std::size_t i = 0; i < pending_count_; ++i) store_boundary(pending_[i], walk);
  pending_count_ = 0;
}

void WalkMemo::record_current(std::uint64_t image_end, std::uint64_t last_frame,
                              const char* dims_text) {
  Tables::Walk& mine = tables_.walks[current_walk_ & (tables_.walk_count - 1)];
  mine.image_end = image_end;
  mine.last_frame = last_frame;
  std::memcpy(mine.dims_text, dims_text, DIMS_TEXT_SIZE);
  mine.walk = current_walk_;
  note_pending(current_walk_);
}

bool WalkMemo::recall_boundary(std::uint64_t offset, std::uint64_t& image_end,
                               const char*& dims_text) {
  if (current_walk_ == 0 || !fits(offset)) return false;
  Tables::Boundary& boundary = tables_.boundaries[boundary_place(offset)];
  if (boundary.tag != tag(offset) || !walk_known(boundary.walk)) return false;
  // A copy: the current walk's record may take the same place in the table.
  const Tables::Walk found = tables_.walks[boundary.walk & (tables_.walk_count - 1)];

  // The current walk ends as the one found did. Its own boundaries, behind this one, have met
  // the frame header the found walk met from here on, if any, and else their own last one.
  const bool frame_ahead = found.last_frame >= offset;
  image_end = found.image_end;
  dims_text = frame_ahead ? found.dims_text : nullptr;
  if (!pending_full_ && last_frame_ == 0 && (found.last_frame == 0 || frame_ahead)) {
    // Nothing tells the current walk's boundaries from the found walk's own.
    note_pending(boundary.walk);
    if (frame_ahead) std::memcpy(dims_text_, found.dims_text, DIMS_TEXT_SIZE);
    dims_text = frame_ahead ? dims_text_ : nullptr;
  } else {
    record_current(found.image_end, frame_ahead ? found.last_frame : last_frame_,
                   frame_ahead ? found.dims_text : dims_text_);
    if (frame_ahead) dims_text = tables_.walks[current_walk_ & (tables_.walk_count - 1)].dims_text;
    // The boundary now leads through the newest walk: the last to be overwritten.
    boundary.walk = current_walk_;
  }
  current_walk_ = 0;
  return true;
}

void WalkMemo::note_boundary(std::uint64_t offset) {
  if (current_walk_ == 0 || !fits(offset)) return;
  if (pending_count_ < PENDING) {
    pending_[pending_count_++] = offset;
    return;
  }
  pending_full_ = true;
  store_boundary(offset, current_walk_);
}

void WalkMemo::note_frame_header(std::uint64_t offset, const char* dims_text) {
  last_frame_ = offset;
  std::memcpy(dims_text_, dims_text, DIMS_TEXT_SIZE);
}

void WalkMemo::finish_walk(std::uint64_t image_end) {
  if (current_walk_ == 0) return;
  record_current(image_end, last_frame_, dims_text_);
  current_walk_ = 0;
}

bool WalkMemo::recall_run(Run run, std::uint64_t checkpoint, std::uint64_t& end) const {
  const Tables::RunPoint& point = tables_.runs[run_index(run, checkpoint, tables_.run_count)];
  if (point.key != run_key(run, checkpoint) || point.walk < first_walk_) return false;
  end = point.distance == INPUT_ENDS ? END_OF_INPUT : checkpoint + point.distance;
  return true;
}

void WalkMemo::note_run(Run run, std::uint64_t from, std::uint64_t to, std::uint64_t end) {
  const std::uint32_t walk = current_walk_ != 0 ? current_walk_ : next_walk_ - 1;
  std::uint64_t checkpoint =
      (from + CHECKPOINT_SPACING - 1) / CHECKPOINT_SPACING * CHECKPOINT_SPACING;
  // Past as many points as the table has places, each would only compete with a nearer one.
  for (std::size_t noted = 0; checkpoint <= to && noted < tables_.run_count;
       checkpoint += CHECKPOINT_SPACING, ++noted) {
    std::uint32_t distance = INPUT_ENDS;
    if (end != END_OF_INPUT) {
      if (end - checkpoint >= INPUT_ENDS) continue;
      distance = static_cast<std::uint32_t>(end - checkpoint);
    }
    Tables::RunPoint& point = tables_.runs[run_index(run, checkpoint, tables_.run_count)];
    const std::uint64_t held = point.key & ~std::uint64_t{1};
    if (point.walk >= first_walk_ && held >= search_from_ && held < checkpoint) continue;
    point = {run_key(run, checkpoint), distance, walk};
  }
}
