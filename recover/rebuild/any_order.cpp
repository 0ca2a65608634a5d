// Rebuilding a photo whose pieces do not follow each other: where the file system's records are
// gone, a file's pieces may lie anywhere, a later piece before an earlier one. The cut points of
// the chain's last piece are those of the in-order search (cut_points), and each join is decoded
// and kept by the same rules (try_join, the join order's rules 5 to 9 in rebuilder.cpp); only the
// next pieces tried differ:
//   A1. the units of the candidate index (candidates.h): units that can hold entropy-coded data,
//       not held by an image found whole, by a piece of another photo rebuilt, or by the chain;
//   A2. in an image with restart markers, those whose first restart marker is the number after
//       the cut's last one first, then those that hold none; those with another number are left
//       out (rule 3);
//   A3. within each, nearest the cut first, before it as well as after it; then, at the first
//       PROBED_CUTS cut points, those whose first bytes the code screen passes are probed: each
//       join is decoded from the cut's state only until the rows across it have been compared
//       (rank_by_rows), and tried by how well its rows continue (continuation), in turn with
//       the nearest, so that the true next piece comes among the first tried wherever it lies;
//   A4. a next piece lying before the cut leaves out no bytes of the chain's own (rule 5 says
//       nothing of it), but must lie outside every piece of the chain, and its run ends where the
//       next of the chain's pieces, or an image found whole, begins;
//   A5. only the units that head a run of data units (UnitFeatures::head: the unit before
//       cannot hold data, holds an EOI, or is held): a file's later piece starts after another
//       file's bytes, while a unit within a run mostly goes on the stream of the unit before it.
//       Trying those too takes the joins from the true pieces, and each join tried is one more
//       chance for another photo's tail to decode whole after the cut;
//   A6. before the probes, the units whose run of data units ends in an EOI about where the
//       photo's rest would end (the rows left to decode at the rate of those before the cut,
//       within a factor of LAST_PIECE_SPREAD) are taken in turn with the others, nearest the
//       cut first: the photo's last piece comes among the first tried wherever it lies, as
//       where a file system wrapped to the volume's start for it. The probes at each cut point
//       take at most a share of the bytes the photo has left to decode, so that the cut points
//       of its later pieces are probed too. After all of them, in an image with restart
//       markers, the units within a run whose first marker has the number after the cut's last
//       one: restart numbers place those (restart_place.h), as where every piece of woven
//       photos lies right after another photo's piece.
// The joins kept are ranked and followed as in the in-order search (rules 10 to 16), while the
// photo's budgets of joins and bytes decoded last, and to at most MOST_ANY_ORDER_PIECES pieces.
#include <algorithm>
#include <iterator>
#include <utility>

#include "recover/rebuild/candidates.h"
#include "recover/rebuild/rebuilder.h"

namespace {

// Each round tries this many more next pieces for each cut point.
constexpr unsigned ANY_ORDER_ROUNDS[] = {16, 128, 1u << 30};
constexpr unsigned LEAST_SHARE_SHIFT = 3;
constexpr std::uint64_t FOLLOWED_SHARE = 16;

bool on_grid(const UnitGrid& grid, std::uint64_t at) {
  return grid.holds(at) && at >= grid.base && (at - grid.base) % grid.unit == 0;
}

bool same_units(const UnitGrid& a, const UnitGrid& b) {
  return a.unit == b.unit && a.base % a.unit == b.base % b.unit;
}

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// The cut points whose next pieces are probed (A3): the true cut is mostly among the first.
constexpr unsigned PROBED_CUTS = 2;
// A last piece's bytes are taken to lie within this factor of what the rows before the cut
// say are left: the rows of a photo differ in how many bytes they take.
constexpr std::uint64_t LAST_PIECE_SPREAD = 2;
// The most next pieces probed for one cut point.
constexpr std::size_t MOST_PROBED = 4096;
// The probes at one cut point decode at most this share of the bytes the photo's budget has
// left, so that each later piece's cut points are probed too: the rest is for the joins.
constexpr std::uint64_t PROBED_SHARE = 8;
// A probe reads at most this many rows' worth of bytes past the join (the bytes a row took
// before it, on average), within these bounds: the join's row, the next and the one after.
constexpr std::uint64_t PROBED_ROWS = 5;
constexpr std::uint64_t LEAST_PROBE = 2048;
constexpr std::uint64_t MOST_PROBE = 256 * 1024;
// The bytes a row is taken to hold where the chain says nothing of its rows.
constexpr std::uint64_t UNKNOWN_ROW_BYTES = 8192;
// The decoder reads ahead of the rows it gives: a probe that failed within this many bytes of
// its end ran out of bytes rather than into another file's.
constexpr std::uint64_t PROBE_READ_AHEAD = 512;
// What a probe found besides a score.
constexpr double PROBE_UNSCORED = -1;  // it read its bytes without fault and no rows compared
constexpr double PROBE_FAILED = -2;    // it failed before its bytes' end, no rows compared
constexpr double PROBE_NONE = -3;      // not probed: the code screen or a rule passed over it

// Decoding a probe ends once the rows across the join, and the one after, are compared.
bool until_compared(const ChainOutcome& outcome) { return !outcome.has_beyond; }

// How a probe's join ranks: those scored first, by how unlike the rows across it are (the
// join's rows and the second after, against what is usual in the photo's), then those read
// without fault, then those not probed, then those failed.
std::pair<int, double> probe_rank(double found) {
  if (found >= 0) return {0, found};
  if (found == PROBE_UNSCORED) return {1, 0};
  if (found == PROBE_NONE) return {2, 0};
  return {3, 0};
}

}  // namespace

