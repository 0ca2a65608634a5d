#include "recover/rebuild/chain_decode.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <span>

#include "carving/markers.h"
#include "recover/decode/decoder.h"

namespace {

// Rows at an eighth of the size are at most this wide: 65535 pixels / 8, in up to 4 components.
constexpr std::size_t WIDEST_ROW = 8192 * 4;

// Resumed after restart marker k, the data's next marker is RST k+1, which the decoder must see
// as RST0: each restart marker is given renumbered.
void renumber_restarts(unsigned char* bytes, std::size_t size, unsigned last_restart) {
  for (std::size_t i = 0; i + 1 < size; ++i) {
    if (bytes[i] == marker::PREFIX && marker::is_restart(bytes[i + 1])) {
      const unsigned number =
          (bytes[i + 1] - unsigned{marker::RST0} + 8u - (last_restart + 1u) % 8u) % 8u;
      bytes[i + 1] = static_cast<unsigned char>(unsigned{marker::RST0} + number);
    }
  }
}

// The stream a request names: the headers given, then the runs, read a buffer at a time.
class ChainBytes final : public decode::ByteSource {
 public:
  ChainBytes(platform::FileHandle fd, const ChainRequest& request, unsigned char* buffer,
             std::size_t capacity, const std::function<bool()>& stop)
      : fd_(fd), request_(request), buffer_(buffer), capacity_(capacity), stop_(stop) {}

  // Goes on from position `at` of a stream without headers; pauses at `pause_at`.
  void from(std::uint64_t at) { given_ = at; }
  void pause_at(std::uint64_t at) { pause_at_ = at; }
  bool pause_here() override { return given_ == pause_at_; }

  std::span<const unsigned char> next() override {
    if (stop_ && stop_()) return {};
    const std::uint64_t headers = header_size();
    std::size_t got = 0;
    if (given_ < headers) {
      got = static_cast<std::size_t>(std::min<std::uint64_t>(headers - given_, capacity_));
      std::memcpy(buffer_, request_.headers->data() + given_, got);
    } else {
      got = read_runs(given_ - headers);
      if (got > 0 && request_.headers != nullptr) {
        // A restart marker split between two buffers is renumbered with the second.
        if (got > 1 && buffer_[got - 1] == marker::PREFIX) --got;
        renumber_restarts(buffer_, got, request_.last_restart);
      }
    }
    given_ += got;
    return {buffer_, got};
  }

  // The bytes of the headers, which come before the runs.
  std::uint64_t header_size() const {
    return request_.headers == nullptr ? 0 : request_.headers->size();
  }

 private:
  // Reads the runs' bytes from position `at` past the headers into the buffer: how many.
  std::size_t read_runs(std::uint64_t at) {
    for (const ByteRun& run : request_.runs) {
      if (at >= run.length) {
        at -= run.length;
        continue;
      }
      const auto want = static_cast<std::size_t>(
          std::min<std::uint64_t>({run.length - at, capacity_, pause_at_ - given_}));
      const std::ptrdiff_t read = platform::read_at(fd_, buffer_, want, run.offset + at);
      return read > 0 ? static_cast<std::size_t>(read) : 0;
    }
    return 0;
  }

  platform::FileHandle fd_;
  const ChainRequest& request_;
  unsigned char* buffer_;
  std::size_t capacity_;
  const std::function<bool()>& stop_;
  std::uint64_t given_ = 0;  // bytes of the stream handed to the decoder so far
  std::uint64_t pause_at_ = UINT64_MAX;
};

// How much rows `a` and `b`, `size` samples of `components` to a pixel, differ in each
// component.
Differences differences(const unsigned char* a, const unsigned char* b, std::size_t size,
                        unsigned components) {
  Differences mean{};
  const std::size_t pixels = size / components;
  if (pixels == 0) return mean;
  std::array<std::uint64_t, MOST_COMPONENTS> sum{};
  for (std::size_t i = 0; i < pixels * components; ++i)
    sum[i % components] += static_cast<unsigned>(std::abs(a[i] - b[i]));
  for (unsigned c = 0; c < components; ++c)
    mean[c] = static_cast<double>(sum[c]) / static_cast<double>(pixels);
  return mean;
}

// The rows as they come: each one marked in the outcome, and those on either side of the join
// compared, in each component.
class JoinRows final : public decode::RowSink {
 public:
  JoinRows(RowsSoFar& so_far, std::uint64_t join, ChainOutcome& outcome,
           bool (*rows_continue)(const ChainOutcome&))
      : so_far_(so_far), join_(join), outcome_(outcome), rows_continue_(rows_continue) {}

