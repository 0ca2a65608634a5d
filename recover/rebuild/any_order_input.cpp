#include <algorithm>
#include <atomic>
#include <thread>

#include "recover/rebuild/any_order.h"
#include "recover/rebuild/any_order_assign.h"
#include "recover/rebuild/candidates.h"

std::vector<AnyOrderOutcome> rebuild_in_any_order(
    const InputToRebuild& input, const std::vector<std::uint64_t>& starts,
    const std::vector<std::size_t>& which, const std::vector<Span>& held, const StopToken& stop,
    std::chrono::steady_clock::time_point deadline,
    const std::vector<std::uint64_t>& joins_in_order) {
  std::vector<AnyOrderOutcome> outcomes(which.size());
  if (which.empty()) return outcomes;
  // The photos with a cut point to search from: for none, the input is not read again. A photo
  // that took joins in order has one; the others' first pieces are decoded again to tell.
  std::vector<std::size_t> searched;
  {
    std::vector<char> has_cut(which.size(), 0);
    std::atomic<std::size_t> next{0};
    const auto look = [&] {
      Rebuilder rebuilder(input.fd, input.size, input.grids, held);
      rebuilder.limit_decoded(Rebuilder::decoded_per_photo(input.size, starts.size()));
      rebuilder.stop_when(stop);
      rebuilder.limit_time(deadline);
      for (std::size_t n; (n = next++) < which.size();) {
        if (stop()) return;
        // Joins were decoded in order: it has a cut point.
        const bool joined = n < joins_in_order.size() && joins_in_order[n] > 0;
        has_cut[n] = joined || rebuilder.has_any_order_cut(starts[which[n]]) ? 1 : 0;
      }
    };
    std::vector<std::thread> threads;
    const std::size_t count = std::min<std::size_t>(input.threads, which.size());
    for (std::size_t i = 1; i < count; ++i) threads.emplace_back(look);
    look();
    for (std::thread& thread : threads) thread.join();
    for (std::size_t n = 0; n < which.size(); ++n) {
      if (has_cut[n]) searched.push_back(n);
    }
  }
  if (searched.empty() || stop()) return outcomes;
  std::vector<CandidateIndex> indexes;
  for (const UnitGrid& grid : input.grids) {
    if (stop() || std::chrono::steady_clock::now() >= deadline) return outcomes;
    if (grid.unit < LEAST_ANY_ORDER_UNIT) continue;
    // The grid in as many stretches as threads, each a whole number of units, read at once.
    const std::uint64_t end = std::min(grid.end, input.size);
    const std::uint64_t first = grid.boundary_at_or_after(grid.begin);
    const std::uint64_t stretches = std::max<std::uint64_t>(1, input.threads);
    const std::uint64_t units = first < end ? (end - first + grid.unit - 1) / grid.unit : 0;
    const std::uint64_t per = (units + stretches - 1) / stretches;
    std::vector<CandidateIndex> parts(stretches);
    std::vector<std::thread> readers;
    for (std::uint64_t s = 0; s < stretches; ++s) {
      UnitGrid part = grid;
      part.begin = std::min(end, first + s * per * grid.unit);
      part.end = std::min(end, part.begin + per * grid.unit);
      readers.emplace_back([&, part, s] {
        // Each stretch keeps its share of the units: the index never holds more than its most.
        parts[s] = CandidateIndex::build(input.fd, input.size, part, held, stop,
                                         CandidateIndex::MOST_UNITS / stretches);
      });
    }
    for (std::thread& reader : readers) reader.join();
    CandidateIndex index = std::move(parts[0]);
    for (std::size_t s = 1; s < parts.size(); ++s) index.append(std::move(parts[s]));
    indexes.push_back(std::move(index));
  }
  // All the photos grown together first (any_order_assign.h); those it does not rebuild are
  // searched for alone, with the units it gave the others taken.
  std::vector<std::size_t> searched_starts;
  for (const std::size_t n : searched) searched_starts.push_back(which[n]);
  const std::vector<AnyOrderOutcome> assigned =
      assign_in_any_order(input, starts, searched_starts, held, indexes, stop, deadline);
  std::vector<Span> held_after = held;
  std::vector<std::size_t> alone;
  for (std::size_t k = 0; k < searched.size(); ++k) {
    const std::size_t n = searched[k];
    if (!assigned[k].rebuilt) {
      alone.push_back(n);
      outcomes[n].trials = assigned[k].trials;
      continue;
    }
    outcomes[n] = assigned[k];
    for (const ByteRun& run : assigned[k].photo.runs)
      held_after.push_back(Span{run.offset, run.offset + run.length});
  }
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    Rebuilder rebuilder(input.fd, input.size, input.grids, held_after);
    rebuilder.limit_trials(Rebuilder::trials_per_photo(input.size, starts.size()));
    rebuilder.limit_decoded(Rebuilder::decoded_per_photo(input.size, starts.size()));
    rebuilder.stop_when(stop);
    rebuilder.limit_time(deadline);
    for (std::size_t k; (k = next++) < alone.size();) {
      if (stop()) return;
      AnyOrderOutcome& outcome = outcomes[alone[k]];
      std::uint64_t trials = 0;
      outcome.rebuilt =
          rebuilder.rebuild_any_order(starts[which[alone[k]]], indexes, outcome.photo, trials);
      outcome.trials += trials;
    }
  };
  std::vector<std::thread> threads;
  const std::size_t count = std::min<std::size_t>(input.threads, alone.size());
  for (std::size_t i = 1; i < count; ++i) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
  // A unit belongs to one photo at most: where two rebuilt here share bytes, neither is kept.
  struct Piece {
    std::uint64_t start;
    std::uint64_t end;
    std::size_t photo;
  };
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i].rebuilt) continue;
    for (const ByteRun& run : outcomes[i].photo.runs)
      pieces.push_back(Piece{run.offset, run.offset + run.length, i});
  }
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& b) { return a.start < b.start; });
  std::vector<bool> shares(outcomes.size(), false);
  std::size_t furthest = 0;  // the piece before that ends furthest
  for (std::size_t k = 1; k < pieces.size(); ++k) {
    if (pieces[furthest].end > pieces[k].start && pieces[furthest].photo != pieces[k].photo)
      shares[pieces[furthest].photo] = shares[pieces[k].photo] = true;
    if (pieces[k].end > pieces[furthest].end) furthest = k;
  }
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (shares[i]) outcomes[i].rebuilt = false;
  }
  return outcomes;
}
