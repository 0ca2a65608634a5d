#include "recover/rebuild/restart_place.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "carving/markers.h"
#include "recover/decode/decoder.h"

namespace {

// Marker numbers go round from 0 to 7, so a marker gives its interval only modulo eight.
constexpr unsigned RESTART_NUMBERS = marker::RST7 - marker::RST0 + 1;
constexpr std::size_t SEGMENT_LENGTH = 2;  // a segment's length counts its own two bytes
// Also the number of count bytes at the head of each Huffman table, which is how the DHT parsing
// uses it.
constexpr unsigned LONGEST_CODE = 16;
constexpr unsigned char DHT = 0xC4;
constexpr unsigned char DRI = 0xDD;
constexpr std::size_t BLOCK = 64 * 1024;
// Rows before a join whose differences say what is usual: fewer say nothing.
constexpr std::size_t LEAST_ROWS_BEFORE = 3;
// Rows judged from the join's on.
constexpr std::size_t ROWS_JUDGED = 3;
// The most bytes of intervals that change nothing made to place data (a photo of 100 million
// pixels in colour takes some 3 MiB of them).
constexpr std::uint64_t MOST_STILL_BYTES = std::uint64_t{16} << 20;

// The code of `symbol` in the Huffman table whose counts of codes of each length are `counts`
// (16 of them) and whose symbols are `symbols`; false where it has none.
bool code_of(const unsigned char* counts, const unsigned char* symbols, unsigned symbol,
             std::uint32_t& code, unsigned& bits) {
  // Codes are canonical: consecutive within a length, then doubled for the next one. With counts
  // 0, 1, 5 the first symbol gets 00 in 2 bits; next becomes 1, doubles to 2, and the second
  // symbol gets 010 in 3 bits.
  std::uint32_t next = 0;
  unsigned place = 0;
  for (unsigned length = 1; length <= LONGEST_CODE; ++length) {
    for (unsigned n = 0; n < counts[length - 1]; ++n, ++place, ++next) {
      // The place runs on over all lengths, so `symbols` must hold as many bytes as the counts add
      // up to; the DHT parsing checks that before it calls.
      if (symbols[place] == symbol) {
        code = next;
        bits = length;
        return true;
      }
    }
    next <<= 1;
  }
  return false;
}

// Entropy-coded bytes written a few bits at a time, an FF stuffed with a 00 after it.
class BitWriter {
 public:
  // Keeps a reference to the string, which must outlive the writer. Bits of an unfilled byte reach
  // the string only through pad(), so a writer dropped without it loses them.
  explicit BitWriter(std::string& out) : out_(out) {}
  void put(std::uint32_t code, unsigned bits) {
    // The highest bit goes first, as Huffman codes are read; zero bits write nothing.
    for (unsigned i = bits; i-- > 0;) {
      byte_ = static_cast<unsigned char>(unsigned{byte_} << 1u | ((code >> i) & 1u));
      if (++filled_ == 8) flush_byte();
    }
  }
  // Pads the last byte with ones, as before a marker.
  void pad() {
    while (filled_ != 0) put(1, 1);
  }

 private:
  void flush_byte() {
    out_.push_back(static_cast<char>(byte_));
    // Without the 00 a decoder would take the FF and the byte after it for a marker. Real markers
    // are therefore appended to the string directly, not through this class.
    if (byte_ == marker::PREFIX) out_.push_back('\0');
    byte_ = 0;
    filled_ = 0;
  }
  std::string& out_;
  unsigned char byte_ = 0;
  unsigned filled_ = 0;
};

// A stream made of bytes in memory, the input's bytes from `from` to `to` and more bytes in
// memory, handed to the decoder a buffer at a time.
class PlacedSource final : public decode::ByteSource {
 public:
  // Both strings are kept by reference and must outlive the source. `from` must not be past `to`,
  // as their difference is unsigned.
  PlacedSource(platform::FileHandle fd, const std::string& before, std::uint64_t from,
               std::uint64_t to, const std::string& after)
      : fd_(fd),
        before_(before),
        from_(from),
        to_(to),
        after_(after),
        buffer_(new unsigned char[BLOCK]) {}

