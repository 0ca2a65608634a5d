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
  bool stop_now() override { return stop_ && stop_(); }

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

// The mean of the samples of a row, `size` samples of `components` to a pixel, in each component.
Differences levels(const unsigned char* row, std::size_t size, unsigned components) {
  Differences mean{};
  const std::size_t pixels = size / components;
  if (pixels == 0) return mean;
  std::array<std::uint64_t, MOST_COMPONENTS> sum{};
  for (std::size_t i = 0; i < pixels * components; ++i) sum[i % components] += row[i];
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
    outcome_.rows.push_back(RowMark{read, now[0], now, levels(row, size, components)});
    if (s.phase == 0 && read <= join_ && s.have_before) {
      for (unsigned c = 0; c < components; ++c) s.before_sum[c] += now[c];
      ++s.before_count;
    }
    if (s.phase == 0 && read > join_) {
      if (!s.have_before) {
        s.phase = 3;  // the join lies in the first row: nothing to compare it with
      } else {
        s.first = now;
        s.phase = 1;
      }
    } else if (s.phase == 1) {
      score(now);
    } else if (s.phase == 2) {
      beyond(now);
    }
    s.before.assign(row, row + size);
    s.have_before = true;
  }

  bool enough() const override { return enough_; }

  // The image has ended: where the join lies in its last row (a last row of MCUs that is one
  // row at an eighth of the size, as without vertical subsampling), that row alone is compared
  // with the one before.
  void finish() {
    if (so_far_.phase == 1) score(so_far_.first);
  }

 private:
  RowsSoFar& so_far_;
  std::uint64_t join_;
  ChainOutcome& outcome_;
  bool (*rows_continue_)(const ChainOutcome&);
  bool enough_ = false;

  // The score: the join's row and `next`, against the rows before; decoding may stop once it
  // says the rows do not continue.
  void score(const Differences& next) {
    RowsSoFar& s = so_far_;
    for (unsigned c = 0; c < outcome_.components; ++c) {
      outcome_.score_by[c] = (s.first[c] + next[c]) / 2;
      outcome_.usual_by[c] =
          s.before_count == 0 ? outcome_.score_by[c] : s.before_sum[c] / s.before_count;
    }
    outcome_.score = outcome_.score_by[0];
    outcome_.has_score = true;
    s.phase = 2;
    enough_ = rows_continue_ != nullptr && !rows_continue_(outcome_);
  }
  // The second row after the join's, against the one before it.
  void beyond(const Differences& row) {
    outcome_.beyond_by = row;
    outcome_.has_beyond = true;
    so_far_.phase = 3;
    enough_ = rows_continue_ != nullptr && !rows_continue_(outcome_);
  }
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
  if (outcome.kind == ChainOutcome::Kind::WHOLE) rows.finish();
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
                                               std::size_t most_bytes, std::uint64_t& decoded,
                                               const ChainState* from) {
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
  if (from != nullptr && from->at == last_start) {
    // The decoding goes on from the state, where the last run begins.
    resumable_.restore(from->decoder);
    so_far = from->rows;
    outcome = from->outcome;
    started = true;
    here = from->at;
  } else if (!go_to(0)) {  // paused before its first byte, it has a state to go on from
    return saved;
  }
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
  if (outcome.kind == ChainOutcome::Kind::WHOLE) rows.finish();
  return outcome;
}

namespace {

// Segments' lengths count themselves: the bytes of a segment's content.
constexpr std::size_t SEGMENT_LENGTH = 2;
constexpr unsigned MOST_DC_MAGNITUDE = 11;  // 8-bit samples: DC differences take at most 11 bits
constexpr unsigned MOST_AC_MAGNITUDE = 10;  // and AC coefficients 10
constexpr unsigned LAST_COEFFICIENT = 63;
constexpr unsigned ZERO_RUN = 0xF0;  // sixteen zeros
constexpr unsigned LONGEST_CODE = 16;
// Codes up to this long are found by one look-up of the next bits: their length, whether they
// name a symbol, and the symbol.
constexpr unsigned SHORT_CODE = 8;
constexpr std::uint16_t SHORT_LENGTH_MASK = 0xF;
constexpr std::uint16_t SHORT_INVALID = 0x10;
constexpr unsigned SHORT_SYMBOL_SHIFT = 8;

}  // namespace

