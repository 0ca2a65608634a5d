/*
 * Units are read in blocks, judged from their bytes, and kept in a vector ordered by offset, with
 * a parallel vector of taken flags. The binary searches rest on that order, so building and
 * appending must go upwards through the input. Whether a unit heads a run is settled as it is
 * added, and the tails are then worked out backwards from those flags. Searches hand out pointers
 * into the vector, which an append can leave dangling; taking a span only sets flags, so the
 * pointers outlive it. Two small functions at the end turn a decoded join into a score, lower
 * being better.
 */
#include "recover/rebuild/candidates.h"

#include <algorithm>

#include "carving/markers.h"

namespace {

constexpr int RESTART_NUMBERS = marker::RST7 - marker::RST0 + 1;
constexpr unsigned char HIGH_BYTE = 0x80;
// Of bytes fewer than this, nothing is said but that they hold no marker out of place.
constexpr std::size_t FEW_BYTES = 256;
// Blocks in which the input is read.
constexpr std::size_t BLOCK = std::size_t{1} << 20;

// Rounds down, so one in 256 gives 3. An `of` of 0, as when an EOI stands at the very start, gives
// 0 rather than a division by zero.
std::uint16_t per_mille(std::size_t count, std::size_t of) {
  return of == 0 ? 0 : static_cast<std::uint16_t>(count * 1000 / of);
}

}  // namespace

// One pass over the bytes, taking an FF and the byte after it as a pair. On a false return
// `features` may be half filled, so the caller must drop it.
bool read_unit_features(const unsigned char* bytes, std::size_t size, UnitFeatures& features) {
  const std::uint64_t at = features.at;
  features = UnitFeatures{};
  features.at = at;
  features.length = static_cast<std::uint32_t>(size);
  if (size >= 2 && bytes[0] == marker::PREFIX && bytes[1] == marker::SOI) return false;
  std::size_t end = size;
  std::size_t high = 0;
  std::size_t zeros = 0;
  std::size_t stuffed = 0;
  std::size_t zeros_here = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char byte = bytes[i];
    // The run is counted before the byte is sorted into its case, so a run still open at the end
    // of the bytes is in the maximum too.
    zeros_here = byte == 0 ? zeros_here + 1 : 0;
    features.zero_run = std::max(features.zero_run, static_cast<std::uint32_t>(zeros_here));
    if (byte != marker::PREFIX) {
      if (byte >= HIGH_BYTE) ++high;
      if (byte == 0) ++zeros;
      continue;
    }
    ++high;
    // An FF as the last byte: what follows it is the next unit's.
    if (i + 1 == size) break;
    // Steps over the second byte of the pair, so that the 00 of a stuffed FF is counted neither as
    // a zero nor in a zero run: it is part of the coding, not data.
    const unsigned char code = bytes[++i];
    zeros_here = 0;
    if (code == marker::STUFFED) {
      ++stuffed;
      continue;
    }
    if (marker::is_restart(code)) {
      const int number = code - marker::RST0;
      // After RST7 the next must be RST0, as (7 + 1) % 8 is 0. The first marker met may have any
      // number, since the unit can start anywhere in the data.
      if (features.last_restart >= 0 && number != (features.last_restart + 1) % RESTART_NUMBERS)
        return false;
      if (features.first_restart < 0) {
        features.first_restart = number;
        features.first_restart_at = static_cast<std::int64_t>(i - 1);
      }
      features.last_restart = number;
      features.last_restart_at = static_cast<std::int64_t>(i - 1);
      ++features.restarts;
      continue;
    }
    if (code == marker::EOI) {
      // The shares below are taken of the bytes before the EOI alone, so another file's bytes
      // after it cannot get the unit refused.
      end = i - 1;
      features.eoi_at = static_cast<std::int64_t>(end);
      break;
    }
    return false;  // any other marker cannot stand in entropy-coded data
  }
  features.high_per_mille = per_mille(high, end);
  features.zero_per_mille = per_mille(zeros, end);
  features.stuffed_per_mille = per_mille(stuffed, end);
  // At least a quarter of the bytes must have the high bit set, which plain ASCII text fails, and
  // at most one in 32 may be zero. Of 4096 bytes, that is 1024 or more high and 128 or fewer
  // zeros.
  return !(end >= FEW_BYTES && (high * 4 < end || zeros * 32 > end));
}

