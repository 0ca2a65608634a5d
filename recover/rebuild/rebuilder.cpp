#include "recover/rebuild/rebuilder.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "platform/folders.h"

namespace {

constexpr unsigned char PREFIX = 0xFF;
constexpr unsigned char SOI = 0xD8;
constexpr unsigned char EOI = 0xD9;
constexpr unsigned char STUFFED = 0x00;
// How far before a cut point the last restart marker is looked for.
constexpr std::uint64_t RESTART_LOOKBACK = 64 * 1024;
// Of bytes fewer than this, nothing is said but that they hold no marker out of place.
constexpr std::size_t FEW_BYTES = 256;
// Blocks in which the input is read for the first pieces.
constexpr std::size_t BLOCK = 1 << 20;
// Each round tries this many more next pieces for each cut point.
constexpr unsigned ROUNDS_[] = {16, 128, 1u << 30};
// Decoding can stop this far before the marker that follows the piece it reads.
constexpr std::uint64_t SHORT_STOP = 128;
// The least a last piece whose join's rows were compared may hold.
constexpr std::uint64_t SHORT_LAST_PIECE = 512;
constexpr std::uint64_t NO_CUT = UINT64_MAX;
// A join whose rows differ more than UNLIKE times the usual difference, and UNLIKE_FLOOR more,
// is not kept.
constexpr double UNLIKE = 3;
constexpr double UNLIKE_FLOOR = 8;
constexpr std::uint64_t GUESSED_SECTOR = 512;

bool is_restart_code(unsigned char code) { return code >= 0xD0 && code <= 0xD7; }

std::uint64_t stream_length(const std::vector<ByteRun>& runs) {
  std::uint64_t length = 0;
  for (const ByteRun& run : runs) length += run.length;
  return length;
}

// The largest unit boundary at or before `at`, or `at` + 1 when there is none.
std::uint64_t boundary_at_or_before(const UnitGrid& grid, std::uint64_t at) {
  if (at < grid.base) return at + 1;
  return grid.base + (at - grid.base) / grid.unit * grid.unit;
}

bool on_grid(const UnitGrid& grid, std::uint64_t at) {
  return grid.holds(at) && at >= grid.base && (at - grid.base) % grid.unit == 0;
}

}  // namespace

Rebuilder::Rebuilder(platform::FileHandle fd, std::uint64_t size,
                     const std::vector<UnitGrid>& grids, std::vector<Span> whole)
    : fd_(fd), size_(size), grids_(grids), decoder_(fd) {
  std::sort(whole.begin(), whole.end(),
            [](const Span& a, const Span& b) { return a.start < b.start; });
  for (const Span& span : whole) {
    if (!whole_.empty() && span.start <= whole_.back().end) {
      whole_.back().end = std::max(whole_.back().end, span.end);
    } else {
      whole_.push_back(span);
    }
  }
}

bool Rebuilder::read(std::uint64_t at, std::size_t size, std::vector<unsigned char>& bytes) const {
  bytes.resize(size);
  std::size_t got = 0;
  while (got < size) {
    const std::ptrdiff_t read = platform::read_at(fd_, bytes.data() + got, size - got, at + got);
    if (read <= 0) break;
    got += static_cast<std::size_t>(read);
  }
  bytes.resize(got);
  return got == size;
}

std::uint64_t Rebuilder::whole_over(std::uint64_t from, std::uint64_t to) const {
  const auto after =
      std::upper_bound(whole_.begin(), whole_.end(), from,
                       [](std::uint64_t at, const Span& span) { return at < span.end; });
  return after != whole_.end() && after->start < to ? after->end : 0;
}

std::uint64_t Rebuilder::held_from(std::uint64_t at) const {
  const auto after =
      std::lower_bound(whole_.begin(), whole_.end(), at,
                       [](const Span& span, std::uint64_t offset) { return span.start < offset; });
  return after != whole_.end() ? after->start : size_;
}