void Rebuilder::rank_by_rows(const Chain& chain, const CandidateIndex& index, const Cut& cut,
                             std::vector<std::uint64_t>& order,
                             std::map<std::array<std::uint64_t, 2>, double>* probed,
                             std::map<std::uint64_t, std::uint64_t>* probe_until) {
  if (cut.rank >= PROBED_CUTS || cut.saved.kind != SavedAt::Kind::SAVED || order.size() < 2) return;
  const UnitGrid& grid = index.grid();
  // The bytes a row of the photo took, on average, before the cut.
  const std::vector<RowMark>& rows = chain.last.rows;
  std::uint64_t row_bytes = 0;
  if (rows.size() >= 2 && rows.back().read > rows.front().read)
    row_bytes = (rows.back().read - rows.front().read) / (rows.size() - 1);
  // The decoder reads its input in blocks: the rows of a short piece may all say they were
  // read at one place. The bytes to the cut over the rows before it say as much, or more.
  if (row_bytes == 0) row_bytes = rows.empty() ? UNKNOWN_ROW_BYTES : cut.join / rows.size();
  const std::uint64_t reach = std::clamp(PROBED_ROWS * row_bytes, LEAST_PROBE, MOST_PROBE);
  const std::uint64_t left = most_decoded_ > decoded_ ? most_decoded_ - decoded_ : 0;
  std::uint64_t until = decoded_ + left / PROBED_SHARE;
  if (probe_until != nullptr) until = probe_until->emplace(cut.at, until).first->second;
  std::vector<double> found(order.size(), PROBE_NONE);
  bool any = false;
  for (std::size_t i = 0; i < order.size() && i < MOST_PROBED; ++i) {
    const std::uint64_t here = order[i];
    const std::array<std::uint64_t, 2> key{cut.at, here};
    // What the probes made before found stays, once their budget is spent too.
    if (probed != nullptr) {
      const auto known = probed->find(key);
      if (known != probed->end()) {
        found[i] = known->second;
        any = any || found[i] != PROBE_NONE;
        continue;
      }
    }
    if (must_stop() || decoded_ >= until) {
      if (probed == nullptr) break;
      continue;
    }
    double score = PROBE_NONE;
    if (here > cut.decoded_to || here < cut.at) {
      if (screen(cut, grid, here) == Screen::TRY && continues_codes(cut, here)) {
        const std::uint64_t end =
            index.first_taken_after(here, std::min(piece_end(cut, here), here + reach));
        ChainRequest request;
        request.runs = cut.prefix;
        request.runs.push_back(ByteRun{here, end - here});
        request.join = cut.join;
        request.rows_continue = until_compared;
        const ChainOutcome outcome = decode_from(*cut.saved.state, request);
        if (outcome.has_score) {
          score = continuation(outcome);
        } else if (outcome.kind == ChainOutcome::Kind::FAILED &&
                   outcome.failed_at + PROBE_READ_AHEAD < cut.join + (end - here)) {
          score = PROBE_FAILED;
        } else {
          score = PROBE_UNSCORED;
        }
      }
    }
    found[i] = score;
    any = any || score != PROBE_NONE;
    if (probed != nullptr) probed->emplace(key, score);
  }
  if (!any) return;
  // Those whose first restart marker fits stay first (A2).
  const int last = cut.expected_restart >= 0 ? static_cast<int>(cut.last_restart) : -1;
  std::vector<bool> fits(order.size(), false);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const UnitFeatures* unit = index.find(order[i]);
    fits[i] =
        unit != nullptr && CandidateIndex::restart_fit(last, *unit) == CandidateIndex::Fit::FITS;
  }
  std::vector<std::size_t> places(order.size());
  for (std::size_t i = 0; i < places.size(); ++i) places[i] = i;
  std::stable_sort(places.begin(), places.end(), [&found, &fits](std::size_t a, std::size_t b) {
    if (fits[a] != fits[b]) return static_cast<bool>(fits[a]);
    return probe_rank(found[a]) < probe_rank(found[b]);
  });
  // Taken in turn from the ranking by rows and from the order of distance: a next piece near
  // the cut (as where a file system laid the pieces in order) comes as soon as before, at most
  // twice as many tries in, and one far off as soon as its rows say.
  std::vector<std::uint64_t> ranked;
  ranked.reserve(order.size());
  std::vector<bool> placed(order.size(), false);
  for (std::size_t by_rows = 0, near = 0; ranked.size() < order.size();) {
    for (; by_rows < places.size(); ++by_rows) {
      if (placed[places[by_rows]]) continue;
      placed[places[by_rows]] = true;
      ranked.push_back(order[places[by_rows]]);
      break;
    }
    for (; near < order.size(); ++near) {
      if (placed[near]) continue;
      placed[near] = true;
      ranked.push_back(order[near]);
      break;
    }
  }
  order = std::move(ranked);
}