CandidateIndex CandidateIndex::build(platform::FileHandle fd, std::uint64_t size,
                                     const UnitGrid& grid, const std::vector<Span>& held,
                                     const std::function<bool()>& stop, std::size_t most_units) {
  CandidateIndex index;
  index.grid_ = grid;
  // A grid without a unit size gives an empty index that counts as complete; going on would divide
  // by zero.
  if (grid.unit == 0) return index;
  std::vector<Span> spans = held;
  // Sorted by start, the spans can be walked once alongside the units instead of being searched
  // for each of them.
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.start < b.start; });
  const std::uint64_t end = std::min(grid.end, size);
  const std::uint64_t unit = grid.unit;
  const std::size_t look = static_cast<std::size_t>(std::min<std::uint64_t>(unit, MOST_UNIT_BYTES));
  const bool holes = platform::may_have_holes(fd);
  // Whole units to a block, at least one.
  const std::uint64_t per_block = std::max<std::uint64_t>(1, BLOCK / unit);
  std::vector<unsigned char> block;
  std::size_t next_span = 0;
  for (std::uint64_t at = grid.boundary_at_or_after(grid.begin); at < end;) {
    if (stop && stop()) {
      index.complete_ = false;
      break;
    }
    if (holes) {
      const std::uint64_t data = platform::data_from(fd, at);
      // Goes on at the first boundary at or past the data, so a unit that begins in a hole is
      // passed over even where data starts further inside it.
      if (data > at) {
        at = grid.boundary_at_or_after(data);
        continue;
      }
    }
    // Rounded up, so that a short last unit counts: with 10000 bytes left and units of 4096 it is
    // 3, the last one holding 1808 bytes.
    const std::uint64_t count = std::min(per_block, (end - at + unit - 1) / unit);
    const std::uint64_t span_end = std::min(end, at + count * unit);
    // Read the block whole when its units are at most MOST_UNIT_BYTES, else each unit's start.
    const bool whole_units = look == unit;
    if (whole_units) {
      block.resize(static_cast<std::size_t>(span_end - at));
      std::size_t got = 0;
      // A read may give fewer bytes than asked, so it is repeated until the block is full; at the
      // input's end or on an error, what was got is kept.
      while (got < block.size()) {
        const std::ptrdiff_t read =
            platform::read_at(fd, block.data() + got, block.size() - got, at + got);
        if (read <= 0) break;
        got += static_cast<std::size_t>(read);
      }
      block.resize(got);
      index.bytes_read_ += got;
    }
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::uint64_t here = at + k * unit;
      const std::uint64_t here_end = std::min(end, here + unit);
      while (next_span < spans.size() && spans[next_span].end <= here) ++next_span;
      bool is_held = false;
      for (std::size_t s = next_span; s < spans.size() && spans[s].start < here_end; ++s) {
        // A span further on may start before the unit's end and yet end before its start, when a
        // longer span ahead of it kept it from being dropped. Both ends are therefore tested.
        if (spans[s].end > here) {
          is_held = true;
          break;
        }
      }
      if (is_held) continue;
      const unsigned char* bytes = nullptr;
      std::size_t length = 0;
      std::vector<unsigned char> own;
      if (whole_units) {
        const std::uint64_t from = here - at;
        if (from >= block.size()) break;
        bytes = block.data() + from;
        length = static_cast<std::size_t>(std::min<std::uint64_t>(unit, block.size() - from));
      } else {
        // For units larger than MOST_UNIT_BYTES, only the start is read, unit by unit, into a
        // buffer that lasts for this turn of the loop; the features keep no pointer into it.
        own.resize(static_cast<std::size_t>(std::min<std::uint64_t>(look, here_end - here)));
        std::size_t got = 0;
        while (got < own.size()) {
          const std::ptrdiff_t read =
              platform::read_at(fd, own.data() + got, own.size() - got, here + got);
          if (read <= 0) break;
          got += static_cast<std::size_t>(read);
        }
        own.resize(got);
        index.bytes_read_ += got;
        bytes = own.data();
        length = own.size();
      }
      if (length == 0) break;
      UnitFeatures features;
      features.at = here;
      if (!read_unit_features(bytes, length, features)) continue;
      // The last restart marker of a unit read in part says nothing of where it ends.
      if (length < here_end - here) {
        features.last_restart = -1;
        features.last_restart_at = -1;
      }
      // Tested only once a further unit qualifies, so an index filled exactly to the limit still
      // counts as complete. Moving `at` to the end stops the outer loop as well.
      if (index.units_.size() >= std::min(most_units, MOST_UNITS)) {
        index.complete_ = false;
        at = end;
        break;
      }
      // A unit that was held or refused is not in the index, so it shows here as a gap between
      // offsets. The first unit kept is a head for want of one before it; append() corrects that
      // where two stretches meet.
      features.head = index.units_.empty() || index.units_.back().at + unit != here ||
                      index.units_.back().eoi_at >= 0;
      index.units_.push_back(features);
    }
    // Leaves `at` alone where the limit has already set it to the end; going back to the block's
    // end would start the reading again.
    if (at < end) at = span_end;
  }
  index.taken_.assign(index.units_.size(), false);
  // Needs the head flags of all the units, so it comes after the loop.
  index.find_tails();
  return index;
}