bool CodeScreen::set_up(const unsigned char* headers, std::size_t size) {
  usable_ = false;
  mcus_ = 0;
  restart_interval_ = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  unsigned most_h = 1;
  unsigned most_v = 1;
  blocks_.clear();
  dc_ = {};
  ac_ = {};
  struct Component {
    unsigned id = 0;
    unsigned blocks = 0;  // h * v
  };
  std::vector<Component> components;
  bool frame = false;
  for (std::size_t at = 2; at + 4 <= size;) {
    if (headers[at] != marker::PREFIX) return false;
    const unsigned code = headers[at + 1];
    if (code == marker::PREFIX) {
      ++at;
      continue;
    }
    const std::size_t length = std::size_t{headers[at + 2]} << 8 | headers[at + 3];
    if (length < SEGMENT_LENGTH || at + 2 + length > size) return false;
    const unsigned char* body = headers + at + 4;
    const std::size_t body_size = length - SEGMENT_LENGTH;
    if (code == marker::SOF0 || code == marker::SOF1) {
      if (body_size < 6 || body[0] != 8) return false;
      const unsigned count = body[5];
      if (count == 0 || body_size < 6 + 3 * std::size_t{count}) return false;
      for (unsigned c = 0; c < count; ++c) {
        const unsigned sampling = body[6 + 3 * c + 1];
        components.push_back(Component{body[6 + 3 * c], (sampling >> 4) * (sampling & 15)});
        most_h = std::max(most_h, sampling >> 4);
        most_v = std::max(most_v, sampling & 15u);
      }
      height = std::uint64_t{body[1]} << 8 | body[2];
      width = std::uint64_t{body[3]} << 8 | body[4];
      frame = true;
    } else if ((code >= 0xC3 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) ||
               code == marker::SOF2) {
      return false;             // progressive, lossless, hierarchical or arithmetic
    } else if (code == 0xC4) {  // DHT: tables, one after another
      for (std::size_t t = 0; t < body_size;) {
        if (t + 17 > body_size) return false;
        const unsigned kind = body[t] >> 4;
        const unsigned id = body[t] & 15;
        if (kind > 1 || id > 3) return false;
        Table table;
        table.present = true;
        std::uint32_t next = 0;
        unsigned place = 0;
        table.maxcode.fill(-1);
        for (unsigned length_bits = 1; length_bits <= LONGEST_CODE; ++length_bits) {
          const unsigned n = body[t + length_bits];
          table.offset[length_bits] =
              static_cast<std::int32_t>(next) - static_cast<std::int32_t>(place);
          if (n > 0) table.maxcode[length_bits] = static_cast<std::int32_t>(next + n - 1);
          next = (next + n) << 1;
          place += n;
          if (place > 256) return false;
        }
        if (t + 17 + place > body_size) return false;
        for (unsigned i = 0; i < place; ++i) table.symbols[i] = body[t + 17 + i];
        table.count = place;
        for (unsigned bits = 0; bits < table.short_codes.size(); ++bits) {
          for (unsigned length_bits = 1; length_bits <= SHORT_CODE; ++length_bits) {
            const auto prefix = static_cast<std::int32_t>(bits >> (SHORT_CODE - length_bits));
            if (prefix > table.maxcode[length_bits]) continue;
            const std::int32_t place_at = prefix - table.offset[length_bits];
            table.short_codes[bits] = static_cast<std::uint16_t>(
                place_at < 0 || static_cast<unsigned>(place_at) >= table.count
                    ? length_bits | SHORT_INVALID
                    : length_bits | unsigned{table.symbols[static_cast<unsigned>(place_at)]}
                                        << SHORT_SYMBOL_SHIFT);
            break;
          }
        }
        (kind == 0 ? dc_ : ac_)[id] = table;
        t += 17 + place;
      }
    } else if (code == 0xDD) {  // DRI
      if (body_size < 2) return false;
      restart_interval_ = unsigned{body[0]} << 8 | body[1];
    } else if (code == marker::SOS) {
      if (!frame || body_size < 1) return false;
      const unsigned count = body[0];
      if (count != components.size() || body_size < 1 + 2 * std::size_t{count} + 3) return false;
      for (unsigned c = 0; c < count; ++c) {
        const unsigned id = body[1 + 2 * c];
        const unsigned tables = body[2 + 2 * c];
        const auto found = std::find_if(components.begin(), components.end(),
                                        [id](const Component& one) { return one.id == id; });
        if (found == components.end() || found->blocks == 0) return false;
        const Block block{tables >> 4, tables & 15};
        if (block.dc > 3 || block.ac > 3 || !dc_[block.dc].present || !ac_[block.ac].present)
          return false;
        // One component alone in the scan has an MCU of one block.
        for (unsigned b = 0; b < (count == 1 ? 1 : found->blocks); ++b) blocks_.push_back(block);
      }
      usable_ = !blocks_.empty();
      // One component alone in the scan is coded in blocks of 8 by 8 pixels; all of them
      // together, in MCUs of the largest sampling.
      const std::uint64_t mcu_w = count == 1 ? 8 : 8 * std::uint64_t{most_h};
      const std::uint64_t mcu_h = count == 1 ? 8 : 8 * std::uint64_t{most_v};
      mcus_ = ((width + mcu_w - 1) / mcu_w) * ((height + mcu_h - 1) / mcu_h);
      return usable_;
    }
    at += 2 + length;
  }
  return false;
}