  void take(const unsigned char* row, std::size_t size, unsigned components,
            std::uint64_t read) override {
    RowsSoFar& s = so_far_;
    components = std::clamp(components, 1u, static_cast<unsigned>(MOST_COMPONENTS));
    size = std::min(size, WIDEST_ROW);
    outcome_.components = components;
    const Differences now = s.have_before && s.before.size() == size
                                ? differences(row, s.before.data(), size, components)
                                : Differences{};
    outcome_.rows.push_back(RowMark{read, now[0], now});
    if (s.phase == 0 && read <= join_ && s.have_before) {
      for (unsigned c = 0; c < components; ++c) s.before_sum[c] += now[c];
      ++s.before_count;
    }
    if (s.phase == 0 && read > join_) {
      if (!s.have_before) {
        s.phase = 2;  // the join lies in the first row: nothing to compare it with
      } else {
        s.first = now;
        s.phase = 1;
      }
    } else if (s.phase == 1) {
      for (unsigned c = 0; c < components; ++c) {
        outcome_.score_by[c] = (s.first[c] + now[c]) / 2;
        outcome_.usual_by[c] =
            s.before_count == 0 ? outcome_.score_by[c] : s.before_sum[c] / s.before_count;
      }
      outcome_.score = outcome_.score_by[0];
      outcome_.has_score = true;
      s.phase = 2;
      enough_ = rows_continue_ != nullptr && !rows_continue_(outcome_);
    }
    s.before.assign(row, row + size);
    s.have_before = true;
  }

  bool enough() const override { return enough_; }

 private:
  RowsSoFar& so_far_;
  std::uint64_t join_;
  ChainOutcome& outcome_;
  bool (*rows_continue_)(const ChainOutcome&);
  bool enough_ = false;
};

// The outcome of a stream decoded (from its SOI, or resumed after a restart marker behind
// `headers` bytes of headers), from what the decoder said.
void fill_outcome(const decode::Decoded& decoded, std::uint64_t headers, bool resumed,
                  ChainOutcome& outcome) {
  if (decoded.headers_read) {
    outcome.width = decoded.width;
    outcome.height = decoded.height;
    outcome.scan_data = decoded.scan_data;
    outcome.restart_interval = decoded.restart_interval;
    outcome.one_scan = decoded.one_scan;
  }
  // Positions in the stream past the headers, where the runs begin.
  const std::uint64_t past_headers = decoded.at > headers ? decoded.at - headers : 0;
  switch (decoded.end) {
    case decode::Decoded::End::WHOLE:
      outcome.kind = ChainOutcome::Kind::WHOLE;
      outcome.end = past_headers;
      break;
    case decode::Decoded::End::FAULT:
    case decode::Decoded::End::UNSUPPORTED:
    case decode::Decoded::End::TOO_FEW_PIXELS:  // not met: no least number of pixels is asked
    case decode::Decoded::End::STOPPED:         // the rows across the join do not continue
      outcome.kind =
          resumed && decoded.at_eoi ? ChainOutcome::Kind::REACHED_EOI : ChainOutcome::Kind::FAILED;
      outcome.failed_at = past_headers;
      outcome.unsupported = decoded.end == decode::Decoded::End::UNSUPPORTED;
      break;
    case decode::Decoded::End::TOO_MANY_SCANS:
      outcome.kind = ChainOutcome::Kind::TOO_MANY_SCANS;
      outcome.failed_at = past_headers;
      break;
  }
  if (resumed) outcome.rows.clear();  // its rows are not where the image's are
}

}  // namespace

namespace {

// Where the last of `runs` begins in the stream they make.
std::uint64_t stream_start_of_last(const std::vector<ByteRun>& runs) {
  std::uint64_t at = 0;
  for (std::size_t i = 0; i + 1 < runs.size(); ++i) at += runs[i].length;
  return at;
}

}  // namespace

std::uint64_t input_offset(const std::vector<ByteRun>& runs, std::uint64_t at) {
  for (const ByteRun& run : runs) {
    if (at < run.length) return run.offset + at;
    at -= run.length;
  }
  return runs.empty() ? at : runs.back().offset + runs.back().length + at;
}

ChainDecoder::ChainDecoder(platform::FileHandle fd)
    : fd_(fd), buffer_(new unsigned char[BUFFER_SIZE]) {
  can_save_ = resumable_.usable();
}

ChainOutcome ChainDecoder::decode(const ChainRequest& request) {
  ChainBytes bytes(fd_, request, buffer_.get(), BUFFER_SIZE, stop_);
  const std::uint64_t headers = bytes.header_size();
  ChainOutcome outcome;
  RowsSoFar so_far;
  JoinRows rows(so_far, request.join + headers, outcome, request.rows_continue);
  const decode::Decoded decoded = decode::decode_stream(bytes, 0, &rows);
  fill_outcome(decoded, headers, request.headers != nullptr, outcome);
  return outcome;
}

std::size_t ChainState::size() const {
  return decoder.arena.size() + decoder.core.size() + decoder.pending.size() + rows.before.size() +
         outcome.rows.size() * sizeof(RowMark);
}