  // One position, at_, runs over the three parts. The strings are handed out in place and whole;
  // the middle goes through buffer_, so its span holds only until the next call. An empty span
  // means the end or a failed read.
  std::span<const unsigned char> next() override {
    if (at_ < before_.size()) {
      const std::size_t size = before_.size() - static_cast<std::size_t>(at_);
      const auto* bytes = reinterpret_cast<const unsigned char*>(before_.data()) + at_;
      at_ += size;
      return {bytes, size};
    }
    const std::uint64_t middle = to_ - from_;
    // Cannot wrap, since the first part is used up by now. With 100 bytes before and a middle from
    // 1000 to 1300, at_ 120 reads the input at 1020 and at_ 400 starts the last part.
    const std::uint64_t in_middle = at_ - before_.size();
    if (in_middle < middle) {
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(middle - in_middle, BLOCK));
      const std::ptrdiff_t got = platform::read_at(fd_, buffer_.get(), want, from_ + in_middle);
      // at_ stays where it is, so the part after the middle is not handed out when the middle
      // can't be read.
      if (got <= 0) return {};
      at_ += static_cast<std::uint64_t>(got);
      return {buffer_.get(), static_cast<std::size_t>(got)};
    }
    const std::uint64_t in_after = in_middle - middle;
    if (in_after < after_.size()) {
      const std::size_t size = after_.size() - static_cast<std::size_t>(in_after);
      at_ += size;
      return {reinterpret_cast<const unsigned char*>(after_.data()) + in_after, size};
    }
    return {};
  }

 private:
  platform::FileHandle fd_;
  const std::string& before_;
  std::uint64_t from_;
  std::uint64_t to_;
  const std::string& after_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::uint64_t at_ = 0;
};

// The stream of runs of the input, a buffer at a time.
class RunsSource final : public decode::ByteSource {
 public:
  RunsSource(platform::FileHandle fd, const std::vector<ByteRun>& runs)
      : fd_(fd), runs_(runs), buffer_(new unsigned char[BLOCK]) {}

  std::span<const unsigned char> next() override {
    // A loop, not a single test, so that runs of length zero are passed over too.
    while (run_ < runs_.size() && within_ >= runs_[run_].length) {
      ++run_;
      within_ = 0;
    }
    if (run_ == runs_.size()) return {};
    const ByteRun& run = runs_[run_];
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(run.length - within_, BLOCK));
    const std::ptrdiff_t got = platform::read_at(fd_, buffer_.get(), want, run.offset + within_);
    if (got <= 0) return {};
    // Moves on by what was read, not by what was asked, so a short read goes on from the right
    // byte. A buffer never spans two runs.
    within_ += static_cast<std::uint64_t>(got);
    return {buffer_.get(), static_cast<std::size_t>(got)};
  }

 private:
  platform::FileHandle fd_;
  const std::vector<ByteRun>& runs_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t run_ = 0;
  std::uint64_t within_ = 0;
};

class KeepRows final : public decode::RowSink {
 public:
  explicit KeepRows(CapturedRows& rows) : rows_(rows) {}
  void take(const unsigned char* row, std::size_t size, unsigned components,
            std::uint64_t read) override {
    // The row is copied and its `read` stored at the same index, so the two vectors stay in step;
    // the join's row is later found by `read`.
    rows_.rows.emplace_back(row, row + size);
    rows_.read.push_back(read);
    rows_.components = components;
  }

 private:
  CapturedRows& rows_;
};

