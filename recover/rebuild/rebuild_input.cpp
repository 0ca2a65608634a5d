#include "recover/rebuild/rebuild_input.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <thread>
#include <unordered_map>

#include "recover/rebuild/any_order.h"
#include "recover/rebuild/header_join.h"

namespace {

// The stretches of the input searched for photos' first pieces start on multiples of this.
constexpr std::uint64_t STRETCH_ALIGNMENT = std::uint64_t{1} << 20;
// How near the next first piece's start the decoding of a first piece fails when it fails at
// that SOI: a sector.
constexpr std::uint64_t AT_ANOTHER = 512;

struct Outcome {
  bool rebuilt = false;
  Rebuilt photo;
  std::uint64_t trials = 0;
};

// The searches of pass `pass` an earlier run ended, by the place of their first pieces among
// `starts`: none where it ended none.
std::vector<const FirstPieceDone*> known_in_pass(const InputToRebuild& input,
                                                 const std::vector<std::uint64_t>& starts,
                                                 unsigned pass) {
  std::vector<const FirstPieceDone*> known(starts.size(), nullptr);
  if (input.known.empty()) return known;
  std::unordered_map<std::uint64_t, const FirstPieceDone*> by_start;
  for (const FirstPieceDone& done : input.known) {
    if (done.pass == pass && usable(input, done)) by_start.emplace(done.start, &done);
  }
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const auto found = by_start.find(starts[i]);
    if (found != by_start.end()) known[i] = found->second;
  }
  return known;
}

// Whether `runs` decode as one photo to its EOI, just at their end.
bool decodes_whole(ChainDecoder& decoder, const std::vector<ByteRun>& runs) {
  ChainRequest request;
  request.runs = runs;
  request.join = UINT64_MAX;
  std::uint64_t length = 0;
  for (const ByteRun& run : runs) length += run.length;
  const ChainOutcome outcome = decoder.decode(request);
  return outcome.kind == ChainOutcome::Kind::WHOLE && outcome.end == length;
}

// Rebuilds the photos of `which` in as many threads as the input allows, with the units of
// `held` taken, each within the budget of a photo of the input, in pass `pass`: those `known`
// names are taken from it, the others searched and told to input.finished; `done` (if any) is
// told how many are done.
void rebuild_some(const InputToRebuild& input, const std::vector<std::uint64_t>& starts,
                  const std::vector<std::size_t>& which, const std::vector<Span>& held,
                  const StopToken& stop, const std::function<void(std::uint64_t)>& done,
                  std::chrono::steady_clock::time_point deadline, std::vector<Outcome>& outcomes,
                  unsigned pass, const std::vector<const FirstPieceDone*>& known,
                  bool give_up_early = true) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> finished{0};
  const auto work = [&] {
    Rebuilder rebuilder(input.fd, input.size, input.grids, held);
    rebuilder.limit_trials(Rebuilder::trials_per_photo(input.size, starts.size()));
    rebuilder.limit_decoded(Rebuilder::decoded_per_photo(input.size, starts.size()));
    rebuilder.stop_when(stop);
    rebuilder.limit_time(deadline);
    rebuilder.give_up_early(give_up_early);
    ChainDecoder checker(input.fd);
    checker.stop_when(stop);
    for (std::size_t n; (n = next++) < which.size();) {
      if (stop()) return;
      Outcome& outcome = outcomes[which[n]];
      const FirstPieceDone* before = known[which[n]];
      // A photo an earlier run says it rebuilt is taken only where its pieces decode whole: the
      // journal read back is hostile input.
      if (before != nullptr && before->rebuilt && !decodes_whole(checker, before->photo.runs))
        before = nullptr;
      if (stop()) return;
      if (before != nullptr) {
        outcome.photo = before->photo;
        outcome.rebuilt = before->rebuilt;
        outcome.trials += before->trials;
      } else {
        std::uint64_t trials = 0;
        outcome.photo = Rebuilt{};
        outcome.rebuilt = rebuilder.rebuild(starts[which[n]], outcome.photo, trials);
        outcome.trials += trials;
        // One the stop token cut short says nothing.
        if (stop()) return;
        if (input.finished)
          input.finished(
              FirstPieceDone{pass, starts[which[n]], outcome.rebuilt, outcome.photo, trials});
      }
      const std::uint64_t count = ++finished;
      if (done) done(count);
    }
  };
  std::vector<std::thread> threads;
  const std::size_t count = std::min<std::size_t>(input.threads, which.size());
  for (std::size_t i = 1; i < count; ++i) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
}