std::vector<std::uint64_t> Rebuilder::first_pieces(std::uint64_t from, std::uint64_t to) const {
  std::vector<std::uint64_t> starts;
  to = std::min(to, size_);
  std::vector<unsigned char> block;
  for (std::uint64_t at = from; at < to;) {
    if (const std::uint64_t end = whole_over(at, at + 1); end > 0) at = end;
    if (at >= to) break;
    // A block, and the two bytes past it that an SOI at its end is told by.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK, to - at));
    read(at, want + 2, block);
    for (const UnitGrid& grid : grids_) {
      if (grid.end <= at || grid.begin >= at + want) continue;
      for (std::uint64_t u = grid.boundary_at_or_after(std::max(at, grid.begin));
           u < at + want && u < grid.end; u += grid.unit) {
        const std::size_t i = static_cast<std::size_t>(u - at);
        if (i + 2 < block.size() && block[i] == PREFIX && block[i + 1] == SOI &&
            block[i + 2] == PREFIX && whole_over(u, u + 1) == 0)
          starts.push_back(u);
      }
    }
    at += want;
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  return starts;
}

// Whether bytes at a unit's start can be entropy-coded data: FF only as a stuffed FF 00, a
// restart marker in sequence or the EOI, and, up to the EOI, bytes spread as compressed data
// spreads them (text has no byte over 7F, documents and tables have many zeros).
Rebuilder::Look judge(const unsigned char* bytes, std::size_t size) {
  Rebuilder::Look look;
  if (size >= 2 && bytes[0] == PREFIX && bytes[1] == SOI) return look;
  std::size_t end = size;
  std::size_t high = 0;
  std::size_t zeros = 0;
  int last_restart = -1;
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char byte = bytes[i];
    if (byte == PREFIX) {
      if (i + 1 == size) break;
      const unsigned char code = bytes[i + 1];
      ++i;
      ++high;
      if (code == STUFFED) continue;
      if (is_restart_code(code)) {
        const int number = code - 0xD0;
        if (last_restart >= 0 && number != (last_restart + 1) % 8) return look;
        if (look.first_restart < 0) look.first_restart = number;
        last_restart = number;
        continue;
      }
      if (code == EOI) {
        end = i - 1;
        break;
      }
      return look;  // any other marker cannot stand in entropy-coded data
    }
    if (byte >= 0x80) {
      ++high;
    } else if (byte == 0) {
      ++zeros;
    }
  }
  if (end >= FEW_BYTES && (high * 4 < end || zeros * 32 > end)) return look;
  look.data = true;
  return look;
}

const Rebuilder::Look& Rebuilder::look_at(std::uint64_t at, std::size_t size) {
  const auto known = looks_.find(at);
  if (known != looks_.end()) return known->second;
  read(at, size, bytes_);
  return looks_[at] = judge(bytes_.data(), bytes_.size());
}

std::vector<std::uint64_t> Rebuilder::cut_points(const Chain& chain, const UnitGrid& grid,
                                                 std::uint64_t failed_at) {
  std::vector<std::uint64_t> cuts;
  const ByteRun& last = chain.runs.back();
  const std::uint64_t reach = std::max(CUT_REACH, 4 * grid.unit);
  // The decoder may stop a few bytes short of the next file's first marker.
  const std::uint64_t nearest = boundary_at_or_before(grid, failed_at + SHORT_STOP);
  if (nearest > failed_at + SHORT_STOP) return cuts;
  const std::uint64_t lowest = failed_at > reach ? failed_at - reach : 0;
  // Far before the failure, the first unit that cannot be entropy-coded data: text and the like
  // decode without fault for long.
  std::uint64_t far = NO_CUT;
  const std::uint64_t data_from =
      chain.runs.size() == 1 ? last.offset + chain.first.scan_data : last.offset;
  for (std::uint64_t u = grid.boundary_at_or_after(data_from + 1); u < lowest && u < nearest;
       u += grid.unit) {
    read(u, static_cast<std::size_t>(std::min<std::uint64_t>(grid.unit, LOOK)), bytes_);
    if (!judge(bytes_.data(), bytes_.size()).data) {
      far = u;
      break;
    }
  }
  // A cut in the headers would lie in a segment the decoder passes over unread: nothing could
  // tell a wrong join there from the right one. Cuts lie in the entropy-coded data. Where the
  // bytes stop looking like entropy-coded data at a unit boundary (the next file's SOI, text,
  // zeros), a piece most likely ends: those boundaries come first, nearest the failure first.
  std::vector<std::uint64_t> others;
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(grid.unit, LOOK));
  const auto is_data = [&](std::uint64_t at) {
    read(at, size, bytes_);
    return judge(bytes_.data(), bytes_.size()).data;
  };
  bool after = is_data(nearest);
  for (std::uint64_t b = nearest; b > data_from && b >= lowest; b -= grid.unit) {
    const bool before = b < grid.unit || b - grid.unit < data_from || is_data(b - grid.unit);
    (before && !after ? cuts : others).push_back(b);
    after = before;
    if (b < grid.unit) break;
  }
  // Where the rows stop continuing the image: data of another photo decodes without fault, but
  // its rows are noise. The cut lies in the data of the first such row, or of the one before it.
  const std::vector<RowMark>& rows = chain.last.rows;
  double sum = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint64_t reached = input_offset(chain.runs, rows[i].read);
    if (i >= 3 && reached > data_from &&
        rows[i].difference > UNLIKE * sum / static_cast<double>(i - 1) + UNLIKE_FLOOR) {
      // The decoder's rows lag its reading by up to a row of MCUs: the cut is looked for back
      // to where the row of MCUs before this one began.
      std::uint64_t begun = rows[i].read;
      for (int step = 0; step < 2; ++step) {
        std::size_t j = i;
        while (j > 0 && rows[j - 1].read >= begun) --j;
        if (j > 0) begun = rows[j - 1].read;
      }
      const std::uint64_t from = input_offset(chain.runs, begun);
      for (std::uint64_t b = boundary_at_or_before(grid, reached);
           b > data_from && b + grid.unit > from; b -= grid.unit) {
        if (b < lowest && std::find(cuts.begin(), cuts.end(), b) == cuts.end()) cuts.push_back(b);
        if (b < grid.unit) break;
      }
      break;
    }
    if (i > 0) sum += rows[i].difference;
  }
  if (far != NO_CUT && std::find(cuts.begin(), cuts.end(), far) == cuts.end()) cuts.push_back(far);
  cuts.insert(cuts.end(), others.begin(), others.end());
  return cuts;
}