// The states are saved in one decoding from the SOI, which pauses where they are wanted. The
// library reads the bytes a stretch at a time, and how it decodes a block of data can hang on how
// many bytes are left in the stretch it reads (its fast path wants a few hundred): so that a join
// decoded from a state reads the same stretches as one decoded from the SOI, which end where the
// runs do and every BUFFER_SIZE bytes into each, the decoding pauses only where such a stretch
// ends. For each position, the state where the stretch it lies in begins is saved for a moment;
// decoding goes on from it to the position, pauses there, is saved, and is put back to go on.
std::vector<SavedAt> ChainDecoder::save_states(const std::vector<ByteRun>& runs,
                                               const std::vector<std::uint64_t>& at,
                                               std::size_t most_bytes, std::uint64_t& decoded) {
  std::vector<SavedAt> saved(at.size());
  decoded = 0;
  if (!can_save_ || runs.empty() || at.empty()) return saved;
  ChainRequest request;
  request.runs = runs;
  request.join = UINT64_MAX;  // every row lies before it
  const std::uint64_t last_start = stream_start_of_last(runs);
  ChainBytes bytes(fd_, request, buffer_.get(), BUFFER_SIZE, stop_);
  ChainOutcome outcome;
  RowsSoFar so_far;
  bool started = false;
  bool ended = false;
  std::uint64_t here = 0;  // where decoding is paused
  std::size_t kept = 0;
  decode::Resumable::Saved stretch;
  RowsSoFar stretch_rows;
  ChainOutcome stretch_outcome;
  // Decodes on from `here` to `to`, where it pauses; false when it ended before.
  const auto go_to = [&](std::uint64_t to) {
    bytes.from(here);
    bytes.pause_at(to);
    JoinRows rows(so_far, request.join, outcome, nullptr);
    const bool paused = started ? resumable_.resume(bytes, &rows) : resumable_.start(bytes, &rows);
    started = true;
    if (!paused || resumable_.read_so_far() > to) return false;
    decoded += to - here;
    here = to;
    return true;
  };
  // Paused before its first byte, the decoding has a state to go on from.
  if (!go_to(0)) return saved;
  for (std::size_t i = 0; i < at.size() && !ended; ++i) {
    const std::uint64_t position = at[i];
    if (position < here || position < last_start) continue;  // not met: ascending, in the last run
    const std::uint64_t stretch_start =
        last_start + (position - last_start) / BUFFER_SIZE * BUFFER_SIZE;
    if (stretch_start > here && !go_to(stretch_start)) {
      ended = true;
      break;
    }
    if (position == here) {
      if (kept + resumable_.state_size() > most_bytes) break;
      auto state = std::make_shared<ChainState>();
      state->at = position;
      resumable_.save(state->decoder);
      state->rows = so_far;
      state->outcome = outcome;
      kept += state->size();
      saved[i] = SavedAt{SavedAt::Kind::SAVED, std::move(state)};
      continue;
    }
    const std::uint64_t begun = here;
    resumable_.save(stretch);
    stretch_rows = so_far;
    stretch_outcome = outcome;
    if (go_to(position)) {
      if (kept + resumable_.state_size() > most_bytes) break;
      auto state = std::make_shared<ChainState>();
      state->at = position;
      resumable_.save(state->decoder);
      state->rows = so_far;
      state->outcome = outcome;
      kept += state->size();
      saved[i] = SavedAt{SavedAt::Kind::SAVED, std::move(state)};
    } else {
      saved[i].kind = SavedAt::Kind::ENDED_BEFORE;
    }
    resumable_.restore(stretch);
    so_far = stretch_rows;
    outcome = stretch_outcome;
    here = begun;
  }
  if (ended) {
    for (std::size_t i = 0; i < at.size(); ++i)
      if (saved[i].kind == SavedAt::Kind::NONE && at[i] >= here)
        saved[i].kind = SavedAt::Kind::ENDED_BEFORE;
  }
  // A decoding stopped from outside says nothing of the stream.
  if (stop_ && stop_()) {
    for (SavedAt& one : saved)
      if (one.kind == SavedAt::Kind::ENDED_BEFORE) one.kind = SavedAt::Kind::NONE;
  }
  return saved;
}

ChainOutcome ChainDecoder::decode_from(const ChainState& state, const ChainRequest& request) {
  resumable_.restore(state.decoder);
  ChainBytes bytes(fd_, request, buffer_.get(), BUFFER_SIZE, stop_);
  bytes.from(state.at);
  ChainOutcome outcome = state.outcome;
  RowsSoFar so_far = state.rows;
  JoinRows rows(so_far, request.join, outcome, request.rows_continue);
  const bool paused = resumable_.resume(bytes, &rows);
  decode::Decoded decoded = resumable_.decoded();
  if (paused) {  // not met: the source pauses nowhere
    decoded.end = decode::Decoded::End::FAULT;
    decoded.at = resumable_.read_so_far();
  }
  fill_outcome(decoded, 0, false, outcome);
  return outcome;
}