bool Rebuilder::last_piece_bytes(const Chain& chain, const Cut& cut, std::uint64_t unit,
                                 std::uint64_t& least, std::uint64_t& most) const {
  // The rows are decoded at an eighth of the size: one for each eight lines of the photo.
  const std::uint64_t rows_in_all = (std::uint64_t{chain.first.height} + 7) / 8;
  const std::uint64_t data_at = chain.first.scan_data;
  if (rows_in_all == 0 || cut.join <= data_at) return false;
  std::uint64_t rows_before = 0;
  for (const RowMark& row : chain.last.rows) rows_before += row.read <= cut.join ? 1 : 0;
  if (rows_before == 0) return false;
  const std::uint64_t rows_left = rows_in_all > rows_before ? rows_in_all - rows_before : 0;
  const std::uint64_t left = rows_left * ((cut.join - data_at) / rows_before);
  least = left / LAST_PIECE_SPREAD;
  most = left * LAST_PIECE_SPREAD + unit;
  return true;
}

void Rebuilder::last_pieces_first(const Chain& chain, const CandidateIndex& index, const Cut& cut,
                                  std::vector<std::uint64_t>& order, bool add) const {
  std::uint64_t least = 0;
  std::uint64_t most = 0;
  const UnitGrid& grid = index.grid();
  if (!last_piece_bytes(chain, cut, grid.unit, least, most)) return;
  // Those that head a run of data units (A5), in the order of their offsets.
  std::vector<const UnitFeatures*> tails = index.tails_within(least, most);
  std::erase_if(tails, [](const UnitFeatures* unit) { return !unit->head; });
  if (tails.empty()) return;
  std::vector<bool> listed(tails.size(), false);
  const auto place_of = [&tails](std::uint64_t at) {
    const auto it = std::lower_bound(
        tails.begin(), tails.end(), at,
        [](const UnitFeatures* unit, std::uint64_t offset) { return unit->at < offset; });
    return it != tails.end() && (*it)->at == at ? static_cast<std::size_t>(it - tails.begin())
                                                : tails.size();
  };
  for (const std::uint64_t here : order) {
    const std::size_t place = place_of(here);
    if (place < tails.size()) listed[place] = true;
  }
  const int last = cut.expected_restart >= 0 ? static_cast<int>(cut.last_restart) : -1;
  std::vector<std::uint64_t> first;
  for (std::size_t t = 0; t < tails.size(); ++t) {
    const UnitFeatures& unit = *tails[t];
    const std::uint64_t here = unit.at;
    if (listed[t]) {
      first.push_back(here);
      continue;
    }
    if (!add || here == cut.at ||
        CandidateIndex::restart_fit(last, unit) == CandidateIndex::Fit::NO)
      continue;
    const bool in_chain =
        std::any_of(cut.prefix.begin(), cut.prefix.end(), [&](const ByteRun& run) {
          return here + grid.unit > run.offset && here < run.offset + run.length;
        });
    if (!in_chain) first.push_back(here);
  }
  if (first.empty()) return;
  std::stable_sort(first.begin(), first.end(), [&cut](std::uint64_t a, std::uint64_t b) {
    return distance(a, cut.at) < distance(b, cut.at);
  });
  std::vector<std::uint64_t> merged;
  merged.reserve(order.size() + first.size());
  std::size_t f = 0;
  std::size_t o = 0;
  while (f < first.size() || o < order.size()) {
    if (f < first.size()) merged.push_back(first[f++]);
    for (; o < order.size(); ++o) {
      const std::size_t place = place_of(order[o]);
      if (place < tails.size() && listed[place]) continue;  // moved forward
      merged.push_back(order[o++]);
      break;
    }
  }
  order = std::move(merged);
}