std::uint64_t Rebuilder::trials_per_photo(std::uint64_t size, std::uint64_t photos) {
  const std::uint64_t input = std::max(size / INPUT_BYTES_PER_TRIAL, INPUT_TRIALS_FLOOR);
  if (photos == 0) return MOST_TRIALS;
  return std::clamp<std::uint64_t>(input / photos, LEAST_TRIALS, MOST_TRIALS);
}

bool Rebuilder::rebuild(std::uint64_t start, Rebuilt& rebuilt, std::uint64_t& trials) {
  trials_ = 0;
  Chain chain;
  chain.runs.push_back(ByteRun{start, size_ - start});
  ChainRequest request;
  request.runs = chain.runs;
  chain.first = decoder_.decode(request);
  chain.last = chain.first;
  trials = 0;
  // Only a photo whose first piece holds its headers, up to its scan data, can be rebuilt.
  if (chain.first.kind != ChainOutcome::Kind::FAILED || chain.first.scan_data == 0 ||
      chain.first.failed_at <= chain.first.scan_data)
    return false;
  if (chain.first.restart_interval > 0 && chain.first.one_scan && chain.first.scan_data > 0) {
    std::vector<unsigned char> headers;
    read(start, static_cast<std::size_t>(chain.first.scan_data), headers);
    chain.headers.assign(headers.begin(), headers.end());
  }
  rebuilt.data_at = start + chain.first.scan_data;
  rebuilt.first_reach = start + chain.first.failed_at;
  // The first piece cannot run into bytes held by another image or by a piece of another
  // photo: decoding passes into another photo's entropy-coded data without fault, but the
  // piece ends there at the latest.
  const std::uint64_t failed_at = std::min(rebuilt.first_reach, held_from(rebuilt.data_at));
  for (const UnitGrid& grid : grids_) {
    if (!on_grid(grid, start)) continue;
    looks_.clear();  // a unit's look is of that grid's unit
    // Each grid its own trials; a guessed one fewer, as the sectors' grid holds its boundaries.
    const std::uint64_t budget = grid.guessed && grid.unit > GUESSED_SECTOR
                                     ? std::max<std::uint64_t>(1, most_trials_ / 4)
                                     : most_trials_;
    if (extend(chain, grid, failed_at, 1, trials_ + budget, rebuilt)) {
      trials = trials_;
      return true;
    }
  }
  trials = trials_;
  return false;
}