// Goes backwards because a tail is built from the next unit's. With units of 4096 and an EOI at
// 100 in the third of a run, the tails are 102 in the third, 4198 in the second and 8294 in the
// first.
void CandidateIndex::find_tails() {
  for (std::size_t i = units_.size(); i-- > 0;) {
    UnitFeatures& unit = units_[i];
    if (unit.eoi_at >= 0) {
      unit.tail = static_cast<std::uint64_t>(unit.eoi_at) + 2;
    } else if (i + 1 < units_.size() && !units_[i + 1].head && units_[i + 1].tail > 0 &&
               units_[i + 1].at == unit.at + grid_.unit) {
      unit.tail = grid_.unit + units_[i + 1].tail;
    } else {
      unit.tail = 0;
    }
  }
}

std::vector<const UnitFeatures*> CandidateIndex::tails_within(std::uint64_t least,
                                                              std::uint64_t most) const {
  std::vector<const UnitFeatures*> found;
  for (std::size_t i = 0; i < units_.size(); ++i) {
    const UnitFeatures& unit = units_[i];
    // The least is raised to 1 so that a tail of 0, which means no EOI is reached, does not pass
    // when `least` is 0.
    if (taken_[i] || unit.tail < std::max<std::uint64_t>(least, 1) || unit.tail > most) continue;
    // Tails are not worked out again when units are taken, so a run since broken by a taken unit
    // is found here.
    if (first_taken_after(unit.at, unit.at + unit.tail) < unit.at + unit.tail) continue;
    found.push_back(&unit);
  }
  return found;
}

void CandidateIndex::append(CandidateIndex&& later) {
  // The first unit of the later stretch heads a run only if the last unit of this one does not
  // lead into it.
  if (!units_.empty() && !later.units_.empty() &&
      units_.back().at + grid_.unit == later.units_.front().at && units_.back().eoi_at < 0)
    later.units_.front().head = false;
  // `later` must lie wholly past this stretch, or the offsets lose the order the binary searches
  // need.
  units_.insert(units_.end(), later.units_.begin(), later.units_.end());
  taken_.insert(taken_.end(), later.taken_.begin(), later.taken_.end());
  complete_ = complete_ && later.complete_;
  bytes_read_ += later.bytes_read_;
  grid_.end = std::max(grid_.end, later.grid_.end);
  if (units_.size() > MOST_UNITS) {
    units_.resize(MOST_UNITS);
    taken_.resize(MOST_UNITS);
    complete_ = false;
  }
  // A run can cross the seam, so tails on this side may change. After a cut to MOST_UNITS, a run
  // whose EOI was cut off gets a tail of 0.
  find_tails();
}

const UnitFeatures* CandidateIndex::find(std::uint64_t at) const {
  const auto it = std::lower_bound(
      units_.begin(), units_.end(), at,
      [](const UnitFeatures& unit, std::uint64_t offset) { return unit.at < offset; });
  if (it == units_.end() || it->at != at) return nullptr;
  const auto place = static_cast<std::size_t>(it - units_.begin());
  return taken_[place] ? nullptr : &*it;
}