bool Rebuilder::rebuild_any_order(std::uint64_t start, const std::vector<CandidateIndex>& indexes,
                                  Rebuilt& rebuilt, std::uint64_t& trials) {
  begin_search(true);
  trials = 0;
  Chain chain;
  if (!decode_first_piece(start, chain)) return false;
  take_headers(start, chain, rebuilt);
  const std::uint64_t failed_at = std::min(rebuilt.first_reach, held_from(rebuilt.data_at));
  std::vector<const UnitGrid*> tried;
  for (const CandidateIndex& index : indexes) {
    const UnitGrid& grid = index.grid();
    if (grid.unit < LEAST_ANY_ORDER_UNIT || !on_grid(grid, start) ||
        std::any_of(tried.begin(), tried.end(),
                    [&grid](const UnitGrid* other) { return same_units(grid, *other); }))
      continue;
    if (spent(most_trials_)) break;
    tried.push_back(&grid);
    looks_.clear();
    if (extend_any_order(chain, index, failed_at, 1, most_trials_, rebuilt)) {
      for (std::size_t g = 0; g < grids_.size(); ++g) {
        if (same_units(grids_[g], grid) && grids_[g].holds(start)) rebuilt.grid = g;
      }
      trials = trials_;
      return true;
    }
  }
  trials = trials_;
  return false;
}

bool Rebuilder::has_any_order_cut(std::uint64_t start) {
  begin_search(true);
  Chain chain;
  if (!decode_first_piece(start, chain)) return false;
  const std::uint64_t data_at = start + chain.first.scan_data;
  const std::uint64_t failed_at = std::min(start + chain.first.failed_at, held_from(data_at));
  for (const UnitGrid& grid : grids_) {
    if (grid.unit < LEAST_ANY_ORDER_UNIT || !on_grid(grid, start)) continue;
    looks_.clear();
    if (!cut_points(chain, grid, failed_at).empty()) return true;
  }
  return false;
}

