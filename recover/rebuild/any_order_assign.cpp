#include "recover/rebuild/any_order_assign.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "recover/rebuild/rebuilder.h"

namespace {

// Each round of a proposal tries this many more next pieces for each cut point, the cut points
// after the first fewer, down to an eighth.
constexpr unsigned PROPOSAL_ROUNDS[] = {16, 128, 1u << 30};
constexpr unsigned LEAST_SHARE_SHIFT = 3;
// Bytes after a unit's first restart marker parsed under an open photo's codes.
constexpr std::size_t PARSED_AFTER_RESTART = 1024;
// A partial join whose rows differ across it no more than this many times what is usual in the
// photo's rows before it (join_score) ends a proposal's search.
constexpr double GOOD_SCORE = 1.5;
// A photo grown whole is kept only where the rows across each of its joins differ at most this
// many times what is usual in its rows before the join (and a little more).
constexpr double FINAL_BOUND = 3;
// Cut points are also tried up to this many units past where the rows stopped continuing.
constexpr std::uint64_t ROWS_END_REACH = 4;

bool on_grid(const UnitGrid& grid, std::uint64_t at) {
  return grid.holds(at) && at >= grid.base && (at - grid.base) % grid.unit == 0;
}

bool overlaps(const Span& a, const Span& b) { return a.start < b.end && b.start < a.end; }

// Whether finding `proposal` read a byte of `span`.
bool reads(const Rebuilder::Proposal& proposal, const Span& span) {
  return std::any_of(proposal.touches.begin(), proposal.touches.end(),
                     [&span](const Span& read) { return overlaps(read, span); });
}

}  // namespace

bool Rebuilder::open_any_order(std::uint64_t start, const CandidateIndex& index, Rebuilt& rebuilt) {
  open_ = Open{};
  looks_.clear();
  const UnitGrid& grid = index.grid();
  if (grid.unit < LEAST_ANY_ORDER_UNIT || !on_grid(grid, start)) return false;
  // The photos grow together: only the input's time bounds each.
  begin_search(false);
  Chain chain;
  if (!decode_first_piece(start, chain)) return false;
  take_headers(start, chain, rebuilt);
  open_.failed_at = std::min(rebuilt.first_reach, held_from(rebuilt.data_at));
  // Another photo's data decodes without fault for long, but seldom parses under this photo's
  // codes: the piece ends before they stop parsing.
  open_.failed_at =
      std::min(open_.failed_at, codes_end(chain.codes, rebuilt.data_at, open_.failed_at));
  open_.chain = std::move(chain);
  open_.valid = true;
  return true;
}

std::uint64_t Rebuilder::codes_end(CodeScreen::State state, std::uint64_t from, std::uint64_t to) {
  if (!codes_.usable() || !state.valid) return to;
  std::vector<unsigned char> bytes;
  for (std::uint64_t at = from; at < to; at += CODES_BLOCK) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(CODES_BLOCK, to - at));
    if (!read(at, size, bytes)) return to;
    switch (codes_.parse(state, bytes.data(), bytes.size())) {
      case CodeScreen::Verdict::CODES:
        break;
      case CodeScreen::Verdict::NOT_CODES:
        return at + size;
      case CodeScreen::Verdict::MARKER:
        return to;
    }
  }
  return to;
}

bool Rebuilder::every_join_holds(const std::vector<ByteRun>& runs) {
  std::uint64_t join = 0;
  for (std::size_t j = 1; j < runs.size(); ++j) {
    join += runs[j - 1].length;
    ChainRequest request;
    request.runs = runs;
    request.join = join;
    ++trials_;
    const ChainOutcome outcome = decode(request);
    if (outcome.kind != ChainOutcome::Kind::WHOLE) return false;
    if (!outcome.has_score) continue;
    bool bounded = true;
    for (unsigned c = 0; c < outcome.components; ++c) {
      const double most = FINAL_BOUND * (outcome.usual_by[c] + 1);
      if (outcome.score_by[c] > most || (outcome.has_beyond && outcome.beyond_by[c] > most))
        bounded = false;
    }
    // A join that restart numbers place is judged column by column (restart_place.h).
    if (!bounded && !placed_join_holds(runs, j, open_.chain.first.scan_data)) return false;
  }
  return true;
}