inline bool CodeScreen::symbol(State& state, unsigned value) const {
  if (state.k == 0) {
    if (value > MOST_DC_MAGNITUDE) return false;
    state.magnitude = value;
    state.k = 1;
    return true;
  }
  const unsigned run = value >> 4;
  const unsigned size = value & 15;
  if (size == 0) {
    if (value == ZERO_RUN) {
      state.k += 16;
      return state.k <= LAST_COEFFICIENT;
    }
    if (run != 0) return false;  // runs of blocks' ends are the progressive mode's
    state.k = 64;                // the block's end
  } else {
    if (size > MOST_AC_MAGNITUDE) return false;
    state.k += run;
    if (state.k > LAST_COEFFICIENT) return false;
    state.magnitude = size;
    ++state.k;
  }
  return true;
}

inline bool CodeScreen::byte(State& state, unsigned value) const {
  // `code` holds the bits not parsed yet, `length` of them, first bit highest.
  state.code = state.code << 8 | value;
  state.length += 8;
  for (;;) {
    if (state.magnitude == 0 && state.k >= 64) {  // the block's end
      state.k = 0;
      state.block = state.block + 1 == blocks_.size() ? 0 : state.block + 1;
      if (state.block == 0) ++state.mcus;
    }
    if (state.magnitude > 0) {
      const unsigned take = std::min(state.magnitude, state.length);
      state.magnitude -= take;
      state.length -= take;
      state.code &= (std::uint32_t{1} << state.length) - 1;
      if (state.magnitude > 0) return true;
      continue;
    }
    const Block& block = blocks_[state.block];
    const Table& table = state.k == 0 ? dc_[block.dc] : ac_[block.ac];
    const unsigned most = std::min(state.length, LONGEST_CODE);
    // A code of up to SHORT_CODE bits, and its symbol, at once: what the search below finds
    // among the lengths up to SHORT_CODE. Fewer bits than that are looked up followed by zeros,
    // which the codes no longer than they are do not look at.
    const std::uint16_t found =
        table.short_codes[most >= SHORT_CODE ? state.code >> (state.length - SHORT_CODE)
                                             : state.code << (SHORT_CODE - state.length)];
    const unsigned found_length = found & SHORT_LENGTH_MASK;
    if (found_length != 0 && found_length <= most) {
      if ((found & SHORT_INVALID) != 0) return false;
      state.length -= found_length;
      state.code &= (std::uint32_t{1} << state.length) - 1;
      if (!symbol(state, found >> SHORT_SYMBOL_SHIFT)) return false;
      continue;
    }
    if (most < SHORT_CODE) return true;  // more bits to come
    unsigned length = SHORT_CODE + 1;
    for (; length <= most; ++length) {
      const auto prefix = static_cast<std::int32_t>(state.code >> (state.length - length));
      if (prefix <= table.maxcode[length]) break;
    }
    if (length > most) return state.length < LONGEST_CODE;  // more bits to come, or no code
    const auto place =
        static_cast<std::int32_t>(state.code >> (state.length - length)) - table.offset[length];
    if (place < 0 || static_cast<unsigned>(place) >= table.count) return false;
    state.length -= length;
    state.code &= (std::uint32_t{1} << state.length) - 1;
    if (!symbol(state, table.symbols[static_cast<unsigned>(place)])) return false;
  }
}