bool Rebuilder::extend_any_order(const Chain& chain, const CandidateIndex& index,
                                 std::uint64_t failed_at, unsigned depth, std::uint64_t limit,
                                 Rebuilt& rebuilt) {
  if (depth >= MOST_ANY_ORDER_PIECES) return false;
  const UnitGrid& grid = index.grid();
  std::vector<Cut> cuts = make_cuts(chain, grid, failed_at);
  // Each cut's next pieces to try, in order (A1 to A3), and how far each has gone.
  std::vector<std::vector<std::uint64_t>> order(cuts.size());
  std::vector<std::size_t> next(cuts.size(), 0);
  for (std::size_t c = 0; c < cuts.size(); ++c) {
    const Cut& cut = cuts[c];
    const int last = cut.expected_restart >= 0 ? static_cast<int>(cut.last_restart) : -1;
    // A5: only units that head a run of data units; after them, those whose first restart
    // marker has the number after the cut's last one, which the restart numbers, not the run,
    // place (a file's later piece right after another file's piece heads no run). Among each,
    // those that fit come first, then those that say nothing: nearest the cut first, the nearer
    // offset first at the same distance. No cut tries more than the joins left to this chain
    // allow, each screened out at most SCREENS_PER_TRIAL times over: only those are kept.
    const std::uint64_t left = limit > trials_ ? limit - trials_ : 0;
    const auto most =
        static_cast<std::size_t>(std::min<std::uint64_t>(SIZE_MAX, left * SCREENS_PER_TRIAL));
    const auto ordered = [&](const std::vector<const UnitFeatures*>& units, bool last_pieces) {
      std::vector<std::uint64_t> offsets;
      for (const UnitFeatures* unit : units) {
        const std::uint64_t here = unit->at;
        // A4: outside every piece of the chain as it stands at the cut.
        const bool in_chain =
            std::any_of(cut.prefix.begin(), cut.prefix.end(), [&](const ByteRun& run) {
              return here + grid.unit > run.offset && here < run.offset + run.length;
            });
        if (!in_chain && here != cut.at) offsets.push_back(here);
      }
      if (last_pieces) last_pieces_first(chain, index, cut, offsets, true);
      rank_by_rows(chain, index, cut, offsets, nullptr);
      return offsets;
    };
    order[c] = ordered(index.nearest_after(last, cut.at, most, true), true);
    const std::vector<std::uint64_t> placed =
        ordered(index.placed_after(last, cut.at, most), false);
    order[c].insert(order[c].end(), placed.begin(), placed.end());
  }
  for (const unsigned round : ANY_ORDER_ROUNDS) {
    Joins joins;
    for (std::size_t c = 0; c < cuts.size(); ++c) {
      Cut& cut = cuts[c];
      if (cut.saved.kind == SavedAt::Kind::ENDED_BEFORE) continue;
      const unsigned share = std::max(1u, round >> std::min(cut.rank, LEAST_SHARE_SHIFT));
      for (unsigned tried = 0; tried < share && next[c] < order[c].size() && !spent(limit);) {
        const std::uint64_t here = order[c][next[c]++];
        if (screen(cut, grid, here) != Screen::TRY) continue;
        ++tried;
        if (!continues_codes(cut, here)) {
          if (++screened_ % SCREENS_PER_TRIAL == 0) ++trials_;
          continue;
        }
        // A4: the run ends where the next of the chain's pieces or an image found whole begins.
        Candidate candidate = join_at(cut, here, piece_end(cut, here) - here);
        // Rule 5 is of a next piece after the cut: one before it leaves nothing out.
        Cut judged = cut;
        if (here < cut.at) judged.decoded_to = 0;
        if (!try_join(chain, grid, judged, candidate)) continue;
        if (candidate.outcome.kind == ChainOutcome::Kind::WHOLE) {
          joins.whole.push_back(std::move(candidate));
        } else if (candidate.progress >= std::max(grid.unit, GOOD_STRETCH)) {
          joins.partial.push_back(std::move(candidate));
        }
      }
    }
    if (!joins.whole.empty()) {
      take_best_whole(grid, joins.whole, rebuilt);
      return true;
    }
    // When every cut has tried all its next pieces, this round is the last: the joins followed
    // may take all the trials left.
    bool left = false;
    for (std::size_t c = 0; c < cuts.size(); ++c) left = left || next[c] < order[c].size();
    const bool last_round = !left || &round == &ANY_ORDER_ROUNDS[std::size(ANY_ORDER_ROUNDS) - 1];
    std::stable_sort(
        joins.partial.begin(), joins.partial.end(),
        [&grid](const Candidate& a, const Candidate& b) { return ranks_before(grid, a, b); });
    for (std::size_t i = 0; i < joins.partial.size() && i < BRANCHES && !spent(limit); ++i) {
      Chain further;
      further.runs = joins.partial[i].runs;
      further.headers = chain.headers;
      further.first = chain.first;
      further.last = joins.partial[i].outcome;
      further.codes = joins.partial[i].codes;
      further.codes_at = joins.partial[i].join;
      const std::uint64_t share = last_round ? limit : trials_ + (limit - trials_) / FOLLOWED_SHARE;
      if (extend_any_order(further, index, joins.partial[i].outcome.failed_at, depth + 1, share,
                           rebuilt))
        return true;
    }
    if (spent(limit) || last_round) break;
  }
  return false;
}