// The search finds the first unit that ends past the span's start. With units of 4096, a span from
// 5000 to 9000 takes those at 4096 and 8192, though it covers neither whole.
void CandidateIndex::take(Span span) {
  auto it = std::lower_bound(units_.begin(), units_.end(), span.start,
                             [this](const UnitFeatures& unit, std::uint64_t offset) {
                               return unit.at + grid_.unit <= offset;
                             });
  for (; it != units_.end() && it->at < span.end; ++it)
    taken_[static_cast<std::size_t>(it - units_.begin())] = true;
}

CandidateIndex::Fit CandidateIndex::restart_fit(int last, const UnitFeatures& unit) {
  if (last < 0 || unit.first_restart < 0) return Fit::UNKNOWN;
  return unit.first_restart == (last + 1) % RESTART_NUMBERS ? Fit::FITS : Fit::NO;
}

// The sort is stable, so units whose first markers stand equally far in stay in the order of their
// offsets.
std::vector<const UnitFeatures*> CandidateIndex::ranked_after(int last) const {
  std::vector<const UnitFeatures*> fits;
  std::vector<const UnitFeatures*> unknown;
  for (std::size_t i = 0; i < units_.size(); ++i) {
    if (taken_[i]) continue;
    switch (restart_fit(last, units_[i])) {
      case Fit::FITS:
        fits.push_back(&units_[i]);
        break;
      case Fit::UNKNOWN:
        unknown.push_back(&units_[i]);
        break;
      case Fit::NO:
        break;
    }
  }
  std::stable_sort(fits.begin(), fits.end(), [](const UnitFeatures* a, const UnitFeatures* b) {
    return a->first_restart_at < b->first_restart_at;
  });
  fits.insert(fits.end(), unknown.begin(), unknown.end());
  return fits;
}

// Units from `low` up to, but not including, `high` have been dealt with. Each turn moves both
// ends out to the next unit that `takes` accepts and adds the nearer. Units already in `nearest`
// count towards `most`, so a second call only fills the room left.
template <class Takes>
void CandidateIndex::add_nearest(std::vector<const UnitFeatures*>& nearest, std::uint64_t at,
                                 std::size_t most, Takes takes) const {
  const std::size_t count = units_.size();
  // The first unit at or past `at`: those before it lie nearer the lower it goes, those from it
  // on the higher.
  const auto middle =
      static_cast<std::size_t>(std::lower_bound(units_.begin(), units_.end(), at,
                                                [](const UnitFeatures& unit, std::uint64_t offset) {
                                                  return unit.at < offset;
                                                }) -
                               units_.begin());
  std::size_t low = middle;  // the next one below is low - 1
  std::size_t high = middle;
  while (nearest.size() < most) {
    while (low > 0 && !takes(low - 1)) --low;
    while (high < count && !takes(high)) ++high;
    if (low == 0 && high == count) break;
    // At the same distance, the lower offset: the one below.
    const bool below =
        high == count || (low > 0 && at - units_[low - 1].at <= units_[high].at - at);
    nearest.push_back(below ? &units_[--low] : &units_[high++]);
  }
}

std::vector<const UnitFeatures*> CandidateIndex::nearest_after(int last, std::uint64_t at,
                                                               std::size_t most,
                                                               bool heads_only) const {
  std::vector<const UnitFeatures*> nearest;
  // Without a restart marker before, no unit fits.
  for (const Fit wanted : {Fit::FITS, Fit::UNKNOWN}) {
    // The pass would find nothing, yet walk the whole index to learn it.
    if (wanted == Fit::FITS && last < 0) continue;
    add_nearest(nearest, at, most, [&](std::size_t i) {
      return !taken_[i] && (!heads_only || units_[i].head) &&
             restart_fit(last, units_[i]) == wanted;
    });
  }
  return nearest;
}

