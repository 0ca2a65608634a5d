// The units of an input that may hold a piece of a photo's entropy-coded data, found in one pass
// over the input once its scan is done: every unit of a grid that is not held by an image found
// whole or by a piece already taken, whose bytes can be entropy-coded data, with cheap features
// read from them. A search for a photo's next (or earlier) piece ranks and prunes these rather
// than trying every unit in turn.
//
// Restart markers fix a piece's place: they are numbered RST0 to RST7 and then RST0 again, one
// after each restart interval, so the first restart number in a piece must follow the last one
// before it, and a piece whose markers skip a number is not one piece of data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "recover/rebuild/chain_decode.h"
#include "recover/rebuild/units.h"
#include "recover/state/run_state.h"

// Units smaller than this are sectors: too many to search in any order, and not indexed.
inline constexpr std::uint64_t LEAST_ANY_ORDER_UNIT = 1024;

// What the bytes of one unit say, read once.
struct UnitFeatures {
  std::uint64_t at = 0;      // the unit's offset in the input
  std::uint32_t length = 0;  // the bytes read: the unit's, or fewer at the input's end
  // The first and last restart markers among the bytes (RST0 is 0), and where they stand (the
  // offset of the marker's FF from the unit's start); -1 when there is none.
  int first_restart = -1;
  std::int64_t first_restart_at = -1;
  int last_restart = -1;
  std::int64_t last_restart_at = -1;
  std::uint32_t restarts = 0;  // restart markers, each following the one before
  // Where an EOI stands, the marker's FF from the unit's start; -1 when none. A unit with one
  // may hold a photo's last piece, and its bytes past the EOI are another file's.
  std::int64_t eoi_at = -1;
  // Of the bytes up to the EOI or the unit's end: how many in a thousand have their high bit
  // set (compressed data: about half), are zeros, and start an FF 00 pair (a data byte FF,
  // stuffed: about one in 256 for compressed data).
  std::uint16_t high_per_mille = 0;
  std::uint16_t zero_per_mille = 0;
  std::uint16_t stuffed_per_mille = 0;
  std::uint32_t zero_run = 0;  // the longest run of zero bytes
  // Whether the unit before it on the grid is not one that can hold data, holds an EOI or is
  // held: the unit starts a run of data units, as the start of a file's later piece does. The
  // units within a run of data mostly go on a stream begun before them.
  bool head = false;
  // Where the run of data units it is in ends in an EOI (no unit missing, none that cannot hold
  // data between): the bytes from its start to just past that EOI, as a photo's last piece
  // starting here would run; 0 where the run ends otherwise.
  std::uint64_t tail = 0;
};

// Whether `bytes` (a unit's, `size` of them) can be entropy-coded data, and what they say: false
// where they start a JPEG, hold a marker that cannot stand in entropy-coded data, hold restart
// markers out of sequence, or are text or mostly zeros. `features.at` is left as it is.
bool read_unit_features(const unsigned char* bytes, std::size_t size, UnitFeatures& features);

class CandidateIndex {
 public:
  // Bytes read at most of each unit: features of a larger unit are those of its start.
  static constexpr std::size_t MOST_UNIT_BYTES = 64 * 1024;
  // The most units indexed for one grid; past it the index is marked incomplete and the search
  // falls back on what it does without one. At 56 bytes a unit, 112 MiB.
  static constexpr std::size_t MOST_UNITS = std::size_t{2} << 20;

  // Reads the units of `grid` in the open input `fd` of `size` bytes, passing over `held` (the
  // images found whole and the pieces taken) and the holes of a sparse input, in blocks. Stops
  // early when `stop` (if any) says so, asked between blocks: the index is then incomplete.
  // At most `most_units` units are kept.
  static CandidateIndex build(platform::FileHandle fd, std::uint64_t size, const UnitGrid& grid,
                              const std::vector<Span>& held, const std::function<bool()>& stop = {},
                              std::size_t most_units = MOST_UNITS);

  // Appends the units of `later`, an index of the same grid over the stretch that follows this
  // one's: the grid then runs on to its end.
  void append(CandidateIndex&& later);