// The photos not rebuilt whose first piece's decoding failed where the next first piece starts,
// within AT_ANOTHER bytes: a file stored between its pieces, whose rest then lies past the
// other's, further than the search gives up early.
std::vector<std::size_t> ended_at_another(const std::vector<Outcome>& outcomes,
                                          const std::vector<std::uint64_t>& starts) {
  std::vector<std::size_t> beyond;
  for (std::size_t i = 0; i + 1 < outcomes.size(); ++i) {
    const Rebuilt& photo = outcomes[i].photo;
    if (outcomes[i].rebuilt || photo.data_at == 0 || photo.first_reach <= photo.data_at) continue;
    const std::uint64_t next = starts[i + 1];
    if (next > photo.data_at && next <= photo.first_reach + AT_ANOTHER &&
        photo.first_reach <= next + AT_ANOTHER)
      beyond.push_back(i);
  }
  return beyond;
}

// The photos to rebuild again: those whose first piece was decoded through bytes where a later
// piece of another photo rebuilt starts (the two interleaved, or a wrong join of the other's).
std::vector<std::size_t> interleaved(const std::vector<Outcome>& outcomes, const StopToken& stop) {
  std::vector<std::uint64_t> joined_at;  // where the later pieces of photos rebuilt start
  for (const Outcome& outcome : outcomes) {
    if (!outcome.rebuilt) continue;
    for (std::size_t r = 1; r < outcome.photo.runs.size(); ++r)
      joined_at.push_back(outcome.photo.runs[r].offset);
  }
  std::sort(joined_at.begin(), joined_at.end());
  std::vector<std::size_t> again;
  for (std::size_t i = 0; i < outcomes.size() && !stop(); ++i) {
    const Rebuilt& photo = outcomes[i].photo;
    const auto first = std::upper_bound(joined_at.begin(), joined_at.end(), photo.data_at);
    if (first == joined_at.end() || *first >= photo.first_reach) continue;
    // Its own later pieces do not count.
    bool other = false;
    for (auto at = first; at != joined_at.end() && *at < photo.first_reach && !other; ++at) {
      other = !outcomes[i].rebuilt ||
              std::none_of(photo.runs.begin() + 1, photo.runs.end(),
                           [&](const ByteRun& run) { return run.offset == *at; });
    }
    if (other) again.push_back(i);
  }
  return again;
}

}  // namespace

std::vector<std::uint64_t> find_first_pieces(const InputToRebuild& input, Span span,
                                             const StopToken& stop) {
  const Rebuilder finder(input.fd, input.size, input.grids, input.whole);
  const std::size_t stretches = std::max<std::size_t>(1, input.threads);
  const std::uint64_t stretch =
      ((span.end - span.start) / stretches + STRETCH_ALIGNMENT) & ~(STRETCH_ALIGNMENT - 1);
  std::vector<std::vector<std::uint64_t>> found(stretches);
  {
    std::vector<std::thread> finders;
    for (std::size_t i = 0; i < stretches; ++i) {
      const std::uint64_t from = std::min(span.end, span.start + i * stretch);
      const std::uint64_t to = std::min(span.end, from + stretch);
      finders.emplace_back([&finder, &found, &stop, i, from, to] {
        found[i] = finder.first_pieces(from, to, stop);
      });
    }
    for (std::thread& thread : finders) thread.join();
  }
  std::vector<std::uint64_t> starts;
  for (const std::vector<std::uint64_t>& some : found)
    starts.insert(starts.end(), some.begin(), some.end());
  return starts;
}