bool CodeScreen::ends_scan(const State& state) const {
  // The block's end is taken as soon as it is parsed: the next MCU's first code is awaited.
  return usable_ && state.valid && state.counted && !state.padding && mcus_ > 0 &&
         state.mcus == mcus_ && state.block == 0 && state.k == 0 && state.magnitude == 0 &&
         state.length < 8 && state.code == (std::uint32_t{1} << state.length) - 1;
}

CodeScreen::Verdict CodeScreen::parse(State& given, const unsigned char* bytes, std::size_t size,
                                      std::size_t* stopped) const {
  if (!usable_ || !given.valid) return Verdict::MARKER;
  // Parsed in a copy the compiler can keep in registers, and given back at the end.
  State state = given;
  const Verdict verdict = parse_all(state, bytes, size, stopped);
  given = state;
  return verdict;
}

CodeScreen::Verdict CodeScreen::parse_all(State& state, const unsigned char* bytes,
                                          std::size_t size, std::size_t* stopped) const {
  // The data byte `value`, whose last byte is bytes[i].
  const auto data_byte = [&](unsigned value, std::size_t i) {
    if (state.padding) return Verdict::CODES;
    if (!byte(state, value)) {
      // The bits before a marker are padding, which need not parse. Where the bytes end before
      // it can be told, nothing is said.
      if (i + 1 >= size || (bytes[i + 1] == marker::PREFIX && i + 2 >= size))
        return Verdict::MARKER;
      if (bytes[i + 1] == marker::PREFIX && bytes[i + 2] != marker::STUFFED) {
        state.padding = true;
        return Verdict::CODES;
      }
      return Verdict::NOT_CODES;
    }
    return Verdict::CODES;
  };
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned current = bytes[i];
    Verdict verdict = Verdict::CODES;
    if (state.after_ff) {
      if (current == marker::STUFFED) {
        state.after_ff = false;
        verdict = data_byte(marker::PREFIX, i);
      } else if (marker::is_restart(static_cast<int>(current))) {
        // Without restart markers in the image, one is another file's; with them, the
        // decoder starts afresh after it.
        if (restart_interval_ == 0) return Verdict::NOT_CODES;
        const bool whole_interval = state.block == 0 && state.k == 0 && state.magnitude == 0 &&
                                    state.mcus % restart_interval_ == 0;
        const std::uint64_t mcus = state.mcus;
        const bool counted = state.counted && whole_interval;
        state = State{};
        state.valid = true;
        state.mcus = mcus;
        state.counted = counted;
      } else if (current == marker::EOI) {
        if (stopped != nullptr) *stopped = i + 1;
        return Verdict::MARKER;
      } else if (current != marker::PREFIX) {  // more FFs before a marker are fill
        // Any other marker ends the scan's data where the decoder still wants it: a fault.
        return Verdict::NOT_CODES;
      }
    } else if (current == marker::PREFIX) {
      state.after_ff = true;  // FF 00 is a data byte FF; any other, a marker
    } else {
      verdict = data_byte(current, i);
    }
    if (verdict != Verdict::CODES) return verdict;
  }
  return Verdict::CODES;
}

bool join_rows_continue(const ChainOutcome& outcome) {
  for (unsigned c = 0; c < outcome.components; ++c) {
    const double most = UNLIKE * outcome.usual_by[c] + UNLIKE_FLOOR;
    if (outcome.score_by[c] > most) return false;
    if (outcome.has_beyond && outcome.beyond_by[c] > most) return false;
  }
  return true;
}