  const UnitGrid& grid() const { return grid_; }
  // The units that can hold entropy-coded data, in the order of their offsets.
  const std::vector<UnitFeatures>& units() const { return units_; }
  // False when the index stopped short (a stop, or MOST_UNITS): a unit not in it may still hold
  // data.
  bool complete() const { return complete_; }
  // The bytes read to build it.
  std::uint64_t bytes_read() const { return bytes_read_; }

  // The unit at `at`, when it is one that can hold data and is not taken; null otherwise.
  const UnitFeatures* find(std::uint64_t at) const;
  // Marks the units that overlap `span` as taken (a photo's piece): find() and the rankings no
  // longer give them.
  void take(Span span);

  // How a unit can follow bytes whose last restart marker was number `last` (-1: none seen, or
  // an image without them): FITS when its first restart marker is the next number; UNKNOWN when
  // it holds none or nothing is known before it; NO when it holds another number, and so cannot
  // be the next piece of that image's data (no restart interval is longer than a piece's
  // stretch of bytes between the markers it holds).
  enum class Fit { FITS, UNKNOWN, NO };
  static Fit restart_fit(int last, const UnitFeatures& unit);

  // The first unit taken past `at`, and no further than `to`; `to` when none is.
  std::uint64_t first_taken_after(std::uint64_t at, std::uint64_t to) const;
  // Whether the unit's first bytes can be data of the photo whose tables `codes` holds: in a
  // unit with a restart marker, the bytes after it start an interval afresh, and are parsed
  // from its first block (the code screen's parse, up to `most` bytes read from `fd`). True
  // where nothing can be told: no restart marker, or a screen that does not apply.
  static bool parses_under(platform::FileHandle fd, const UnitFeatures& unit,
                           const CodeScreen& codes, std::size_t most);

  // The units not taken that may start the piece after bytes whose last restart marker was
  // `last`, in the order to try them: those whose first marker fits first, nearest their start
  // first (the cut then lies near the end of an interval), then those that say nothing, in the
  // order of their offsets; those that cannot follow are left out. Units of images without
  // restart markers all say nothing: their order is that of their offsets.
  std::vector<const UnitFeatures*> ranked_after(int last) const;
  // The first `most` units of ranked_after(last) (only those that head a run of data units,
  // when `heads_only`) once ordered: those whose first marker fits first, then those that say
  // nothing, each nearest `at` first, the lower offset first at the same distance. Found by
  // going out from `at` both ways, without ranking every unit.
  std::vector<const UnitFeatures*> nearest_after(int last, std::uint64_t at, std::size_t most,
                                                 bool heads_only) const;
  // The first `most` units not taken that head no run of data units and whose first marker
  // fits after `last`, nearest `at` first, the lower offset first at the same distance: the
  // units the restart numbers, not the run, place.
  std::vector<const UnitFeatures*> placed_after(int last, std::uint64_t at, std::size_t most) const;
  // The units not taken that may hold the piece before one whose first restart marker is
  // `first`: those whose last marker precedes it, nearest their end first, then those that say
  // nothing.
  std::vector<const UnitFeatures*> ranked_before(int first) const;

  // The units whose run of data ends in an EOI that a last piece starting there would reach
  // in `least` to `most` bytes, and no unit taken before it (UnitFeatures::tail).
  std::vector<const UnitFeatures*> tails_within(std::uint64_t least, std::uint64_t most) const;

 private:
  // Adds to `nearest`, up to `most` in all, the units for which `takes(i)` holds, going out
  // from `at` both ways.
  template <class Takes>
  void add_nearest(std::vector<const UnitFeatures*>& nearest, std::uint64_t at, std::size_t most,
                   Takes takes) const;
  // Sets each unit's tail, from the last unit back.
  void find_tails();

  UnitGrid grid_;
  std::vector<UnitFeatures> units_;
  std::vector<bool> taken_;
  bool complete_ = true;
  std::uint64_t bytes_read_ = 0;
};

// How unlike the rows across a join are against what is usual in the photo's rows before it,
// the most of its components; a join with no rows compared (resumed after a restart marker,
// whose numbers placed it) scores 1, as one just within what the rows allow.
double join_score(const ChainOutcome& outcome);
// How well the rows continue across a join: join_score, with the second row after the join's
// against the one before it too (for a join near the end of its row of MCUs).
double continuation(const ChainOutcome& outcome);