std::vector<std::uint64_t> find_first_pieces(const InputToRebuild& input, Span span,
                                             const std::vector<std::uint64_t>& sois,
                                             std::vector<Span> unsearched, const StopToken& stop) {
  const Rebuilder finder(input.fd, input.size, input.grids, input.whole);
  std::vector<std::uint64_t> starts = finder.first_pieces_among(sois, span.start, span.end);
  // The stretches not searched, within the span, in order and apart.
  std::sort(unsearched.begin(), unsearched.end(),
            [](const Span& a, const Span& b) { return a.start < b.start; });
  std::vector<Span> stretches;
  std::uint64_t total = 0;
  for (Span gap : unsearched) {
    gap.start = std::max(gap.start, span.start);
    gap.end = std::min(gap.end, span.end);
    if (gap.start >= gap.end) continue;
    if (!stretches.empty() && gap.start <= stretches.back().end) {
      total += std::max(gap.end, stretches.back().end) - stretches.back().end;
      stretches.back().end = std::max(stretches.back().end, gap.end);
    } else {
      total += gap.end - gap.start;
      stretches.push_back(gap);
    }
  }
  if (stretches.empty()) return starts;
  // Each cut in parts of about an equal share of the threads, read by whichever is free.
  const std::uint64_t share = std::max<std::uint64_t>(
      STRETCH_ALIGNMENT, total / std::max<std::uint64_t>(1, input.threads) + 1);
  std::vector<Span> parts;
  for (const Span& stretch : stretches) {
    for (std::uint64_t at = stretch.start; at < stretch.end; at += share)
      parts.push_back(Span{at, std::min(stretch.end, at + share)});
  }
  std::vector<std::vector<std::uint64_t>> found(parts.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next++) < parts.size();) {
      if (stop && stop()) return;
      found[i] = finder.first_pieces(parts[i].start, parts[i].end, stop);
    }
  };
  {
    std::vector<std::thread> finders;
    const std::size_t count = std::min<std::size_t>(std::max(1u, input.threads), parts.size());
    for (std::size_t i = 1; i < count; ++i) finders.emplace_back(work);
    work();
    for (std::thread& thread : finders) thread.join();
  }
  std::vector<std::uint64_t> read;
  for (const std::vector<std::uint64_t>& some : found)
    read.insert(read.end(), some.begin(), some.end());
  std::vector<std::uint64_t> all;
  all.reserve(starts.size() + read.size());
  std::merge(starts.begin(), starts.end(), read.begin(), read.end(), std::back_inserter(all));
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