Rebuilder::Proposal Rebuilder::propose(const CandidateIndex& index) {
  Proposal best;
  if (!open_.valid || open_.pieces >= MOST_ANY_ORDER_PIECES || spent(most_trials_)) return best;
  const UnitGrid& grid = index.grid();
  const Chain& chain = open_.chain;
  const ByteRun& last = chain.runs.back();
  // G3: the last piece ends at the latest where a unit another photo took begins; its cut
  // points are made again when that moves its end.
  const std::uint64_t bound = index.first_taken_after(last.offset, size_);
  const std::uint64_t failed_at = std::min(open_.failed_at, bound);
  if (!open_.have_cuts || open_.cuts_for != failed_at) {
    open_.cuts.clear();
    // In an image with restart markers, a unit whose first marker does not follow the last one
    // of the unit before starts another file's bytes: the piece ends there, at the latest.
    if (!chain.headers.empty()) {
      const std::uint64_t from = data_from(chain);
      for (std::uint64_t b = grid.boundary_at_or_after(from + 1); b + grid.unit <= failed_at;
           b += grid.unit) {
        const UnitFeatures* before = index.find(b - grid.unit);
        const UnitFeatures* after = index.find(b);
        if (before == nullptr || after == nullptr || before->last_restart < 0) continue;
        if (CandidateIndex::restart_fit(before->last_restart, *after) != CandidateIndex::Fit::NO)
          continue;
        open_.cuts = make_cuts(chain, grid, b);
        break;
      }
    }
    for (Cut& cut : make_cuts(chain, grid, failed_at)) {
      if (std::none_of(open_.cuts.begin(), open_.cuts.end(),
                       [&cut](const Cut& other) { return other.at == cut.at; })) {
        cut.rank = static_cast<unsigned>(open_.cuts.size());
        open_.cuts.push_back(std::move(cut));
      }
    }
    // Where the rows stopped continuing lies well before the failure: the piece may end
    // within a few units of there, which the cut points of the failure do not reach.
    const std::uint64_t rows_end = continued_to(chain) + ROWS_END_REACH * grid.unit;
    if (rows_end + std::max(CUT_REACH, ROWS_END_REACH * grid.unit) < failed_at) {
      for (Cut& cut : make_cuts(chain, grid, rows_end)) {
        if (std::none_of(open_.cuts.begin(), open_.cuts.end(),
                         [&cut](const Cut& other) { return other.at == cut.at; })) {
          cut.rank = static_cast<unsigned>(open_.cuts.size());
          open_.cuts.push_back(std::move(cut));
        }
      }
    }
    open_.have_cuts = true;
    open_.cuts_for = failed_at;
  }
  std::vector<Cut>& cuts = open_.cuts;
  // Each cut's next pieces to try, in the order of the search in any order (A1 to A4), less the
  // units whose bytes after a restart marker cannot be this photo's codes.
  std::vector<std::vector<std::uint64_t>> order(cuts.size());
  std::vector<std::size_t> next(cuts.size(), 0);
  for (std::size_t c = 0; c < cuts.size(); ++c) {
    const Cut& cut = cuts[c];
    if (cut.at > bound || cut.saved.kind == SavedAt::Kind::ENDED_BEFORE) continue;
    const int last_restart = cut.expected_restart >= 0 ? static_cast<int>(cut.last_restart) : -1;
    const std::vector<const UnitFeatures*> ranked =
        index.nearest_after(last_restart, cut.at,
                            static_cast<std::size_t>(std::min<std::uint64_t>(
                                SIZE_MAX, most_trials_ * SCREENS_PER_TRIAL)),
                            false);
    for (const UnitFeatures* unit : ranked) {
      const std::uint64_t here = unit->at;
      const bool in_chain =
          std::any_of(cut.prefix.begin(), cut.prefix.end(), [&](const ByteRun& run) {
            return here + grid.unit > run.offset && here < run.offset + run.length;
          });
      if (in_chain || here == cut.at) continue;
      const auto known = open_.parses.find(here);
      const bool parses = known != open_.parses.end()
                              ? known->second
                              : (open_.parses[here] = CandidateIndex::parses_under(
                                     fd_, *unit, codes_, PARSED_AFTER_RESTART));
      if (parses) order[c].push_back(here);
    }
    last_pieces_first(chain, index, cut, order[c], false);
    rank_by_rows(chain, index, cut, order[c], &open_.probed, &open_.probe_until);
  }
  Candidate kept;
  for (const unsigned round : PROPOSAL_ROUNDS) {
    Joins joins;
    for (std::size_t c = 0; c < cuts.size(); ++c) {
      Cut& cut = cuts[c];
      const unsigned share = std::max(1u, round >> std::min(cut.rank, LEAST_SHARE_SHIFT));
      for (unsigned tried = 0;
           tried < share && next[c] < order[c].size() && !spent(most_trials_);) {
        const std::uint64_t here = order[c][next[c]++];
        if (screen(cut, grid, here) != Screen::TRY) continue;
        ++tried;
        if (!continues_codes(cut, here)) {
          if (++screened_ % SCREENS_PER_TRIAL == 0) ++trials_;
          continue;
        }
        // The run ends where the next of the chain's pieces, an image found whole or a unit
        // taken begins.
        const std::uint64_t end = index.first_taken_after(here, piece_end(cut, here));
        Candidate candidate = join_at(cut, here, end - here);
        // Rule 5 is of the photo's own bytes: those a taken unit holds are another's.
        Cut judged = cut;
        judged.decoded_to = here < cut.at ? 0 : std::min(cut.decoded_to, bound);
        if (here <= judged.decoded_to) continue;  // rule 5, with nothing decoded
        const std::array<std::uint64_t, 3> key{cut.at, here, end};
        const auto known = open_.joins.find(key);
        if (known != open_.joins.end()) {
          if (!known->second.first) continue;
          candidate = known->second.second;
          candidate.cut_rank = cut.rank;
        } else {
          const bool holds = try_join(chain, grid, judged, candidate);
          // Only a join kept needs its outcome again.
          open_.joins.emplace(key, std::make_pair(holds, holds ? candidate : Candidate{}));
          if (!holds) continue;
        }
        if (candidate.outcome.kind == ChainOutcome::Kind::WHOLE) {
          joins.whole.push_back(std::move(candidate));
        } else if (candidate.progress >= std::max(grid.unit, GOOD_STRETCH)) {
          joins.partial.push_back(std::move(candidate));
        }
      }
    }
    // A join decoded whole ends the search; a partial one, only once its rows continue as well
    // as the photo's own usually do (G1): a claim that wins a unit on a poor score takes it from
    // the photo whose piece it is.
    joins.whole.erase(std::remove_if(joins.whole.begin(), joins.whole.end(),
                                     [this](const Candidate& candidate) {
                                       return !every_join_holds(candidate.runs);
                                     }),
                      joins.whole.end());
    if (!joins.whole.empty()) {
      kept = best_whole(grid, joins.whole);
      best.whole = true;
      best.found = true;
      break;
    }
    if (!joins.partial.empty()) {
      // Without restart markers, the join whose rows continue best first, the join order's
      // rules after; with them, the join order's rules (as in extend_any_order).
      const bool by_rows = chain.headers.empty();
      const auto score = [by_rows](const Candidate& candidate) {
        return by_rows ? continuation(candidate.outcome) : join_score(candidate.outcome);
      };
      std::stable_sort(joins.partial.begin(), joins.partial.end(),
                       [&grid, by_rows](const Candidate& a, const Candidate& b) {
                         const double sa = by_rows ? continuation(a.outcome) : 0;
                         const double sb = by_rows ? continuation(b.outcome) : 0;
                         return sa != sb ? sa < sb : ranks_before(grid, a, b);
                       });
      const Candidate& first = joins.partial.front();
      if (!best.found || score(first) < score(kept)) kept = first;
      best.found = true;
      if (kept.outcome.has_score && join_score(kept.outcome) <= GOOD_SCORE) break;
    }
    bool left = false;
    for (std::size_t c = 0; c < cuts.size(); ++c) left = left || next[c] < order[c].size();
    if (!left || spent(most_trials_)) break;
  }
  if (best.found) {
    best.score = join_score(kept.outcome);
    best.runs = kept.runs;
    best.claimed = kept.runs.back().offset;
    best.cut = kept.runs[kept.runs.size() - 2].offset + kept.runs[kept.runs.size() - 2].length;
    best.outcome = kept.outcome;
    best.codes = kept.codes;
    best.join = kept.join;
    // What it read: the last piece from its start, and the next piece as far as it decoded.
    const std::uint64_t reached =
        best.whole ? best.claimed + kept.runs.back().length : kept.outcome.failed_at + grid.unit;
    // The bytes between were not read: a unit taken there changes nothing of it.
    best.touches = {Span{last.offset, std::max(open_.failed_at + grid.unit, best.cut)},
                    Span{best.claimed, std::max(reached, best.claimed + grid.unit)}};
    return best;
  }
  // None: a unit taken in the last piece's reach makes its cut points and rule 5 anew.
  best.touches = {Span{last.offset, open_.failed_at + grid.unit}};
  return best;
}