bool Rebuilder::extend(const Chain& chain, const UnitGrid& grid, std::uint64_t failed_at,
                       unsigned depth, std::uint64_t limit, Rebuilt& rebuilt) {
  if (depth >= MOST_PIECES) return false;
  const ByteRun last = chain.runs.back();
  // Each cut point, and how far its search for the next piece has gone.
  struct Cut {
    std::uint64_t at;
    std::vector<ByteRun> prefix;
    std::uint64_t join;
    std::uint64_t resume_at = 0;  // after a restart marker: decoding resumes there
    unsigned last_restart = 0;
    int expected_restart = -1;  // the number the next piece's first restart marker must have
    std::uint64_t next;         // the next unit to try as the next piece's start
    std::uint64_t end;
  };
  std::vector<Cut> cuts;
  for (const std::uint64_t at : cut_points(chain, grid, failed_at)) {
    Cut cut;
    cut.at = at;
    cut.prefix = chain.runs;
    cut.prefix.back().length = at - last.offset;
    cut.join = stream_length(cut.prefix);
    cut.next = grid.boundary_at_or_after(at + 1);
    cut.end = std::min(size_, at + MOST_GAP);
    if (!chain.headers.empty()) {
      // After a restart marker in this piece, decoding resumes from there, and the next piece
      // must go on with the next restart number.
      const std::uint64_t floor =
          std::max(depth == 1 ? last.offset + chain.first.scan_data : last.offset,
                   at > RESTART_LOOKBACK ? at - RESTART_LOOKBACK : 0);
      std::vector<unsigned char> before;
      if (floor < at) read(floor, static_cast<std::size_t>(at - floor), before);
      for (std::size_t i = before.size(); i >= 2; --i) {
        if (before[i - 2] == PREFIX && is_restart_code(before[i - 1])) {
          cut.resume_at = floor + i;
          cut.last_restart = before[i - 1] - 0xD0u;
          cut.expected_restart = static_cast<int>((cut.last_restart + 1) % 8);
          break;
        }
      }
    }
    cuts.push_back(std::move(cut));
  }

  // A piece ends on a unit boundary, and decoding past it mostly fails right there, at the next
  // file's first marker: joins that fail so come first, then those whose rows continue best.
  const auto at_boundary = [&grid](const Candidate& c) {
    const std::uint64_t f = c.outcome.failed_at;
    return c.outcome.kind == ChainOutcome::Kind::FAILED &&
           boundary_at_or_before(grid, f + SHORT_STOP) + SHORT_STOP > f &&
           boundary_at_or_before(grid, f + SHORT_STOP) <= f + SHORT_STOP;
  };
  // Then the cut points in the order tried, nearest the failure first: past a cut, the next file
  // mostly starts with a marker that stops decoding at once.
  const auto better = [&at_boundary](const Candidate& a, const Candidate& b) {
    if (at_boundary(a) != at_boundary(b)) return at_boundary(a);
    if (a.cut_rank != b.cut_rank) return a.cut_rank < b.cut_rank;
    const double inf = std::numeric_limits<double>::infinity();
    const double sa = a.outcome.has_score ? a.outcome.score : inf;
    const double sb = b.outcome.has_score ? b.outcome.score : inf;
    if (sa != sb) return sa < sb;
    return a.progress > b.progress;
  };
  // In rounds: each cut point's nearest next pieces first, then further ones. Pieces of a file
  // mostly lie close, and a wrong cut point is not left to take every trial.
  for (const unsigned round : ROUNDS_) {
    std::vector<Candidate> complete;
    std::vector<Candidate> partial;
    for (Cut& cut : cuts) {
      // Cut points nearer the failure come first and get more: half as many for each one after
      // it, down to an eighth.
      const auto rank = static_cast<unsigned>(&cut - cuts.data());
      const unsigned share = std::max(1u, round >> std::min(rank, 3u));
      for (unsigned tried = 0; tried < share && trials_ < limit && !platform::interrupted();) {
        if (cut.next >= cut.end || !grid.holds(cut.next)) break;
        const std::uint64_t here = cut.next;
        // Units holding an image found whole hold no piece of another.
        if (const std::uint64_t whole_end = whole_over(here, here + grid.unit); whole_end > 0) {
          cut.next = grid.boundary_at_or_after(whole_end);
          continue;
        }
        cut.next += grid.unit;
        // Only the unit's own bytes: a piece fills its first unit, and a unit of text or zeros
        // before the next piece must not pass for data on the strength of what follows it.
        const Look& look = look_at(
            here,
            static_cast<std::size_t>(std::min({grid.unit, std::uint64_t{LOOK}, size_ - here})));
        if (!look.data) continue;
        if (cut.expected_restart >= 0 && look.first_restart >= 0 &&
            look.first_restart != cut.expected_restart)
          continue;
        ++tried;
        Candidate candidate;
        candidate.cut_rank = static_cast<unsigned>(&cut - cuts.data());
        candidate.runs = cut.prefix;
        candidate.runs.push_back(ByteRun{here, size_ - here});
        if (try_join(chain, cut.at, cut.join, cut.resume_at, cut.last_restart, candidate)) {
          if (candidate.outcome.kind == ChainOutcome::Kind::WHOLE) {
            complete.push_back(std::move(candidate));
          } else if (candidate.progress >= std::max(grid.unit, GOOD_STRETCH)) {
            partial.push_back(std::move(candidate));
          }
        }
      }
    }
    if (!complete.empty()) {
      // Of the joins that decode whole, the one whose rows continue best across it: a cut a
      // unit off, with a unit of the other file's bytes in the image, can decode whole too.
      const auto continues_better = [&better](const Candidate& a, const Candidate& b) {
        const double inf = std::numeric_limits<double>::infinity();
        const double sa = a.outcome.has_score ? a.outcome.score : inf;
        const double sb = b.outcome.has_score ? b.outcome.score : inf;
        if (sa != sb) return sa < sb;
        return better(a, b);
      };
      std::stable_sort(complete.begin(), complete.end(), continues_better);
      rebuilt.runs = complete.front().runs;
      rebuilt.width = complete.front().outcome.width;
      rebuilt.height = complete.front().outcome.height;
      return true;
    }
    std::stable_sort(partial.begin(), partial.end(), better);
    // Each join followed may take a share of the trials left, so that one wrong join does not
    // take them all before the others, or the next round, are tried.
    const bool last_round = &round == &ROUNDS_[std::size(ROUNDS_) - 1];
    for (std::size_t i = 0; i < partial.size() && i < BRANCHES && trials_ < limit; ++i) {
      Chain next;
      next.runs = partial[i].runs;
      next.headers = chain.headers;
      next.first = chain.first;
      next.last = partial[i].outcome;
      const std::uint64_t share = last_round ? limit : trials_ + (limit - trials_) / 16;
      if (extend(next, grid, partial[i].outcome.failed_at, depth + 1, share, rebuilt)) return true;
    }
    if (trials_ >= limit) break;
  }
  return false;
}