// Reads the stream of `runs` from position `from` to `to` a block at a time, calling
// `each(bytes, size, position)`; stops where it returns false.
template <typename Each>
void read_stream(platform::FileHandle fd, const std::vector<ByteRun>& runs, std::uint64_t from,
                 std::uint64_t to, Each each) {
  std::vector<unsigned char> bytes(BLOCK);
  std::uint64_t before = 0;
  for (const ByteRun& run : runs) {
    // `before` is the stream position where this run starts. With runs of 100 and 200 bytes and a
    // range of 150 to 250, the first run gives an empty loop and the second is read from 50 bytes
    // into it.
    const std::uint64_t start = std::max(from, before);
    const std::uint64_t end = std::min(to, before + run.length);
    for (std::uint64_t at = start; at < end;) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, BLOCK));
      const std::ptrdiff_t got =
          platform::read_at(fd, bytes.data(), want, run.offset + (at - before));
      // Ends the whole scan, not just this run, and tells the caller nothing: what it has gathered
      // so far stands.
      if (got <= 0) return;
      if (!each(bytes.data(), static_cast<std::size_t>(got), at)) return;
      at += static_cast<std::uint64_t>(got);
    }
    before += run.length;
    if (before >= to) return;
  }
}

// The median of `values`, which it reorders.
double median(std::vector<int>& values) {
  if (values.empty()) return 0;
  // For an even number of values this is the upper of the middle two: 1, 2, 3, 10 gives 3. Only
  // the middle element is put in its place, which is cheaper than a full sort.
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace

// Walks the segments up to the first scan header and returns true only there, once the frame, the
// restart interval and the tables it names are known. On false the layout may be partly filled and
// must not be used.
bool read_restart_layout(const std::string& text, RestartLayout& layout) {
  layout = RestartLayout{};
  const auto* headers = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  struct Component {
    unsigned id = 0;
    unsigned h = 0;
    unsigned v = 0;
  };
  std::vector<Component> components;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The DC and AC tables' codes of a block that changes nothing, by table: whether found.
  std::array<std::array<std::uint32_t, 2>, 4> dc{};
  std::array<std::array<std::uint32_t, 2>, 4> end{};
  std::array<bool, 4> has_dc{};
  std::array<bool, 4> has_end{};
  if (size < 2 || headers[0] != marker::PREFIX || headers[1] != marker::SOI) return false;
  for (std::size_t at = 2; at + 4 <= size;) {
    if (headers[at] != marker::PREFIX) return false;
    const unsigned code = headers[at + 1];
    // An FF may be repeated as fill before a marker, so step one byte and look again.
    if (code == marker::PREFIX) {
      ++at;
      continue;
    }
    const std::size_t length = std::size_t{headers[at + 2]} << 8 | headers[at + 3];
    // Keeps the whole body inside the text; the branches below need only check against body_size.
    if (length < SEGMENT_LENGTH || at + 2 + length > size) return false;
    const unsigned char* body = headers + at + 4;
    const std::size_t body_size = length - SEGMENT_LENGTH;
    if (code == marker::SOF0 || code == marker::SOF1) {
      if (body_size < 6 || body[0] != 8) return false;
      height = unsigned{body[1]} << 8 | body[2];
      width = unsigned{body[3]} << 8 | body[4];
      const unsigned count = body[5];
      if (count == 0 || body_size < 6 + 3 * std::size_t{count}) return false;
      components.clear();
      for (unsigned c = 0; c < count; ++c) {
        const unsigned sampling = body[6 + 3 * c + 1];
        // The high four bits are the horizontal factor, the low four the vertical: 0x21 is 2
        // across and 1 down. Zero is refused, as it would leave the component without blocks.
        components.push_back(Component{body[6 + 3 * c], sampling >> 4, sampling & 15u});
        if (components.back().h == 0 || components.back().v == 0) return false;
      }
    } else if (code == DHT) {
      // One segment may hold several tables, each of 1 + 16 bytes and its symbols; a table of 12
      // symbols moves t on by 29.
      for (std::size_t t = 0; t < body_size;) {
        if (t + 1 + LONGEST_CODE > body_size) return false;
        const unsigned kind = body[t] >> 4;
        const unsigned id = body[t] & 15u;
        if (kind > 1 || id > 3) return false;
        const unsigned char* counts = body + t + 1;
        std::size_t symbols = 0;
        for (unsigned i = 0; i < LONGEST_CODE; ++i) symbols += counts[i];
        if (symbols > 256 || t + 1 + LONGEST_CODE + symbols > body_size) return false;
        std::uint32_t found = 0;
        unsigned bits = 0;
        // Symbol 0 serves both kinds: in a DC table it is a difference of zero with no further
        // bits, in an AC table the end of the block. The two codes together are thus a complete
        // block. A later table with the same number replaces the earlier one.
        const bool has = code_of(counts, counts + LONGEST_CODE, 0, found, bits);
        (kind == 0 ? has_dc : has_end)[id] = has;
        (kind == 0 ? dc : end)[id] = {found, bits};
        t += 1 + LONGEST_CODE + symbols;
      }
    } else if (code == DRI) {
      if (body_size < 2) return false;
      layout.interval = unsigned{body[0]} << 8 | body[1];
    } else if (code == marker::SOS) {
      if (components.empty() || width == 0 || height == 0 || layout.interval == 0) return false;
      // The scan must carry all the frame's components, because the layout describes MCUs that
      // hold blocks of each. The 3 are the bytes that close a scan header.
      if (body_size < 1 || body[0] != components.size() ||
          body_size < 1 + 2 * std::size_t{body[0]} + 3)
        return false;
      unsigned h_most = 1;
      unsigned v_most = 1;
      for (const Component& c : components) {
        h_most = std::max(h_most, c.h);
        v_most = std::max(v_most, c.v);
      }
      // The sampling factors are then ignored. A width of 1000 gives 125 MCUs across for one
      // component, but (1000 + 15) / 16 = 63 for colour whose largest factor is 2.
      const bool single = components.size() == 1;  // one component: an MCU of one block
      const std::uint64_t across =
          single ? (width + 7) / 8 : (width + 8 * h_most - 1) / (8 * h_most);
      const std::uint64_t down =
          single ? (height + 7) / 8 : (height + 8 * v_most - 1) / (8 * v_most);
      layout.mcus_across = static_cast<std::uint32_t>(across);
      layout.mcus = across * down;
      // Blocks are listed in the order the scan codes them, h * v for each component: factors 2x2,
      // 1x1 and 1x1 give 4 + 1 + 1 = 6 blocks.
      for (unsigned c = 0; c < body[0]; ++c) {
        const unsigned id = body[1 + 2 * c];
        const unsigned tables = body[2 + 2 * c];
        const auto found = std::find_if(components.begin(), components.end(),
                                        [id](const Component& one) { return one.id == id; });
        const unsigned d = tables >> 4;
        const unsigned a = tables & 15u;
        if (found == components.end() || d > 3 || a > 3 || !has_dc[d] || !has_end[a]) return false;
        const RestartLayout::StillBlock block{dc[d][0], dc[d][1], end[a][0], end[a][1]};
        for (unsigned b = 0; b < (single ? 1 : found->h * found->v); ++b)
          layout.blocks.push_back(block);
      }
      return true;
    } else if (code == marker::SOF2 ||
               (code >= 0xC3 && code <= 0xCF && code != 0xC8 && code != 0xCC)) {
      return false;  // progressive, lossless, hierarchical or arithmetic
    }
    at += 2 + length;
  }
  return false;
}

// Writes up to `count` intervals from `first`, each followed by its restart marker except the
// photo's last. DC prediction starts afresh at each marker, so these intervals neither depend on
// their neighbours nor alter them.
std::string still_intervals(const RestartLayout& layout, std::uint64_t first, std::uint64_t count) {
  std::string out;
  const std::uint64_t intervals = layout.intervals();
  for (std::uint64_t i = first; i < first + count && i < intervals; ++i) {
    BitWriter bits(out);
    // The last interval may be short: with 1000 MCUs and an interval of 300, interval 3 gets the
    // 100 left.
    const std::uint64_t mcus =
        std::min<std::uint64_t>(layout.interval, layout.mcus - i * layout.interval);
    for (std::uint64_t m = 0; m < mcus; ++m) {
      for (const RestartLayout::StillBlock& block : layout.blocks) {
        bits.put(block.dc, block.dc_bits);
        bits.put(block.end, block.end_bits);
      }
    }
    // A marker must start on a whole byte, so the padding has to come before it.
    bits.pad();
    if (i + 1 < intervals) {
      out.push_back(static_cast<char>(marker::PREFIX));
      // The marker carries the number of the interval it closes: interval 9 ends with RST1.
      out.push_back(static_cast<char>(marker::RST0 + i % RESTART_NUMBERS));
    }
  }
  return out;
}

RestartCount count_restarts(platform::FileHandle fd, const std::vector<ByteRun>& runs,
                            std::uint64_t from, std::uint64_t to) {
  RestartCount count;
  // Kept outside the callback so that a marker split between two blocks or two runs is still seen.
  bool after_ff = false;
  read_stream(fd, runs, from, to, [&](const unsigned char* bytes, std::size_t size, std::uint64_t) {
    for (std::size_t i = 0; i < size; ++i) {
      const unsigned char byte = bytes[i];
      if (after_ff) {
        if (marker::is_restart(byte)) {
          ++count.count;
          count.last = byte - marker::RST0;
        } else if (byte == marker::EOI) {
          return false;
        }
      }
      after_ff = byte == marker::PREFIX;  // more FFs before a marker are fill
    }
    return true;
  });
  return count;
}

// Decodes the input from `from` to `to` as if its first byte began interval `index`. Where the
// data can't be placed, the result comes back with nothing decoded.
PlacedRows decode_at_interval(platform::FileHandle fd, const std::string& headers,
                              const RestartLayout& layout, std::uint64_t from, std::uint64_t to,
                              std::uint64_t index) {
  PlacedRows placed;
  const std::uint64_t intervals = layout.intervals();
  if (layout.interval == 0 || index >= intervals || from >= to) return placed;
  // The whole intervals: up to just past the last restart marker before `to`.
  std::uint64_t whole_to = from;
  std::uint64_t markers = 0;
  bool after_ff = false;
  const std::vector<ByteRun> runs{ByteRun{from, to - from}};
  read_stream(fd, runs, 0, to - from,
              [&](const unsigned char* bytes, std::size_t size, std::uint64_t at) {
                for (std::size_t i = 0; i < size; ++i) {
                  if (after_ff && marker::is_restart(bytes[i])) {
                    ++markers;
                    whole_to = from + at + i + 1;
                  }
                  if (after_ff && bytes[i] == marker::EOI) return false;
                  after_ff = bytes[i] == marker::PREFIX;  // more FFs before a marker are fill
                }
                return true;
              });
  if (markers == 0 || index + markers >= intervals) return placed;
  // The stand-ins take a few bits a block: whatever the headers claim, no more than this.
  std::uint64_t bits = 0;
  for (const RestartLayout::StillBlock& block : layout.blocks)
    bits += block.dc_bits + block.end_bits;
  // Reckoned over the whole photo, before any string is built. At 32 bits an MCU, up to 4194304
  // MCUs pass.
  if (bits * layout.mcus / 8 > MOST_STILL_BYTES) return placed;
  // The headers must end with the scan header, since coded data follows directly. If index is
  // above 0 this string ends in a restart marker, so the input's data starts a fresh interval.
  const std::string before = headers + still_intervals(layout, 0, index);
  std::string after = still_intervals(layout, index + markers, intervals - index - markers);
  after.push_back(static_cast<char>(marker::PREFIX));
  after.push_back(static_cast<char>(marker::EOI));
  PlacedSource source(fd, before, from, whole_to, after);
  KeepRows rows(placed.decoded);
  const decode::Decoded decoded = decode::decode_stream(source, 0, &rows);
  placed.decoded.whole = decoded.end == decode::Decoded::End::WHOLE;
  placed.first_mcu = index * layout.interval;
  placed.end_mcu = (index + markers) * layout.interval;
  placed.bytes = before.size() + (whole_to - from) + after.size();
  return placed;
}

CapturedRows decode_rows(platform::FileHandle fd, const std::vector<ByteRun>& runs) {
  CapturedRows captured;
  RunsSource source(fd, runs);
  KeepRows rows(captured);
  const decode::Decoded decoded = decode::decode_stream(source, 0, &rows);
  // Rows decoded before a failure are kept, so callers must look at `whole` before they rely on
  // the rows.
  captured.whole = decoded.end == decode::Decoded::End::WHOLE;
  return captured;
}

Placed place_join(platform::FileHandle fd, const std::vector<ByteRun>& runs, std::size_t piece,
                  std::uint64_t data_at, const RestartLayout& layout) {
  if (piece == 0 || piece >= runs.size() || layout.interval == 0) return Placed::NO;
  std::uint64_t join = 0;
  for (std::size_t i = 0; i < piece; ++i) join += runs[i].length;
  if (join <= data_at) return Placed::NO;
  // Counting starts at data_at, so bytes in the headers that look like markers don't shift the
  // number.
  const RestartCount before = count_restarts(fd, runs, data_at, join);
  // The next piece's first restart marker, or its EOI.
  int first = -1;
  bool eoi = false;
  bool after_ff = false;
  const std::vector<ByteRun> next{runs[piece]};
  read_stream(fd, next, 0, runs[piece].length,
              [&](const unsigned char* bytes, std::size_t size, std::uint64_t) {
                for (std::size_t i = 0; i < size; ++i) {
                  if (after_ff && marker::is_restart(bytes[i])) {
                    first = bytes[i] - marker::RST0;
                    // Only the first marker counts; it closes the interval that the join cuts
                    // through.
                    return false;
                  }
                  if (after_ff && bytes[i] == marker::EOI) {
                    eoi = true;
                    return false;
                  }
                  after_ff = bytes[i] == marker::PREFIX;
                }
                return true;
              });
  const std::uint64_t intervals = layout.intervals();
  if (first >= 0) {
    // With N markers before it, the join lies in interval N, which must end in number N % 8: after
    // 21 markers the next is RST5. Interval N can't be the last, as that one has no marker.
    return before.count + 1 < intervals &&
                   static_cast<unsigned>(first) == before.count % RESTART_NUMBERS
               ? Placed::BY_NUMBER
               : Placed::NO;
  }
  // An EOI with no marker before it means the join lies in the last interval, so all the others
  // must already be closed: 10 intervals need exactly 9 markers.
  return eoi && intervals > 0 && before.count + 1 == intervals ? Placed::LAST_INTERVAL : Placed::NO;
}

bool rows_continue_by_column(const CapturedRows& captured, std::size_t at, double unlike,
                             double floor) {
  const auto& rows = captured.rows;
  const unsigned components = std::max(1u, captured.components);
  // `at` is the first row of the join. Row 0 has none above it, so three differences before the
  // join take four rows.
  if (at < LEAST_ROWS_BEFORE + 1 || at >= rows.size()) return false;
  const std::size_t size = rows[0].size();
  for (const auto& row : rows) {
    if (row.size() != size) return false;
  }
  const std::size_t pixels = size / components;
  if (pixels == 0) return false;
  std::vector<int> differences(pixels);
  // The median difference of row i from the one above, in component c.
  const auto median_of = [&](std::size_t i, unsigned c) {
    // Samples are interleaved by component. Taking the median over the columns lets a few columns
    // with a sharp edge change strongly without failing the join.
    for (std::size_t x = 0; x < pixels; ++x)
      differences[x] = std::abs(rows[i][x * components + c] - rows[i - 1][x * components + c]);
    return median(differences);
  };
  for (unsigned c = 0; c < components; ++c) {
    double usual = 0;
    // Stops short of the join's row, so a bad join can't raise the measure it is judged by.
    for (std::size_t i = 1; i < at; ++i) usual += median_of(i, c);
    usual /= static_cast<double>(at - 1);
    // With unlike 3 and floor 8, a usual difference of 2 allows 14. The floor keeps a flat area,
    // where the usual is 0, from failing on slight noise.
    const double most = unlike * usual + floor;
    // The first step compares across the join itself, the others the rows just after it; near the
    // photo's end there may be fewer. One row over the limit in one component is enough to refuse.
    for (std::size_t i = at; i < std::min(rows.size(), at + ROWS_JUDGED); ++i) {
      if (median_of(i, c) > most) return false;
    }
  }
  return true;
}