bool Rebuilder::accept(const Proposal& proposal, Rebuilt& rebuilt) {
  if (proposal.whole) {
    rebuilt.runs = proposal.runs;
    rebuilt.width = proposal.outcome.width;
    rebuilt.height = proposal.outcome.height;
    open_.valid = false;
    return true;
  }
  Chain further;
  further.runs = proposal.runs;
  further.headers = open_.chain.headers;
  further.first = open_.chain.first;
  further.last = proposal.outcome;
  further.codes = proposal.codes;
  further.codes_at = proposal.join;
  open_.chain = std::move(further);
  open_.failed_at = std::min(proposal.outcome.failed_at, codes_end(proposal.codes, proposal.claimed,
                                                                   proposal.outcome.failed_at));
  ++open_.pieces;
  open_.have_cuts = false;
  open_.cuts.clear();
  open_.joins.clear();
  open_.probed.clear();
  open_.probe_until.clear();
  return false;
}

namespace {

// The photos of `which`, at most MOST_ASSIGNED_PHOTOS, grown together (G1 to G4).
std::vector<AnyOrderOutcome> assign_some(const InputToRebuild& input,
                                         const std::vector<std::uint64_t>& starts,
                                         const std::vector<std::size_t>& which,
                                         const std::vector<Span>& held,
                                         std::vector<CandidateIndex>& indexes,
                                         const StopToken& stop,
                                         std::chrono::steady_clock::time_point deadline) {
  std::vector<AnyOrderOutcome> outcomes(which.size());
  struct Photo {
    std::unique_ptr<Rebuilder> rebuilder;
    std::size_t index = 0;  // of `indexes`: the grid it grows on
    bool open = false;
    bool proposed = false;
    Rebuilder::Proposal proposal;
    std::vector<Span> taken;  // the units its accepted joins took
    double worst = 0;         // the highest score among them
  };
  std::vector<Photo> photos(which.size());
  std::atomic<std::size_t> next{0};
  const auto open = [&] {
    for (std::size_t n; (n = next++) < photos.size();) {
      if (stop()) return;
      Photo& photo = photos[n];
      photo.rebuilder = std::make_unique<Rebuilder>(input.fd, input.size, input.grids, held);
      photo.rebuilder->limit_trials(Rebuilder::trials_per_photo(input.size, starts.size()));
      photo.rebuilder->limit_decoded(Rebuilder::decoded_per_photo(input.size, starts.size()));
      photo.rebuilder->stop_when(stop);
      photo.rebuilder->limit_time(deadline);
      for (std::size_t i = 0; i < indexes.size() && !photo.open; ++i) {
        photo.index = i;
        photo.open =
            photo.rebuilder->open_any_order(starts[which[n]], indexes[i], outcomes[n].photo);
      }
    }
  };
  const auto in_threads = [&input](std::size_t count, const auto& work) {
    std::vector<std::thread> threads;
    const std::size_t more = std::min<std::size_t>(input.threads, count);
    for (std::size_t i = 1; i < more; ++i) threads.emplace_back(work);
    work();
    for (std::thread& thread : threads) thread.join();
  };
  in_threads(photos.size(), open);
  // The units taken as the photos grow: a photo given up gives its units back.
  std::vector<CandidateIndex> grown = indexes;
  const auto give_up = [&](Photo& photo) {
    photo.open = false;
    if (photo.taken.empty()) return;
    photo.taken.clear();
    grown = indexes;
    for (Photo& other : photos) {
      for (CandidateIndex& index : grown) {
        for (const Span& span : other.taken) index.take(span);
      }
      other.proposed = false;
    }
  };
  for (;;) {
    if (stop() || std::chrono::steady_clock::now() >= deadline) break;
    // G1: every open photo without a proposal proposes its best next join.
    std::vector<std::size_t> asking;
    for (std::size_t n = 0; n < photos.size(); ++n) {
      if (photos[n].open && !photos[n].proposed) asking.push_back(n);
    }
    next = 0;
    in_threads(asking.size(), [&] {
      for (std::size_t k; (k = next++) < asking.size();) {
        if (stop()) return;
        Photo& photo = photos[asking[k]];
        photo.proposal = photo.rebuilder->propose(grown[photo.index]);
        photo.proposed = true;
      }
    });
    if (stop()) break;
    // G4: one with no proposal waits, while the units others take may yet change its own.
    for (const std::size_t n : asking) {
      if (!photos[n].proposal.found && !photos[n].rebuilder->can_grow()) give_up(photos[n]);
    }
    // G2: the best claim wins.
    std::size_t winner = photos.size();
    for (std::size_t n = 0; n < photos.size(); ++n) {
      const Photo& photo = photos[n];
      if (!photo.open || !photo.proposed || !photo.proposal.found) continue;
      if (winner == photos.size()) {
        winner = n;
        continue;
      }
      const Rebuilder::Proposal& a = photo.proposal;
      const Rebuilder::Proposal& b = photos[winner].proposal;
      if (a.score < b.score || (a.score == b.score && a.whole && !b.whole)) winner = n;
    }
    if (winner == photos.size()) {
      // G4: every photo open waits. The one whose joins scored worst is given up, and its
      // units given back to the others.
      std::size_t worst = photos.size();
      for (std::size_t n = 0; n < photos.size(); ++n) {
        if (photos[n].open && (worst == photos.size() || photos[n].worst > photos[worst].worst))
          worst = n;
      }
      if (worst == photos.size()) break;
      give_up(photos[worst]);
      continue;
    }
    // The claim of a photo accepted: its units taken, the proposals that read one made again.
    const auto take_claim = [&](std::size_t chosen) {
      Photo& photo = photos[chosen];
      const Rebuilder::Proposal proposal = photo.proposal;
      photo.proposed = false;
      std::vector<Span> taken;
      const std::uint64_t unit = indexes[photo.index].grid().unit;
      if (proposal.whole) {
        for (const ByteRun& run : proposal.runs)
          taken.push_back(Span{run.offset, run.offset + run.length});
      } else {
        const ByteRun& before = proposal.runs[proposal.runs.size() - 2];
        taken.push_back(Span{before.offset, proposal.cut});
        taken.push_back(Span{proposal.claimed, proposal.claimed + unit});
      }
      photo.taken.insert(photo.taken.end(), taken.begin(), taken.end());
      photo.worst = std::max(photo.worst, proposal.score);
      if (photo.rebuilder->accept(proposal, outcomes[chosen].photo)) {
        outcomes[chosen].rebuilt = true;
        photo.open = false;
      }
      for (CandidateIndex& index : grown) {
        for (const Span& span : taken) index.take(span);
      }
      // Only the units of a photo rebuilt stay taken for the search of each photo alone after.
      if (outcomes[chosen].rebuilt) {
        for (CandidateIndex& index : indexes) {
          for (const Span& span : taken) index.take(span);
        }
      }
      // G3: the proposals that claimed or read a unit now taken are made again.
      for (Photo& other : photos) {
        if (!other.open || !other.proposed) continue;
        for (const Span& span : taken) {
          if (reads(other.proposal, span)) other.proposed = false;
        }
      }
    };
    take_claim(winner);
    // A proposal decoded whole whose units no other proposal left claims or read has no claim
    // to lose to: it is accepted with the best, rather than after every photo grown before it.
    for (std::size_t n = 0; n < photos.size(); ++n) {
      const Photo& photo = photos[n];
      if (!photo.open || !photo.proposed || !photo.proposal.found || !photo.proposal.whole)
        continue;
      bool alone = true;
      for (std::size_t m = 0; m < photos.size() && alone; ++m) {
        const Photo& other = photos[m];
        if (m == n || !other.open || !other.proposed || !other.proposal.found) continue;
        for (const ByteRun& run : photo.proposal.runs) {
          if (reads(other.proposal, Span{run.offset, run.offset + run.length})) alone = false;
        }
      }
      if (alone) take_claim(n);
    }
  }
  for (std::size_t n = 0; n < photos.size(); ++n) {
    if (photos[n].rebuilder) outcomes[n].trials = photos[n].rebuilder->trials();
    if (!outcomes[n].rebuilt) continue;
    // The grid it was rebuilt on, among the input's.
    const UnitGrid& grid = indexes[photos[n].index].grid();
    for (std::size_t g = 0; g < input.grids.size(); ++g) {
      if (input.grids[g].unit == grid.unit &&
          input.grids[g].base % grid.unit == grid.base % grid.unit &&
          input.grids[g].holds(starts[which[n]]))
        outcomes[n].photo.grid = g;
    }
  }
  return outcomes;
}

}  // namespace