std::vector<const UnitFeatures*> CandidateIndex::placed_after(int last, std::uint64_t at,
                                                              std::size_t most) const {
  std::vector<const UnitFeatures*> placed;
  if (last < 0) return placed;
  add_nearest(placed, at, most, [&](std::size_t i) {
    return !taken_[i] && !units_[i].head && restart_fit(last, units_[i]) == Fit::FITS;
  });
  return placed;
}

std::vector<const UnitFeatures*> CandidateIndex::ranked_before(int first) const {
  std::vector<const UnitFeatures*> fits;
  std::vector<const UnitFeatures*> unknown;
  for (std::size_t i = 0; i < units_.size(); ++i) {
    const UnitFeatures& unit = units_[i];
    // A piece before another ends on the unit's end: one whose data ends in it cannot.
    if (taken_[i] || unit.eoi_at >= 0) continue;
    if (first < 0 || unit.last_restart < 0) {
      unknown.push_back(&unit);
    } else if ((unit.last_restart + 1) % RESTART_NUMBERS == first) {
      fits.push_back(&unit);
    }
  }
  // Nearest its end first: the stretch from there to the next marker is then short.
  std::stable_sort(fits.begin(), fits.end(), [](const UnitFeatures* a, const UnitFeatures* b) {
    // A unit read only in part had its last marker cleared in build(), so `length` here is the
    // whole unit's and the difference is the true distance to its end.
    return a->length - a->last_restart_at < b->length - b->last_restart_at;
  });
  fits.insert(fits.end(), unknown.begin(), unknown.end());
  return fits;
}

// The unit at `at` itself is not looked at, so callers test its own flag. The walk is linear in
// the units between `at` and `to`.
std::uint64_t CandidateIndex::first_taken_after(std::uint64_t at, std::uint64_t to) const {
  auto it = std::upper_bound(
      units_.begin(), units_.end(), at,
      [](std::uint64_t offset, const UnitFeatures& unit) { return offset < unit.at; });
  for (; it != units_.end() && it->at < to; ++it) {
    if (taken_[static_cast<std::size_t>(it - units_.begin())]) return it->at;
  }
  return to;
}

bool CandidateIndex::parses_under(platform::FileHandle fd, const UnitFeatures& unit,
                                  const CodeScreen& codes, std::size_t most) {
  if (!codes.usable() || unit.first_restart_at < 0) return true;
  // Past the marker's two bytes. The coding starts there on a byte boundary with the first block
  // of an MCU, so a fresh state fits; the bytes before the marker start at an unknown place in a
  // code.
  const std::uint64_t from = static_cast<std::uint64_t>(unit.first_restart_at) + 2;
  if (from >= unit.length) return true;
  std::vector<unsigned char> bytes(
      static_cast<std::size_t>(std::min<std::uint64_t>(most, unit.length - from)));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const std::ptrdiff_t read =
        platform::read_at(fd, bytes.data() + got, bytes.size() - got, unit.at + from + got);
    if (read <= 0) break;
    got += static_cast<std::size_t>(read);
  }
  bytes.resize(got);
  CodeScreen::State state;
  // Without this the screen would not parse at all and would answer MARKER, which passes below.
  state.valid = true;
  // Only bytes that cannot be codes refuse the unit. Reaching a marker, or reading nothing, lets
  // it through.
  return codes.parse(state, bytes.data(), bytes.size()) != CodeScreen::Verdict::NOT_CODES;
}

// The 1 added to the usual difference keeps flat rows, where it is 0, from dividing by zero. A
// score of 12 against a usual 3 gives 12 / 4 = 3, and the worst component decides.
double join_score(const ChainOutcome& outcome) {
  if (!outcome.has_score) return 1;
  double most = 0;
  for (unsigned c = 0; c < outcome.components; ++c)
    most = std::max(most, outcome.score_by[c] / (outcome.usual_by[c] + 1));
  return most;
}

// The further row can only raise the score. With a usual 3, a join at 6 gives 1.5, but a row
// beyond it at 20 makes that 5.
double continuation(const ChainOutcome& outcome) {
  double score = join_score(outcome);
  if (outcome.has_score && outcome.has_beyond) {
    for (unsigned c = 0; c < outcome.components; ++c)
      score = std::max(score, outcome.beyond_by[c] / (outcome.usual_by[c] + 1));
  }
  return score;
}