InputRebuilt rebuild_photos(const InputToRebuild& input, const std::vector<std::uint64_t>& starts,
                            const StopToken& stop) {
  std::vector<Outcome> outcomes(starts.size());
  std::vector<std::size_t> all(starts.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  const auto deadline = std::chrono::steady_clock::now() + Rebuilder::time_for_input(input.size);
  rebuild_some(input, starts, all, input.whole, stop, input.done, deadline, outcomes, 1,
               known_in_pass(input, starts, 1));
  // Those whose first piece ends at another's start are searched again, within their budget.
  const std::vector<std::size_t> beyond = ended_at_another(outcomes, starts);
  if (!beyond.empty() && !stop())
    rebuild_some(input, starts, beyond, input.whole, stop, {}, deadline, outcomes, 2,
                 known_in_pass(input, starts, 2), false);
  // Each photo was rebuilt without knowing the others' pieces. Those another's later piece
  // starts in are rebuilt again with the pieces of the others taken: the first piece ends where
  // they begin, and the next piece lies elsewhere.
  const std::vector<std::size_t> again = interleaved(outcomes, stop);
  if (!again.empty() && !stop()) {
    std::vector<Span> held = input.whole;
    std::vector<bool> redone(outcomes.size(), false);
    for (const std::size_t i : again) redone[i] = true;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (!outcomes[i].rebuilt || redone[i]) continue;
      for (const ByteRun& run : outcomes[i].photo.runs)
        held.push_back(Span{run.offset, run.offset + run.length});
    }
    rebuild_some(input, starts, again, held, stop, {}, deadline, outcomes, 3,
                 known_in_pass(input, starts, 3));
  }
  // Those whose pieces were not found each after the one before, but whose first piece decoded
  // into its data, are looked for in any order, with the pieces of every photo rebuilt taken.
  if (input.any_order && !stop()) {
    std::vector<Span> held = input.whole;
    std::vector<std::size_t> left;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      // One whose first piece did not decode into its data has no cut point to search from.
      const Rebuilt& photo = outcomes[i].photo;
      if (!outcomes[i].rebuilt) {
        if (photo.data_at > 0 && photo.first_reach > photo.data_at) left.push_back(i);
        continue;
      }
      for (const ByteRun& run : photo.runs)
        held.push_back(Span{run.offset, run.offset + run.length});
    }
    std::vector<std::uint64_t> joins_in_order;
    for (const std::size_t i : left) joins_in_order.push_back(outcomes[i].trials);
    const std::vector<AnyOrderOutcome> any =
        rebuild_in_any_order(input, starts, left, held, stop, deadline, joins_in_order);
    for (std::size_t n = 0; n < left.size(); ++n) {
      Outcome& outcome = outcomes[left[n]];
      outcome.trials += any[n].trials;
      if (any[n].rebuilt) {
        outcome.rebuilt = true;
        outcome.photo = any[n].photo;
      }
    }
  }
  // Those whose first piece ends inside its headers are joined where the bytes tie a next piece
  // to it, with the pieces of every photo rebuilt taken.
  std::uint64_t joins_in_headers = 0;
  if (!stop()) {
    std::vector<Span> held = input.whole;
    std::vector<std::size_t> in_headers;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (!outcomes[i].rebuilt) {
        if (outcomes[i].photo.data_at == 0) in_headers.push_back(i);
        continue;
      }
      for (const ByteRun& run : outcomes[i].photo.runs)
        held.push_back(Span{run.offset, run.offset + run.length});
    }
    if (!in_headers.empty()) {
      for (HeaderJoined& joined :
           join_in_headers(input, starts, in_headers, held, stop, deadline, joins_in_headers)) {
        outcomes[joined.which].rebuilt = true;
        outcomes[joined.which].photo = std::move(joined.photo);
      }
    }
  }
  InputRebuilt rebuilt;
  if (stop()) {
    rebuilt.stopped = true;
    return rebuilt;
  }
  rebuilt.joins_tried = joins_in_headers;
  for (const Outcome& outcome : outcomes) {
    rebuilt.joins_tried += outcome.trials;
    if (outcome.rebuilt) rebuilt.photos.push_back(PhotoRebuilt{outcome.photo, outcome.trials});
  }
  return rebuilt;
}

bool usable(const InputToRebuild& input, const FirstPieceDone& done) {
  const Rebuilt& photo = done.photo;
  if (done.pass < 1 || done.pass > 3 || done.start >= input.size || photo.data_at > input.size ||
      photo.first_reach > input.size)
    return false;
  if (!done.rebuilt) return photo.runs.empty();
  if (photo.runs.empty() || photo.runs.size() > Rebuilder::MOST_PIECES ||
      photo.runs.front().offset != done.start || photo.grid >= input.grids.size())
    return false;
  return std::all_of(photo.runs.begin(), photo.runs.end(), [&input](const ByteRun& run) {
    return run.length > 0 && run.length <= input.size && run.offset <= input.size - run.length;
  });
}