std::vector<AnyOrderOutcome> assign_in_any_order(const InputToRebuild& input,
                                                 const std::vector<std::uint64_t>& starts,
                                                 const std::vector<std::size_t>& which,
                                                 const std::vector<Span>& held,
                                                 std::vector<CandidateIndex>& indexes,
                                                 const StopToken& stop,
                                                 std::chrono::steady_clock::time_point deadline) {
  // In batches of photos whose first pieces follow one another: each photo holds its decoder
  // and the states saved at its cut points while it grows. The units of the photos a batch
  // rebuilt are taken for the next.
  std::vector<AnyOrderOutcome> outcomes(which.size());
  std::vector<Span> taken = held;
  for (std::size_t from = 0; from < which.size() && !stop(); from += MOST_ASSIGNED_PHOTOS) {
    const std::size_t to = std::min(which.size(), from + MOST_ASSIGNED_PHOTOS);
    const std::vector<std::size_t> batch(which.begin() + static_cast<std::ptrdiff_t>(from),
                                         which.begin() + static_cast<std::ptrdiff_t>(to));
    std::vector<AnyOrderOutcome> some =
        assign_some(input, starts, batch, taken, indexes, stop, deadline);
    for (std::size_t n = 0; n < some.size(); ++n) {
      if (some[n].rebuilt) {
        for (const ByteRun& run : some[n].photo.runs)
          taken.push_back(Span{run.offset, run.offset + run.length});
      }
      outcomes[from + n] = std::move(some[n]);
    }
  }
  return outcomes;
}
