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
             std::size_t capacity)
      : fd_(fd), request_(request), buffer_(buffer), capacity_(capacity) {}

  std::span<const unsigned char> next() override {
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
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(run.length - at, capacity_));
      const std::ptrdiff_t read = platform::read_at(fd_, buffer_, want, run.offset + at);
      return read > 0 ? static_cast<std::size_t>(read) : 0;
    }
    return 0;
  }

  platform::FileHandle fd_;
  const ChainRequest& request_;
  unsigned char* buffer_;
  std::size_t capacity_;
  std::uint64_t given_ = 0;  // bytes of the stream handed to the decoder so far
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
  JoinRows(unsigned char* before, std::uint64_t join, ChainOutcome& outcome)
      : before_(before), join_(join), outcome_(outcome) {}

  void take(const unsigned char* row, std::size_t size, unsigned components,
            std::uint64_t read) override {
    components = std::clamp(components, 1u, static_cast<unsigned>(MOST_COMPONENTS));
    size = std::min(size, WIDEST_ROW);
    outcome_.components = components;
    const Differences now =
        have_before_ ? differences(row, before_, size, components) : Differences{};
    outcome_.rows.push_back(RowMark{read, now[0], now});
    if (phase_ == 0 && read <= join_ && have_before_) {
      for (unsigned c = 0; c < components; ++c) before_sum_[c] += now[c];
      ++before_count_;
    }
    if (phase_ == 0 && read > join_) {
      if (!have_before_) {
        phase_ = 2;  // the join lies in the first row: nothing to compare it with
      } else {
        first_ = now;
        phase_ = 1;
      }
    } else if (phase_ == 1) {
      score(now);
    }
    std::memcpy(before_, row, size);
    have_before_ = true;
  }

  // The image has ended: where the join lies in its last row (a last row of MCUs that is one
  // row at an eighth of the size, as without vertical subsampling), that row alone is compared
  // with the one before.
  void finish() {
    if (phase_ == 1) score(first_);
  }

 private:
  unsigned char* before_;  // the last row decoded
  std::uint64_t join_;
  ChainOutcome& outcome_;
  // The score: the join's row and `next`, against the rows before.
  void score(const Differences& next) {
    for (unsigned c = 0; c < outcome_.components; ++c) {
      outcome_.score_by[c] = (first_[c] + next[c]) / 2;
      outcome_.usual_by[c] =
          before_count_ == 0 ? outcome_.score_by[c] : before_sum_[c] / before_count_;
    }
    outcome_.score = outcome_.score_by[0];
    outcome_.has_score = true;
    phase_ = 2;
  }

  bool have_before_ = false;
  int phase_ = 0;  // 0: before the join; 1: the join's row seen; 2: done
  Differences first_{};
  Differences before_sum_{};  // the differences between the rows before the join, and their number
  unsigned before_count_ = 0;
};

}  // namespace

std::uint64_t input_offset(const std::vector<ByteRun>& runs, std::uint64_t at) {
  for (const ByteRun& run : runs) {
    if (at < run.length) return run.offset + at;
    at -= run.length;
  }
  return runs.empty() ? at : runs.back().offset + runs.back().length + at;
}

ChainDecoder::ChainDecoder(platform::FileHandle fd)
    : fd_(fd), buffer_(new unsigned char[BUFFER_SIZE]), row_before_(WIDEST_ROW) {}

ChainOutcome ChainDecoder::decode(const ChainRequest& request) {
  ChainBytes bytes(fd_, request, buffer_.get(), BUFFER_SIZE);
  const std::uint64_t headers = bytes.header_size();
  ChainOutcome outcome;
  JoinRows rows(row_before_.data(), request.join + headers, outcome);
  const decode::Decoded decoded = decode::decode_stream(bytes, 0, &rows);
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
      rows.finish();
      break;
    case decode::Decoded::End::FAULT:
    case decode::Decoded::End::UNSUPPORTED:
    case decode::Decoded::End::TOO_FEW_PIXELS:  // not met: no least number of pixels is asked
      outcome.kind = request.headers != nullptr && decoded.at_eoi ? ChainOutcome::Kind::REACHED_EOI
                                                                  : ChainOutcome::Kind::FAILED;
      outcome.failed_at = past_headers;
      outcome.unsupported = decoded.end == decode::Decoded::End::UNSUPPORTED;
      break;
    case decode::Decoded::End::TOO_MANY_SCANS:
      outcome.kind = ChainOutcome::Kind::TOO_MANY_SCANS;
      outcome.failed_at = past_headers;
      break;
  }
  if (headers > 0) outcome.rows.clear();  // resumed: its rows are not where the image's are
  return outcome;
}