bool Rebuilder::try_join(const Chain& chain, std::uint64_t cut, std::uint64_t join,
                         std::uint64_t resume_at, unsigned last_restart, Candidate& candidate) {
  const std::uint64_t here = candidate.runs.back().offset;
  ChainRequest request;
  std::vector<ByteRun> tried;
  ChainOutcome outcome;
  if (resume_at > 0) {
    tried = {ByteRun{resume_at, cut - resume_at}, ByteRun{here, size_ - here}};
    request.runs = tried;
    request.headers = &chain.headers;
    request.last_restart = last_restart;
    request.join = cut - resume_at;
    outcome = decoder_.decode(request);
    outcome.has_score = false;  // its rows are not where the image's are
  } else {
    tried = candidate.runs;
    request.runs = tried;
    request.join = join;
    outcome = decoder_.decode(request);
  }
  ++trials_;
  if (outcome.kind == ChainOutcome::Kind::REACHED_EOI) {
    // The data ran to an EOI: only decoding it all from the SOI tells whether it is the image's.
    ChainRequest whole;
    whole.runs = candidate.runs;
    whole.join = join;
    outcome = decoder_.decode(whole);
    ++trials_;
    tried = candidate.runs;
  }
  candidate.outcome = outcome;
  // Rows that change across the join far more than the image's rows change from one to the next
  // are not the image's: the join is wrong, however well the data decodes.
  if (outcome.has_score && outcome.score > UNLIKE * outcome.usual + UNLIKE_FLOOR) return false;
  if (outcome.kind == ChainOutcome::Kind::WHOLE) {
    // A few bytes of any entropy-coded data can end an image's last rows: only a good stretch
    // decoded past the join says that it holds.
    // A last piece shorter than that will do where the rows on either side of the join were
    // compared and continue, and the stream ends exactly at its EOI with every row decoded.
    const std::uint64_t stretch = outcome.has_score ? SHORT_LAST_PIECE : GOOD_STRETCH;
    if (outcome.end < join + stretch) return false;
    candidate.runs.back().length = outcome.end - join;
    return true;
  }
  if (outcome.kind != ChainOutcome::Kind::FAILED) return false;
  const std::uint64_t stop = input_offset(tried, outcome.failed_at);
  if (stop < here) return false;
  candidate.progress = stop - here;
  candidate.outcome.failed_at = stop;
  return true;
}
