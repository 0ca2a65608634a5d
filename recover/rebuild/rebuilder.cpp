#include "recover/rebuild/rebuilder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <string_view>

#include "carving/markers.h"
#include "recover/rebuild/candidates.h"

namespace {

// How far before a cut point the last restart marker is looked for.
constexpr std::uint64_t RESTART_LOOKBACK = 64 * 1024;
// Restart markers are numbered RST0 to RST7, and then RST0 again.
constexpr int RESTART_NUMBERS = marker::RST7 - marker::RST0 + 1;
// Bytes from this one up have their high bit set: compressed data has as many of them as not.
constexpr unsigned char HIGH_BYTE = 0x80;
// Of bytes fewer than this, nothing is said but that they hold no marker out of place.
constexpr std::size_t FEW_BYTES = 256;
// Bytes of which fewer than one in this many have their high bit set are text.
constexpr std::size_t TEXT_HIGH = 32;
// A run of this many zero bytes is padding, in the data of a photo of one scan.
constexpr std::size_t PADDING_ZEROS = 32;
// Blocks in which the input is read for the first pieces.
constexpr std::size_t BLOCK = 1 << 20;
// Each round tries this many more next pieces for each cut point.
constexpr unsigned ROUNDS_[] = {16, 128, 1u << 30};
// The cut points after the first get half as many next pieces each round as the one before,
// down to an eighth: the share of a cut point of rank r is the round's >> min(r, this).
constexpr unsigned LEAST_SHARE_SHIFT = 3;
// A join followed further, but in the last round, may take this part of the trials left.
constexpr std::uint64_t FOLLOWED_SHARE = 16;
// Decoding can stop this far before the marker that follows the piece it reads.
constexpr std::uint64_t SHORT_STOP = 128;
// The least a last piece whose join's rows were compared may hold.
constexpr std::uint64_t SHORT_LAST_PIECE = 512;
constexpr std::uint64_t NO_CUT = UINT64_MAX;
// Rows before the one where the rows may be said to turn to noise: fewer say nothing usual.
constexpr std::size_t FIRST_JUDGED_ROW = 3;
constexpr std::uint64_t GUESSED_SECTOR = 512;
// A photo this high has 16 rows at an eighth of its size: fewer are too few to tell the rows of
// another file's data, or of a wrong join, from its own.
constexpr std::uint32_t LEAST_HEIGHT = 128;
// Cut points are tried at least this many units back from the failure.
constexpr std::uint64_t LEAST_REACH_UNITS = 4;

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
    : fd_(fd), size_(size), grids_(grids), decoder_(fd), holes_(platform::may_have_holes(fd)) {
  decoder_.stop_when([this] { return must_stop(); });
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

std::span<const unsigned char> Rebuilder::unit_bytes(std::uint64_t at, std::size_t size) {
  for (const Window& window : windows_) {
    if (at >= window.at && at - window.at <= window.bytes.size() &&
        size <= window.bytes.size() - (at - window.at))
      return {window.bytes.data() + (at - window.at), size};
  }
  Window& window = windows_[next_window_];
  next_window_ = (next_window_ + 1) % WINDOWS;
  window.at = at;
  // Where fewer bytes than the window's come, those of the unit are read as they stand.
  if (!read(at, std::max(size, WINDOW), window.bytes) && window.bytes.size() < size)
    read(at, size, window.bytes);
  return {window.bytes.data(), std::min(size, window.bytes.size())};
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

std::vector<std::uint64_t> Rebuilder::first_pieces(std::uint64_t from, std::uint64_t to,
                                                   const StopToken& stop) const {
  std::vector<std::uint64_t> starts;
  to = std::min(to, size_);
  std::vector<unsigned char> block;
  for (std::uint64_t at = from; at < to;) {
    if (stop && stop()) break;
    if (const std::uint64_t end = whole_over(at, at + 1); end > 0) at = end;
    // A hole reads as zeros: no SOI stands in it.
    if (holes_ && at < to) at = std::max(at, platform::data_from(fd_, at));
    if (at >= to) break;
    // A block, and the two bytes past it that an SOI at its end is told by; in a sparse input,
    // no further than where the data ends.
    std::uint64_t reach = std::min<std::uint64_t>(BLOCK, to - at);
    if (holes_) {
      const std::uint64_t hole = platform::hole_from(fd_, at);
      if (hole > at) reach = std::min(reach, hole - at);
    }
    const auto want = static_cast<std::size_t>(reach);
    read(at, want + 2, block);
    for (const UnitGrid& grid : grids_) {
      if (grid.end <= at || grid.begin >= at + want) continue;
      for (std::uint64_t u = grid.boundary_at_or_after(std::max(at, grid.begin));
           u < at + want && u < grid.end; u += grid.unit) {
        const std::size_t i = static_cast<std::size_t>(u - at);
        if (i + 2 < block.size() && block[i] == marker::PREFIX && block[i + 1] == marker::SOI &&
            block[i + 2] == marker::PREFIX && whole_over(u, u + 1) == 0)
          starts.push_back(u);
      }
    }
    at += want;
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  return starts;
}

std::vector<std::uint64_t> Rebuilder::first_pieces_among(const std::vector<std::uint64_t>& sois,
                                                         std::uint64_t from,
                                                         std::uint64_t to) const {
  std::vector<std::uint64_t> starts;
  to = std::min(to, size_);
  std::vector<unsigned char> bytes;
  for (auto at = std::lower_bound(sois.begin(), sois.end(), from); at != sois.end() && *at < to;
       ++at) {
    const std::uint64_t u = *at;
    if (!std::any_of(grids_.begin(), grids_.end(),
                     [u](const UnitGrid& grid) { return on_grid(grid, u); }) ||
        whole_over(u, u + 1) != 0)
      continue;
    if (read(u, 3, bytes) && bytes[0] == marker::PREFIX && bytes[1] == marker::SOI &&
        bytes[2] == marker::PREFIX && (starts.empty() || starts.back() < u))
      starts.push_back(u);
  }
  return starts;
}

// The signatures other files start with: PNG, PDF, ZIP, GIF, RIFF (WAV, AVI, WebP) and OLE
// compound documents.
constexpr std::string_view SIGNATURES[] = {std::string_view("\x89PNG\r\n\x1a\n", 8),
                                           "%PDF-",
                                           std::string_view("PK\x03\x04", 4),
                                           "GIF8",
                                           "RIFF",
                                           "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"};

bool starts_with_signature(const unsigned char* bytes, std::size_t size) {
  const std::string_view start(reinterpret_cast<const char*>(bytes), size);
  for (const std::string_view signature : SIGNATURES) {
    if (start.substr(0, signature.size()) == signature) return true;
  }
  return false;
}

namespace {

// Of the `size` bytes, none of them FF: how many have their high bit set and how many are zeros,
// added to `high` and `zeros`; and the longest run of zeros, `zeros_here` of them just before
// the first going on from there, kept in `zero_run` (and `zeros_here` left as the run at their
// end). Counted apart from markers, in loops the compiler can run many bytes at a time.
void count_plain(const unsigned char* bytes, std::size_t size, std::size_t& high,
                 std::size_t& zeros, std::size_t& zeros_here, std::size_t& zero_run) {
  std::size_t high_here = 0;
  std::size_t zeros_in = 0;
  for (std::size_t i = 0; i < size; ++i) {
    high_here += bytes[i] >= HIGH_BYTE;
    zeros_in += bytes[i] == 0;
  }
  high += high_here;
  zeros += zeros_in;
  if (zeros_in == 0) {
    zeros_here = 0;
    return;
  }
  for (std::size_t i = 0; i < size;) {
    if (bytes[i] != 0) {
      zeros_here = 0;
      const void* zero = std::memchr(bytes + i, 0, size - i);
      if (zero == nullptr) return;
      i = static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - bytes);
    }
    while (i < size && bytes[i] == 0) {
      ++zeros_here;
      ++i;
    }
    zero_run = std::max(zero_run, zeros_here);
  }
}

}  // namespace

// Whether bytes at a unit's start can be entropy-coded data: FF only as a stuffed FF 00, a
// restart marker in sequence or the EOI, and, up to the EOI, bytes spread as compressed data
// spreads them (text has no byte over 7F, documents and tables have many zeros). Where they
// cannot, whether they are another file's for certain (Look::foreign).
Rebuilder::Look judge(const unsigned char* bytes, std::size_t size) {
  Rebuilder::Look look;
  look.foreign = true;
  if (size >= 2 && bytes[0] == marker::PREFIX && bytes[1] == marker::SOI) return look;
  if (starts_with_signature(bytes, size)) return look;
  std::size_t end = size;
  std::size_t high = 0;
  std::size_t zeros = 0;
  int last_restart = -1;
  int first_restart = -1;
  std::size_t zeros_here = 0;
  for (std::size_t i = 0; i < size;) {
    // The bytes up to the next FF hold no marker.
    const void* prefix = std::memchr(bytes + i, marker::PREFIX, size - i);
    const std::size_t at =
        prefix == nullptr
            ? size
            : static_cast<std::size_t>(static_cast<const unsigned char*>(prefix) - bytes);
    count_plain(bytes + i, at - i, high, zeros, zeros_here, look.zero_run);
    if (at == size) break;
    // An FF, and the byte after it, which says what it is.
    zeros_here = 0;
    if (at + 1 == size) break;
    const unsigned char code = bytes[at + 1];
    i = at + 2;
    ++high;
    if (code == marker::STUFFED) continue;
    if (marker::is_restart(code)) {
      const int number = code - marker::RST0;
      if (last_restart >= 0 && number != (last_restart + 1) % RESTART_NUMBERS) return look;
      if (first_restart < 0) first_restart = number;
      last_restart = number;
      continue;
    }
    if (code == marker::EOI) {
      end = at;
      look.eoi = true;
      break;
    }
    return look;  // any other marker cannot stand in entropy-coded data
  }
  look.first_restart = first_restart;
  look.foreign = end >= FEW_BYTES && (high * TEXT_HIGH < end || zeros * 2 > end);
  look.data = !(end >= FEW_BYTES && (high * 4 < end || zeros * 32 > end));
  return look;
}

const Rebuilder::Look& Rebuilder::look_at(std::uint64_t at, std::size_t size) {
  const auto known = looks_.find(at);
  if (known != looks_.end()) return known->second;
  const std::span<const unsigned char> bytes = unit_bytes(at, size);
  return looks_[at] = judge(bytes.data(), bytes.size());
}

std::uint64_t Rebuilder::data_from(const Chain& chain) {
  const ByteRun& last = chain.runs.back();
  return chain.runs.size() == 1 ? last.offset + chain.first.scan_data
                                : std::max(last.offset, chain.data_at);
}

bool Rebuilder::is_data_unit(const UnitGrid& grid, std::uint64_t at) {
  const std::span<const unsigned char> bytes =
      unit_bytes(at, static_cast<std::size_t>(std::min<std::uint64_t>(grid.unit, LOOK)));
  return judge(bytes.data(), bytes.size()).data;
}

// The cut points of a piece whose decoding failed, from three sources, in the order tried:
//   1. Within the reach (CUT_REACH or four units back from the failure), the unit boundaries
//      where the bytes stop looking like entropy-coded data (the next file's SOI, text, zeros):
//      there a piece most likely ends. Nearest the failure first.
//   2. Where the decoded rows stop continuing the image, within the reach or before it:
//      another photo's data decodes without fault for long, but its rows are noise. The
//      boundaries in the first such row's data, or in the row of MCUs before it.
//   3. Before the reach, the first unit past the data's start that cannot be entropy-coded
//      data: text and the like decode without fault for long too.
//   4. Every other unit boundary within the reach, nearest the failure first.
// A cut in the headers would lie in a segment the decoder passes over unread: its rows could
// not tell a wrong join there from the right one. Cuts lie in the entropy-coded data (a first
// piece that ends in its headers is joined by the rules of header_join.cpp). A photo less than
// LEAST_HEIGHT high has none: its few rows bear out no join.
std::vector<std::uint64_t> Rebuilder::cut_points(const Chain& chain, const UnitGrid& grid,
                                                 std::uint64_t failed_at) {
  std::vector<std::uint64_t> cuts;
  if (chain.first.height < LEAST_HEIGHT) return cuts;
  const std::uint64_t reach = std::max(CUT_REACH, LEAST_REACH_UNITS * grid.unit);
  CutRange range;
  // The decoder may stop a few bytes short of the next file's first marker.
  range.nearest = boundary_at_or_before(grid, failed_at + SHORT_STOP);
  if (range.nearest > failed_at + SHORT_STOP) return cuts;
  range.lowest = failed_at > reach ? failed_at - reach : 0;
  range.data_from = data_from(chain);
  std::vector<std::uint64_t> others;
  data_stops(grid, range, cuts, others);     // 1 (and 4 set aside)
  noise_row_cuts(chain, grid, range, cuts);  // 2
  const std::uint64_t far = first_unlike_unit(grid, range);
  if (far != NO_CUT && std::find(cuts.begin(), cuts.end(), far) == cuts.end())
    cuts.push_back(far);                  // 3
  for (const std::uint64_t b : others) {  // 4
    if (std::find(cuts.begin(), cuts.end(), b) == cuts.end()) cuts.push_back(b);
  }
  return cuts;
}

void Rebuilder::data_stops(const UnitGrid& grid, const CutRange& range,
                           std::vector<std::uint64_t>& stops, std::vector<std::uint64_t>& others) {
  bool after = is_data_unit(grid, range.nearest);
  for (std::uint64_t b = range.nearest; b > range.data_from && b >= range.lowest; b -= grid.unit) {
    const bool before =
        b < grid.unit || b - grid.unit < range.data_from || is_data_unit(grid, b - grid.unit);
    (before && !after ? stops : others).push_back(b);
    after = before;
    if (b < grid.unit) break;
  }
}

namespace {

// The first row, past the data's start and from row `first_judged` on, that differs from the
// row before far more than the rows before it did from theirs; rows.size() when none does.
std::size_t first_noise_row(const std::vector<RowMark>& rows, const std::vector<ByteRun>& runs,
                            std::uint64_t data_from, std::size_t first_judged = FIRST_JUDGED_ROW) {
  double sum = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i >= first_judged && input_offset(runs, rows[i].read) > data_from &&
        rows[i].difference > UNLIKE * sum / static_cast<double>(i - 1) + UNLIKE_FLOOR)
      return i;
    if (i > 0) sum += rows[i].difference;
  }
  return rows.size();
}

// How far into the stream the decoder had read when the row of MCUs before row `i`'s began:
// the decoder's rows lag its reading by up to a row of MCUs.
std::uint64_t row_of_mcus_before(const std::vector<RowMark>& rows, std::size_t i) {
  std::uint64_t begun = rows[i].read;
  for (int step = 0; step < 2; ++step) {
    std::size_t j = i;
    while (j > 0 && rows[j - 1].read >= begun) --j;
    if (j > 0) begun = rows[j - 1].read;
  }
  return begun;
}

// Rows before a join are judged for noise from this one on: four rows of MCUs at least, as a
// photo's first rows (a border, a frame) may differ more from one another than its own rows do.
constexpr std::size_t FIRST_JUDGED_BEFORE_JOIN = 8;

// Whether the rows decoded before the join, from `data_at` (where the photo's data begins in
// the stream) to `join`, go on from one another: none of them is a row of noise
// (first_noise_row, judged from FIRST_JUDGED_BEFORE_JOIN on). Bytes of another photo, or of the
// photo's own from elsewhere, in a piece before the cut turn its rows to noise there, and no
// join after them is the photo, however well the rows across the join itself go on.
bool rows_before_join_continue(const ChainOutcome& outcome, std::uint64_t data_at,
                               std::uint64_t join,
                               std::size_t first_judged = FIRST_JUDGED_BEFORE_JOIN) {
  const std::vector<ByteRun> stream{ByteRun{0, UINT64_MAX}};  // positions as they are
  const std::size_t noise = first_noise_row(outcome.rows, stream, data_at, first_judged);
  return noise == outcome.rows.size() || outcome.rows[noise].read > join;
}

// Rows this many apart are compared for a step in their level. At an eighth of the size a row
// of MCUs is up to two rows high, and a step that starts inside one (its MCUs past the step
// shifted, those before it not) lies whole between rows three apart.
constexpr std::size_t LEVEL_SPAN = 3;

// Whether the rows around the join keep their level: from `near` bytes before the join (and
// at least the two rows before the join's) to the second row after the join's, no row's mean
// lies further from that of the row LEVEL_SPAN before it, in any component, than UNLIKE times
// what is usual in the rows before, and UNLIKE_FLOOR more, than the most the rows before did,
// and than UNLIKE times the rows' usual difference (a busy image's edges move its level). Bytes of
// another photo's data, or of the photo's own from elsewhere, taken in shortly before or after a
// join shift the DC predictions from where they start: the rows turn a flat other colour there,
// which the rows on either side of the join alone do not show where it starts before the join, or
// where the join lies near the end of its row of MCUs. Rows `span` apart are compared in
// component `c` by rows_keep_their_level_in, rows LEVEL_SPAN apart in every one by
// rows_keep_their_level; `steady` bounds the steps by what is usual alone (UNLIKE times it, and
// UNLIKE_FLOOR more), not by the most the rows before took or by the rows' usual difference.
bool rows_keep_their_level_in(const ChainOutcome& outcome, std::uint64_t join, std::uint64_t near,
                              unsigned c, std::size_t span, bool steady = false) {
  const std::vector<RowMark>& rows = outcome.rows;
  std::size_t at = 0;  // the join's row
  while (at < rows.size() && rows[at].read <= join) ++at;
  std::size_t from = at >= 2 ? at - 2 : 0;
  const std::uint64_t floor = join > near ? join - near : 0;
  while (from > 0 && rows[from - 1].read > floor) --from;
  if (from < LEVEL_SPAN + FIRST_JUDGED_ROW) return true;  // too few rows before to tell
  const std::size_t to = std::min(rows.size(), at + 3);
  const auto step = [&rows, c, span](std::size_t i) {
    return std::abs(rows[i].level[c] - rows[i - span].level[c]);
  };
  double usual = 0;
  double most = 0;
  for (std::size_t i = span; i < from; ++i) {
    usual += step(i);
    most = std::max(most, step(i));
  }
  usual /= static_cast<double>(from - span);
  const double bound =
      steady ? UNLIKE * usual + UNLIKE_FLOOR
             : std::max({UNLIKE * usual + UNLIKE_FLOOR, most, UNLIKE * outcome.usual_by[c]});
  for (std::size_t i = from; i < to; ++i) {
    if (step(i) > bound) return false;
  }
  return true;
}

bool rows_keep_their_level(const ChainOutcome& outcome, std::uint64_t join, std::uint64_t near) {
  for (unsigned c = 0; c < outcome.components; ++c) {
    if (!rows_keep_their_level_in(outcome, join, near, c, LEVEL_SPAN)) return false;
  }
  return true;
}

// Whether a step in the rows' level at the join that rows_keep_their_level refuses is the
// photo's own: in a photo of colour, only its brightness steps, and gradually, no row's level
// further from the row before's than UNLIKE times what the rows before moved from one row to
// the next, and UNLIKE_FLOOR more, while its colour keeps its level (as where a scene darkens
// into a shadow). Bytes of another photo's data taken in shift the DC predictions at once, within
// a row of MCUs (a photo with 64 KiB of another's spliced in, cut a few hundred bytes past the
// splice's start, its brightness halved from one row to the next). Only a join decoded whole
// whose last piece ends the scan exactly (proven_end), and holds GOOD_STRETCH bytes at least (the
// rows past the join that show the step goes on), is let through on it.
bool level_step_is_the_photos(const ChainOutcome& outcome, std::uint64_t join, std::uint64_t near) {
  if (outcome.components < 3) return false;
  for (unsigned c = 1; c < outcome.components; ++c) {
    if (!rows_keep_their_level_in(outcome, join, near, c, LEVEL_SPAN)) return false;
  }
  return rows_keep_their_level_in(outcome, join, near, 0, 1, true);
}

// A row whose first component differs from the row before by less than this, at an eighth of
// the size, is flat: its blocks' DC values are all but the same as those above them.
constexpr double FLAT_DIFFERENCE = 0.5;
// A run of this many flat rows (four rows of MCUs at least) is a flat stretch of the image.
constexpr std::size_t FLAT_RUN = 8;

// Whether the rows decoded past `join`, from its row on, turn flat where none before it was: a
// run of FLAT_RUN flat rows after it (FLAT_DIFFERENCE), and not one flat row among those decoded
// before it. Judged from the chain's first join: a wrong middle piece can turn the rows flat as
// well as a last piece, and the rows before a later join then hold its flat rows. Data decoded with
// another photo's predictions stands at one level where its own blocks change little: a flat
// stretch, or rows clipped to white or black as the DC values run past the samples' range. Those
// rows say nothing of whether the bytes are the photo's, as any data of few bits decodes to them,
// and a stretch of them where the photo had none is another file's tail taken in: its few bytes a
// row make up the count of blocks for the rows left.
bool rows_turn_flat(const ChainOutcome& outcome, std::uint64_t join) {
  const std::vector<RowMark>& rows = outcome.rows;
  std::size_t at = 0;  // the join's row
  while (at < rows.size() && rows[at].read <= join) ++at;
  for (std::size_t i = 1; i < at; ++i) {
    if (rows[i].by_component[0] < FLAT_DIFFERENCE) return false;
  }
  std::size_t run = 0;
  for (std::size_t i = std::max<std::size_t>(at, 1); i < rows.size(); ++i) {
    run = rows[i].by_component[0] < FLAT_DIFFERENCE ? run + 1 : 0;
    if (run >= FLAT_RUN) return true;
  }
  return false;
}

// A join is not kept where the chain's own reading, its last piece read on past the cut as
// the input holds it, decoded rows across the cut that differ from one another no more than
// CONTIGUOUS_USUAL times what is usual in the image (and a level more), and no more than
// CONTIGUOUS_BETTER times, and CONTIGUOUS_MARGIN more, those of the join: on to the image's last
// row, or CONTIGUOUS_ROWS rows past the join's at least.
constexpr double CONTIGUOUS_USUAL = 1;
constexpr double CONTIGUOUS_BETTER = 0.9;
constexpr double CONTIGUOUS_MARGIN = 0.05;
constexpr std::size_t CONTIGUOUS_ROWS = 6;

// Whether the chain's own reading (`contiguous`, decoded from the SOI with its last piece as
// long as the input lets it be) went on across the cut at `join`, a position in the stream, with
// rows that continue as usual and as well as those of the join `outcome`: then the join leaves
// out bytes that decode as the photo's for nothing its rows show. Bytes of another file past a
// true cut, even another photo's data of a like image, change the rows there more than the
// image's own rows change from one to the next, or fail soon; a cut where the photo's own bytes
// go on is a guess at where the bytes it leaves out lie, made only so that the count of blocks
// comes out (the chain's first piece took in another photo's data further back, its own bytes
// after it shifted along by some blocks: a band of the image moved sideways, and no row of
// noise). The rows compared are the join's and the next, as join_score compares them, in every
// component, against what is usual in the rows before the join.
bool contiguous_continues_as_well(const ChainOutcome& contiguous, std::uint64_t join,
                                  const ChainOutcome& outcome) {
  const std::vector<RowMark>& rows = contiguous.rows;
  std::size_t at = 0;  // the join's row
  while (at < rows.size() && rows[at].read <= join) ++at;
  if (at == 0 || at + 1 >= rows.size() || !outcome.has_score) return false;
  // One that fails a few rows past the cut says the bytes past it are not the photo's.
  const std::size_t all_rows = (std::max(contiguous.height, outcome.height) + 7) / 8;
  if (rows.size() < at + CONTIGUOUS_ROWS && (all_rows == 0 || rows.size() < all_rows)) return false;
  double own = 0;     // the contiguous reading's rows across the cut
  double joined = 0;  // the join's
  for (unsigned c = 0; c < outcome.components; ++c) {
    const double usual = outcome.usual_by[c] + 1;
    own = std::max(own, (rows[at].by_component[c] + rows[at + 1].by_component[c]) / 2 / usual);
    joined = std::max(joined, outcome.score_by[c] / usual);
  }
  return own <= CONTIGUOUS_USUAL && own <= CONTIGUOUS_BETTER * joined + CONTIGUOUS_MARGIN;
}

}  // namespace

void Rebuilder::noise_row_cuts(const Chain& chain, const UnitGrid& grid, const CutRange& range,
                               std::vector<std::uint64_t>& cuts) {
  const std::vector<RowMark>& rows = chain.last.rows;
  const std::size_t noise = first_noise_row(rows, chain.runs, range.data_from);
  if (noise == rows.size()) return;
  const std::uint64_t reached = input_offset(chain.runs, rows[noise].read);
  const std::uint64_t from = input_offset(chain.runs, row_of_mcus_before(rows, noise));
  for (std::uint64_t b = boundary_at_or_before(grid, reached);
       b > range.data_from && b + grid.unit > from; b -= grid.unit) {
    if (std::find(cuts.begin(), cuts.end(), b) == cuts.end()) cuts.push_back(b);
    if (b < grid.unit) break;
  }
}

std::uint64_t Rebuilder::first_unlike_unit(const UnitGrid& grid, const CutRange& range) {
  for (std::uint64_t u = grid.boundary_at_or_after(range.data_from + 1);
       u < range.lowest && u < range.nearest; u += grid.unit) {
    if (!is_data_unit(grid, u)) return u;
  }
  return NO_CUT;
}

std::uint64_t Rebuilder::continued_to(const Chain& chain) {
  const std::vector<RowMark>& rows = chain.last.rows;
  if (rows.empty()) return 0;
  const std::size_t noise = first_noise_row(rows, chain.runs, data_from(chain));
  return input_offset(chain.runs,
                      row_of_mcus_before(rows, noise < rows.size() ? noise : rows.size() - 1));
}

bool Rebuilder::pieces_are_data(const UnitGrid& grid, const Chain& chain,
                                const std::vector<ByteRun>& runs) {
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const ByteRun& run = runs[i];
    const std::uint64_t end = run.offset + run.length;
    // The first piece's headers may hold a thumbnail found whole: only the data is looked at.
    // So in the piece that holds the rest of headers split across two pieces.
    const bool rest_of_headers = chain.data_at > run.offset && chain.data_at < end;
    const std::uint64_t data = i == 0            ? run.offset + chain.first.scan_data
                               : rest_of_headers ? chain.data_at
                                                 : run.offset;
    if (data < end && whole_over(data, end) > 0) return false;
    const std::uint64_t from =
        i == 0 || rest_of_headers ? grid.boundary_at_or_after(data) : run.offset;
    for (std::uint64_t u = from; u < end; u += grid.unit) {
      const auto size =
          static_cast<std::size_t>(std::min({grid.unit, std::uint64_t{LOOK}, end - u}));
      const Look& look = look_at(u, size);
      if (look.foreign || (chain.first.one_scan && look.zero_run >= PADDING_ZEROS)) return false;
    }
  }
  return true;
}

std::uint64_t Rebuilder::trials_per_photo(std::uint64_t size, std::uint64_t photos) {
  const std::uint64_t input = std::max(size / INPUT_BYTES_PER_TRIAL, INPUT_TRIALS_FLOOR);
  if (photos == 0) return MOST_TRIALS;
  return std::clamp<std::uint64_t>(input / photos, LEAST_TRIALS, MOST_TRIALS);
}

std::uint64_t Rebuilder::decoded_per_photo(std::uint64_t size, std::uint64_t photos) {
  const std::uint64_t per_byte =
      size > UINT64_MAX / INPUT_DECODED_PER_BYTE ? UINT64_MAX : size * INPUT_DECODED_PER_BYTE;
  const std::uint64_t input = std::max(per_byte, INPUT_DECODED_FLOOR);
  if (photos == 0) return MOST_DECODED;
  return std::clamp<std::uint64_t>(input / photos, LEAST_DECODED, MOST_DECODED);
}

std::chrono::steady_clock::duration Rebuilder::time_for_input(std::uint64_t size) {
  return std::max<std::chrono::steady_clock::duration>(
      INPUT_SECONDS_FLOOR, std::chrono::seconds(size / INPUT_BYTES_PER_SECOND));
}

bool Rebuilder::must_stop() {
  if (!stopped_ && ((stop_ && stop_()) || std::chrono::steady_clock::now() >= deadline_))
    stopped_ = true;
  return stopped_;
}

bool Rebuilder::spent(std::uint64_t limit) {
  // Fewer bytes left than a join is kept on cannot bear one out.
  return must_stop() || trials_ >= limit || decoded_ + SHORT_LAST_PIECE >= most_decoded_;
}

ChainOutcome Rebuilder::decode(ChainRequest request) {
  const std::uint64_t headers = request.headers != nullptr ? request.headers->size() : 0;
  const std::uint64_t left =
      most_decoded_ > decoded_ + headers ? most_decoded_ - decoded_ - headers : 0;
  std::uint64_t length = 0;
  std::size_t kept = 0;
  for (; kept < request.runs.size() && length < left; ++kept) {
    ByteRun& run = request.runs[kept];
    run.length = std::min(run.length, left - length);
    length += run.length;
  }
  request.runs.resize(kept);
  if (request.runs.empty()) return ChainOutcome{};  // failed before its first byte
  // The file system of a sparse input keeps no bytes in a hole: no photo's bytes go on into
  // one, and its zeros would only be read through in search of a marker.
  ByteRun& last = request.runs.back();
  if (past_hole(last.offset) == last.offset)
    last.length = std::min(last.length, data_.end - last.offset);
  const ChainOutcome outcome = decoder_.decode(request);
  decoded_ +=
      headers + (outcome.kind == ChainOutcome::Kind::WHOLE ? outcome.end : outcome.failed_at);
  return outcome;
}

ChainOutcome Rebuilder::decode_from(const ChainState& state, ChainRequest request) {
  // Only the bytes past the state are decoded: the last run is cut short where the photo's
  // bytes to decode end, and where a hole begins.
  ByteRun& last = request.runs.back();
  const std::uint64_t left = most_decoded_ > decoded_ ? most_decoded_ - decoded_ : 0;
  last.length = std::min(last.length, left);
  if (past_hole(last.offset) == last.offset)
    last.length = std::min(last.length, data_.end - last.offset);
  const ChainOutcome outcome = decoder_.decode_from(state, request);
  const std::uint64_t reached =
      outcome.kind == ChainOutcome::Kind::WHOLE ? outcome.end : outcome.failed_at;
  decoded_ += reached > state.at ? reached - state.at : 0;
  return outcome;
}

std::uint64_t Rebuilder::past_hole(std::uint64_t at) {
  if (!holes_) {
    data_ = Span{0, size_};
    return at;
  }
  if (at >= data_.start && at < data_.end) return at;
  if (at >= hole_.start && at < hole_.end) return hole_.end;
  const std::uint64_t data = platform::data_from(fd_, at);
  if (data > at) {
    hole_ = Span{at, data};
    return data;
  }
  const std::uint64_t hole = platform::hole_from(fd_, at);
  data_ = Span{at, hole > at && hole < size_ ? hole : size_};
  return at;
}

namespace {

// Whether two grids put their unit boundaries at the same offsets.
bool same_units(const UnitGrid& a, const UnitGrid& b) {
  return a.unit == b.unit && a.base % a.unit == b.base % b.unit;
}

}  // namespace

void Rebuilder::begin_search(bool photo_time) {
  trials_ = 0;
  screened_ = 0;
  probed_ = 0;
  decoded_ = 0;
  // A photo whose time ran out leaves the next its own, while the input's lasts.
  if (stopped_ && !(stop_ && stop_()) && std::chrono::steady_clock::now() < input_deadline_)
    stopped_ = false;
  const auto now = std::chrono::steady_clock::now();
  deadline_ = photo_time && input_deadline_ - now > MOST_TIME ? now + MOST_TIME : input_deadline_;
}

bool Rebuilder::decode_first_piece(std::uint64_t start, Chain& chain) {
  chain.runs.push_back(ByteRun{start, size_ - start});
  ChainRequest request;
  request.runs = chain.runs;
  chain.first = decode(request);
  chain.last = chain.first;
  return chain.first.kind == ChainOutcome::Kind::FAILED && chain.first.scan_data > 0 &&
         chain.first.failed_at > chain.first.scan_data;
}

void Rebuilder::take_headers(std::uint64_t start, Chain& chain, Rebuilt& rebuilt) {
  std::vector<unsigned char> headers;
  read(start, static_cast<std::size_t>(chain.first.scan_data), headers);
  if (chain.first.restart_interval > 0 && chain.first.one_scan)
    chain.headers.assign(headers.begin(), headers.end());
  codes_.set_up(headers.data(), headers.size());
  restart_ = RestartLayout{};
  if (!chain.headers.empty()) read_restart_layout(chain.headers, restart_);
  chain.codes.valid = true;
  chain.codes_at = chain.first.scan_data;
  rebuilt.data_at = start + chain.first.scan_data;
  rebuilt.first_reach = start + chain.first.failed_at;
}

bool Rebuilder::rebuild(std::uint64_t start, Rebuilt& rebuilt, std::uint64_t& trials) {
  begin_search(true);
  trials = 0;
  Chain chain;
  if (!decode_first_piece(start, chain)) return false;
  take_headers(start, chain, rebuilt);
  // The first piece cannot run into bytes held by another image or by a piece of another
  // photo: decoding passes into another photo's entropy-coded data without fault, but the
  // piece ends there at the latest.
  const std::uint64_t failed_at = std::min(rebuilt.first_reach, held_from(rebuilt.data_at));
  std::vector<const UnitGrid*> tried;
  for (const UnitGrid& grid : grids_) {
    if (!on_grid(grid, start) ||
        std::any_of(tried.begin(), tried.end(),
                    [&grid](const UnitGrid* other) { return same_units(grid, *other); }))
      continue;
    if (spent(most_trials_)) break;
    tried.push_back(&grid);
    looks_.clear();  // a unit's look is of that grid's unit
    // A photo's last piece is probed for only on the first grid that holds its start: one whose
    // larger units were searched already had its rest looked for there, nearest first.
    probe_ends_ = tried.size() == 1;
    // The grids share the photo's trials; a guessed one takes at most a quarter of them, as
    // the sectors' grid after it holds its boundaries. The grid the images' offsets show is
    // taken as a file system's: 4 KiB and sectors get what it leaves.
    const std::uint64_t limit =
        grid.guessed && !grid.from_data && grid.unit > GUESSED_SECTOR
            ? std::min<std::uint64_t>(most_trials_,
                                      trials_ + std::max<std::uint64_t>(1, most_trials_ / 4))
            : most_trials_;
    if (extend(chain, grid, failed_at, 1, limit, rebuilt)) {
      rebuilt.grid = static_cast<std::size_t>(&grid - grids_.data());
      trials = trials_;
      return true;
    }
  }
  trials = trials_;
  return false;
}

bool Rebuilder::extend_after_headers(const std::vector<ByteRun>& runs, std::size_t grid,
                                     Rebuilt& rebuilt, std::uint64_t& trials) {
  begin_search(true);
  trials = 0;
  if (runs.size() != 2 || grid >= grids_.size() || runs[1].offset >= size_) return false;
  Chain chain;
  chain.runs = {runs[0], ByteRun{runs[1].offset, size_ - runs[1].offset}};
  ChainRequest request;
  request.runs = chain.runs;
  chain.first = decode(request);
  chain.last = chain.first;
  // The headers end, and the data begins, in the second run; decoding goes on into the data.
  const std::uint64_t first = runs[0].length;
  if (chain.first.kind != ChainOutcome::Kind::FAILED || chain.first.scan_data <= first ||
      chain.first.failed_at <= chain.first.scan_data)
    return false;
  std::vector<unsigned char> headers;
  std::vector<unsigned char> rest;
  read(runs[0].offset, static_cast<std::size_t>(first), headers);
  read(runs[1].offset, static_cast<std::size_t>(chain.first.scan_data - first), rest);
  headers.insert(headers.end(), rest.begin(), rest.end());
  // Joins are decoded from the SOI or a saved state, never resumed at a restart marker: the
  // headers that would be given before it lie in two pieces.
  codes_.set_up(headers.data(), headers.size());
  restart_ = RestartLayout{};
  chain.codes.valid = true;
  chain.codes_at = chain.first.scan_data;
  chain.data_at = runs[1].offset + (chain.first.scan_data - first);
  rebuilt.data_at = chain.data_at;
  rebuilt.first_reach = runs[1].offset + (chain.first.failed_at - first);
  const std::uint64_t failed_at = std::min(rebuilt.first_reach, held_from(rebuilt.data_at));
  looks_.clear();
  probe_ends_ = true;
  const UnitGrid& on = grids_[grid];
  const bool found = extend(chain, on, failed_at, 2, most_trials_, rebuilt);
  if (found) rebuilt.grid = grid;
  trials = trials_;
  return found;
}

// The join order. On a grid of sectors, the last pieces that end the photo's scan exactly are
// tried first (try_proven_ends). Then the cut points of a chain's last piece (cut_points) are
// tried in their order, each with the unit boundaries after it as the next piece's start, nearest
// first and up to MOST_GAP on, in rounds (ROUNDS_): in each, the first cut point tries that many
// next pieces, and each one after it half as many as the one before, down to an eighth. Pieces of a
// file mostly lie close, and a wrong cut point is not left to take every trial. Each unit is
// screened before a join to it is decoded:
//   1. Units holding an image found whole hold no piece of another: the search goes on past it.
//   2. A unit whose own bytes cannot be entropy-coded data is passed (judge): a piece fills its
//      first unit, and a unit of text or zeros before the next piece must not pass for data on
//      the strength of what follows it.
//   3. In an image with restart markers, a unit whose first restart marker is not the number
//      after the last one before the cut is passed.
//   4. Any other unit is tried: the join is decoded (try_join).
// A rebuilt photo is evidence: a join decoded is kept only if
//   5. the next piece starts past where the chain as it stood decoded as the photo's data, its
//      rows going on from one another (continued_to): a join that leaves out bytes that decode
//      as the photo's own loses to the contiguous reading;
//   6. its rows across the join differ, in every component (Y, Cb and Cr as stored), no more
//      than UNLIKE times the image's usual difference from one row to the next, and
//      UNLIKE_FLOOR more: rows of another file's data are noise, however well that data decodes;
//      so does the second row after the join's, which holds only the next piece's bytes where
//      the join's row and the next hold few (a join near the end of its row of MCUs); the
//      rows around it keep their level (rows_keep_their_level): a few bytes of another photo's
//      data taken in before or after the join shift the colour from there on, in flat rows
//      (but for a gradual step in brightness alone at a join decoded whole whose last piece, of
//      GOOD_STRETCH at least, ends the scan exactly: level_step_is_the_photos);
//      and, decoded whole, no row before the join past the first eight is a row of noise
//      (rows_before_join_continue): a cut past the bytes where a piece stopped being the
//      photo's keeps them, and a next piece that leaves out as many of the photo's own bytes
//      can make the count of its blocks come out right (joins followed further are not held
//      to it: the photo they lead to is); nor, decoded whole, do the rows past the chain's
//      first join turn flat where the first piece's held no flat row (rows_turn_flat): another
//      photo's tail decoded with this one's predictions stands at one level, clipped to white
//      or black, its few bytes a row making up the count of blocks left; nor, of a next piece
//      after the cut, had the chain's own reading past the cut rows that continue as usual and
//      as well as the join's (contiguous_continues_as_well): the bytes it leaves out went on
//      as the photo's, and a cut there only makes the count of blocks come out after another
//      photo's data taken in further back;
//   7. decoded whole, at least GOOD_STRETCH of it lies past the join, or SHORT_LAST_PIECE where
//      rule 6 compared rows: a few bytes of any entropy-coded data can end an image's last rows;
//      or fewer, where rule 6 compared rows and the last piece's codes end the photo's scan
//      exactly (proven_end: every MCU the photo has left, and the padding right before the EOI);
//   8. decoded whole, no unit of its pieces past the headers is another file's for certain
//      (Look::foreign: a signature, a marker out of place, text) or, in a photo of one scan,
//      holds padding, and none holds an image found whole: text decodes without fault for long;
//   9. failed, it failed past the next piece's start, at least a unit and GOOD_STRETCH on: then
//      it may be followed by another piece.
// Joins kept are ranked, best first:
//  10. those that fail at a unit boundary (within SHORT_STOP of one): a piece ends on a unit
//      boundary, and decoding past it mostly fails right there, at the next file's first marker;
//  11. then by their cut point's rank, nearest the failure first: past a wrong cut, the next
//      file mostly starts with a marker that stops decoding at once;
//  12. then by how well the rows continue across the join, the lowest score first, none last;
//  13. then by how far past the join decoding went, furthest first.
// At the end of each round:
//  14. of the joins decoded whole, those with no row of noise before the join, judged from the
//      fourth row on (first_noise_row, as cut points are found), come first: a cut past a short
//      first piece's end keeps the other file's bytes there, and its join can continue better
//      than the true one; then the one whose rows continue best (rule 12) is the photo, ties
//      going by rules 10 to 13: a cut a unit off, with a unit of the other file's bytes in the
//      image, can decode whole too;
//  15. else the first BRANCHES joins kept under rule 9, by rules 10 to 13, are followed to a
//      further piece, each with a part of the trials left (all of them in the last round), so
//      that one wrong join does not take them all before the others, or the next round;
//  16. else the next round, while trials are left, and unless HOPELESS_TRIES joins were decoded
//      and none decoded whole (Search): a first piece with no rest would spend its whole budget
//      on near misses, joins to data of the same tables followed from one to the next.
bool Rebuilder::extend(const Chain& chain, const UnitGrid& grid, std::uint64_t failed_at,
                       unsigned depth, std::uint64_t limit, Rebuilt& rebuilt) {
  if (depth >= MOST_PIECES) return false;
  std::vector<Cut> cuts = make_cuts(chain, grid, failed_at);
  Search search;
  if (!give_up_early_) search.most = UINT64_MAX;
  {
    Joins joins;
    try_proven_ends(chain, grid, cuts, limit, search, joins);
    if (!joins.whole.empty()) {
      take_best_whole(grid, joins.whole, rebuilt);
      return true;
    }
  }
  for (const unsigned round : ROUNDS_) {
    Joins joins;
    for (Cut& cut : cuts) {
      const unsigned share = std::max(1u, round >> std::min(cut.rank, LEAST_SHARE_SHIFT));
      try_next_pieces(chain, grid, cut, share, limit, search, joins);
    }
    if (!joins.whole.empty()) {  // 14
      take_best_whole(grid, joins.whole, rebuilt);
      return true;
    }
    const bool last_round = &round == &ROUNDS_[std::size(ROUNDS_) - 1];
    if (follow(chain, grid, joins.partial, depth, limit, last_round, rebuilt)) return true;  // 15
    if (spent(limit) || search.hopeless()) break;                                            // 16
  }
  return false;
}

std::vector<Rebuilder::Cut> Rebuilder::make_cuts(const Chain& chain, const UnitGrid& grid,
                                                 std::uint64_t failed_at) {
  std::vector<Cut> cuts;
  const ByteRun& last = chain.runs.back();
  const std::uint64_t decoded_to = continued_to(chain);
  for (const std::uint64_t at : cut_points(chain, grid, failed_at)) {
    Cut cut;
    cut.at = at;
    cut.rank = static_cast<unsigned>(cuts.size());
    cut.prefix = chain.runs;
    cut.prefix.back().length = at - last.offset;
    cut.join = stream_length(cut.prefix);
    cut.next = grid.boundary_at_or_after(at + 1);
    cut.end = std::min(size_, at + MOST_GAP);
    cut.decoded_to = decoded_to;
    if (!chain.headers.empty()) find_restart_before(chain, cut);
    cuts.push_back(std::move(cut));
  }
  save_states(chain, cuts);
  parse_codes(chain, cuts);
  return cuts;
}

void Rebuilder::parse_codes(const Chain& chain, std::vector<Cut>& cuts) {
  if (!codes_.usable() || cuts.empty()) return;
  std::vector<std::size_t> order(cuts.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&cuts](std::size_t a, std::size_t b) { return cuts[a].join < cuts[b].join; });
  // The stream's data, from where the chain's parse stands on, up to each cut in turn.
  CodeScreen::State state = chain.codes;
  std::uint64_t parsed = chain.codes_at;
  if (!state.valid) return;
  std::vector<unsigned char> bytes;
  for (const std::size_t i : order) {
    Cut& cut = cuts[i];
    while (parsed < cut.join) {
      const std::uint64_t at = input_offset(cut.prefix, parsed);
      // Within the run that holds `parsed`, at most a block at a time.
      std::uint64_t left = cut.join - parsed;
      std::uint64_t before = 0;
      for (const ByteRun& run : cut.prefix) {
        if (parsed < before + run.length) {
          left = std::min(left, before + run.length - parsed);
          break;
        }
        before += run.length;
      }
      const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(left, BLOCK));
      if (must_stop() || !read(at, size, bytes)) return;
      const CodeScreen::Verdict verdict = codes_.parse(state, bytes.data(), bytes.size());
      // Bytes that are not the image's codes, a marker, or bytes whose end cannot be told from
      // a marker's padding: the parse stops, and the cut points from here on keep no state of
      // it (their next pieces are decoded unscreened). The cut points past such bytes are not
      // refused: past a join the chain's parse does not always stand where its decoding does,
      // and refusing them lost a photo in five pieces.
      if (verdict != CodeScreen::Verdict::CODES) return;
      parsed += size;
    }
    cut.codes = state;
  }
}

std::uint64_t Rebuilder::proven_end(const Cut& cut, std::uint64_t here, std::uint64_t to) {
  const std::uint64_t total = codes_.mcus();
  if (!codes_.usable() || !cut.codes.valid || !cut.codes.counted || cut.codes.mcus >= total ||
      here >= to)
    return 0;
  // The bytes are read FEW_BYTES at first (bytes not the image's codes mostly fail within a
  // few), and four times as many each time the parse needs more, parsed again from the cut.
  std::uint64_t size = std::min<std::uint64_t>(FEW_BYTES, to - here);
  std::vector<unsigned char> bytes;
  for (;;) {
    const bool all = read(here, static_cast<std::size_t>(size), bytes);
    probed_ += bytes.size();
    decoded_ += bytes.size();
    CodeScreen::State state = cut.codes;
    std::size_t stopped = 0;
    const CodeScreen::Verdict verdict = codes_.parse(state, bytes.data(), bytes.size(), &stopped);
    if (verdict == CodeScreen::Verdict::NOT_CODES || state.mcus > total) return 0;
    if (verdict == CodeScreen::Verdict::MARKER && stopped > 0)
      return codes_.ends_scan(state) ? here + stopped : 0;
    if (!all || here + size >= to) return 0;
    size = std::min(size * 4, to - here);
  }
}

void Rebuilder::try_proven_ends(const Chain& chain, const UnitGrid& grid, std::vector<Cut>& cuts,
                                std::uint64_t limit, Search& search, Joins& joins) {
  const std::uint64_t total = codes_.mcus();
  if (!probe_ends_ || grid.unit >= LEAST_ANY_ORDER_UNIT || !codes_.usable() || total == 0) return;
  // A last piece takes about as many bytes for each of its MCUs as the chain's did before it:
  // a parse stops at PROBED_TIMES that, and PROBED_SLACK more.
  constexpr std::uint64_t PROBED_TIMES = 4;
  constexpr std::uint64_t PROBED_SLACK = 16 * 1024;
  struct Probed {
    Cut* cut;
    std::uint64_t most;  // bytes parsed at most
  };
  std::vector<Probed> probed;
  std::uint64_t from = UINT64_MAX;
  std::uint64_t to = 0;
  for (Cut& cut : cuts) {
    if (cut.rank >= ENDS_PROBED_CUTS) continue;
    if (cut.saved.kind == SavedAt::Kind::ENDED_BEFORE || !cut.codes.valid || !cut.codes.counted ||
        cut.codes.mcus == 0 || cut.codes.mcus >= total)
      continue;
    const std::uint64_t data =
        cut.join > chain.first.scan_data ? cut.join - chain.first.scan_data : 0;
    probed.push_back(Probed{&cut, PROBED_SLACK + PROBED_TIMES * (data / cut.codes.mcus + 1) *
                                                     (total - cut.codes.mcus)});
    from = std::min(from, grid.boundary_at_or_after(std::max(cut.at, cut.decoded_to) + 1));
    to = std::max(to, std::min(cut.end, cut.at + ENDS_PROBED_REACH));
  }
  // The units are read in blocks, each unit's first LOOK bytes parsed under every cut point's
  // codes in memory; only those that go on past them are read further.
  std::vector<unsigned char> block;
  for (std::uint64_t at = from; at < to;) {
    if (spent(limit) || probed_ >= MOST_ENDS_PROBED_BYTES) return;
    if (const std::uint64_t past = past_hole(at); past > at) {
      at = grid.boundary_at_or_after(past);
      continue;
    }
    const std::uint64_t reach = std::min<std::uint64_t>(BLOCK / 4, to - at);
    read(at, static_cast<std::size_t>(reach + LOOK), block);
    probed_ += block.size();
    const std::uint64_t block_end = at + block.size();
    const std::uint64_t next_block = at + reach;
    for (std::uint64_t here = at; here < next_block && here < block_end; here += grid.unit) {
      if (!grid.holds(here) || whole_over(here, here + grid.unit) > 0) continue;
      const unsigned char* bytes = block.data() + (here - at);
      const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(LOOK, block_end - here));
      const Look look = judge(bytes, static_cast<std::size_t>(std::min<std::uint64_t>(
                                         {grid.unit, std::uint64_t{LOOK}, block_end - here})));
      if (!look.data) continue;  // 2
      for (const Probed& one : probed) {
        if (probed_ >= MOST_ENDS_PROBED_BYTES) return;
        Cut& cut = *one.cut;
        // Next pieces within GOOD_STRETCH of where the chain's own reading stopped are left to
        // the rounds, nearest first: a probe that reached one there ahead of them would join a
        // piece shifted by a unit or two, another photo's data taken in at the cut and as many of
        // this one's bytes left out, whose count of blocks comes out.
        if (here < std::max(cut.at, cut.decoded_to) + GOOD_STRETCH ||
            here >= std::min(cut.end, cut.at + ENDS_PROBED_REACH))
          continue;  // 5
        if (cut.expected_restart >= 0 && look.first_restart >= 0 &&
            look.first_restart != cut.expected_restart)
          continue;  // 3
        const std::uint64_t limit_here = std::min(piece_end(cut, here), here + one.most);
        CodeScreen::State state = cut.codes;
        std::size_t stopped = 0;
        const auto parsed =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, limit_here - here));
        // FEW_BYTES first: bytes that are not the image's codes mostly fail within them.
        const std::size_t first = std::min(parsed, FEW_BYTES);
        CodeScreen::Verdict verdict = codes_.parse(state, bytes, first, &stopped);
        probed_ += first;
        if (verdict == CodeScreen::Verdict::CODES && first < parsed) {
          verdict = codes_.parse(state, bytes + first, parsed - first, &stopped);
          if (stopped > 0) stopped += first;
          probed_ += parsed - first;
        }
        if (verdict == CodeScreen::Verdict::NOT_CODES || state.mcus > total) continue;
        std::uint64_t proven = 0;
        if (verdict == CodeScreen::Verdict::MARKER && stopped > 0) {
          if (codes_.ends_scan(state)) proven = here + stopped;
        } else if (parsed == size) {
          proven = proven_end(cut, here, limit_here);
        }
        if (proven == 0) continue;
        Candidate candidate = join_at(cut, here, proven - here);
        if (cut.saved.kind == SavedAt::Kind::SAVED) candidate.state = cut.saved.state;
        const std::uint64_t trials_before = trials_;
        const bool kept = try_join(chain, grid, cut, candidate);
        if (trials_ > trials_before) ++search.decoded;
        // The nearest next piece that ends the photo, across the cut points, is the photo.
        if (kept && candidate.outcome.kind == ChainOutcome::Kind::WHOLE) {
          search.whole = true;
          joins.whole.push_back(std::move(candidate));
          return;
        }
        if (spent(limit)) return;
      }
    }
    at = next_block;
  }
}

bool Rebuilder::continues_codes(const Cut& cut, std::uint64_t here) {
  if (!cut.codes.valid) return true;
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(SCREENED, size_ - here));
  const std::span<const unsigned char> bytes = unit_bytes(here, size);
  CodeScreen::State state = cut.codes;
  return codes_.parse(state, bytes.data(), bytes.size()) != CodeScreen::Verdict::NOT_CODES;
}

// Each join at a cut point would decode the chain's bytes before it again, from the SOI: the
// decoder's state there is saved once instead, in one decoding of the chain, and each join
// decodes only its next piece from it. So for cut points after a restart marker too: a join
// resumed there reads little of the chain, but one whose data runs to an EOI must then be
// decoded whole from the SOI, which in a large first piece of a photo with restart markers
// cost more than all its other joins together.
void Rebuilder::save_states(const Chain& chain, std::vector<Cut>& cuts) {
  std::vector<std::size_t> which(cuts.size());
  for (std::size_t i = 0; i < cuts.size(); ++i) which[i] = i;
  if (which.empty() || !decoder_.can_save()) return;
  std::sort(which.begin(), which.end(),
            [&cuts](std::size_t a, std::size_t b) { return cuts[a].join < cuts[b].join; });
  const Cut& furthest = cuts[which.back()];
  // The decoding takes what decoding the chain to its furthest cut point takes, from its state
  // or its SOI, and at most a stretch more for each cut point; within the photo's budget, or not
  // at all.
  const std::uint64_t from = chain.state != nullptr ? chain.state->at : 0;
  const std::uint64_t cost =
      furthest.join - std::min(from, furthest.join) + which.size() * std::uint64_t{64 * 1024};
  if (spent(most_trials_) || decoded_ + cost > most_decoded_) return;
  std::vector<std::uint64_t> at;
  for (const std::size_t i : which) at.push_back(cuts[i].join);
  std::uint64_t decoded = 0;
  const std::vector<SavedAt> saved =
      decoder_.save_states(furthest.prefix, at, MOST_STATE_BYTES, decoded, chain.state.get());
  decoded_ += decoded;
  for (std::size_t k = 0; k < which.size(); ++k) cuts[which[k]].saved = saved[k];
}

// After a restart marker in this piece, decoding resumes from there, and the next piece must go
// on with the next restart number (rule 3).
void Rebuilder::find_restart_before(const Chain& chain, Cut& cut) {
  const std::uint64_t floor =
      std::max(data_from(chain), cut.at > RESTART_LOOKBACK ? cut.at - RESTART_LOOKBACK : 0);
  std::vector<unsigned char> before;
  if (floor < cut.at) read(floor, static_cast<std::size_t>(cut.at - floor), before);
  for (std::size_t i = before.size(); i >= 2; --i) {
    if (before[i - 2] == marker::PREFIX && marker::is_restart(before[i - 1])) {
      cut.resume_at = floor + i;
      cut.last_restart = static_cast<unsigned>(before[i - 1] - marker::RST0);
      cut.expected_restart = static_cast<int>((cut.last_restart + 1) % RESTART_NUMBERS);
      return;
    }
  }
}

Rebuilder::Candidate Rebuilder::join_at(const Cut& cut, std::uint64_t here,
                                        std::uint64_t length) const {
  Candidate candidate;
  candidate.cut_rank = cut.rank;
  candidate.codes = cut.codes;
  candidate.join = cut.join;
  candidate.runs = cut.prefix;
  candidate.runs.push_back(ByteRun{here, length});
  return candidate;
}

std::uint64_t Rebuilder::piece_end(const Cut& cut, std::uint64_t here) const {
  std::uint64_t end = std::min(size_, held_from(here));
  for (const ByteRun& run : cut.prefix) {
    if (run.offset > here) end = std::min(end, run.offset);
  }
  return end;
}

void Rebuilder::try_next_pieces(const Chain& chain, const UnitGrid& grid, Cut& cut, unsigned share,
                                std::uint64_t limit, Search& search, Joins& joins) {
  // The chain's bytes before the cut do not decode that far: every join there fails before it
  // (rule 9), and none is decoded.
  if (cut.saved.kind == SavedAt::Kind::ENDED_BEFORE) return;
  for (unsigned tried = 0; tried < share && !spent(limit) && !search.hopeless();) {
    if (cut.next >= cut.end || !grid.holds(cut.next)) break;
    const std::uint64_t here = cut.next;
    // A hole in a sparse input reads as zeros, which rule 2 passes: passed at once.
    if (const std::uint64_t data = past_hole(here); data > here) {
      cut.next = grid.boundary_at_or_after(data);
      continue;
    }
    switch (screen(cut, grid, here)) {
      case Screen::PAST_WHOLE:
        cut.next = grid.boundary_at_or_after(whole_over(here, here + grid.unit));
        continue;
      case Screen::NOT_DATA:
      case Screen::WRONG_RESTART:
        cut.next += grid.unit;
        continue;
      case Screen::TRY:
        cut.next += grid.unit;
        break;
    }
    ++tried;
    // Bytes that cannot be the image's codes from where its data stands at the cut make no join
    // (rule 4), and cost no decoding: SCREENS_PER_TRIAL of them count as one join tried.
    if (!continues_codes(cut, here)) {
      if (++screened_ % SCREENS_PER_TRIAL == 0) ++trials_;
      continue;
    }
    Candidate candidate = join_at(cut, here, size_ - here);
    if (cut.saved.kind == SavedAt::Kind::SAVED) candidate.state = cut.saved.state;
    // Only the joins decoded count towards giving up: those refused unread (rule 5) do not.
    const std::uint64_t trials_before = trials_;
    const bool kept = try_join(chain, grid, cut, candidate);
    if (trials_ > trials_before) ++search.decoded;
    if (!kept) continue;
    if (candidate.outcome.kind == ChainOutcome::Kind::WHOLE) {
      search.whole = true;
      joins.whole.push_back(std::move(candidate));
    } else if (candidate.progress >= std::max(grid.unit, GOOD_STRETCH)) {  // 9
      joins.partial.push_back(std::move(candidate));
    }
  }
}

Rebuilder::Screen Rebuilder::screen(const Cut& cut, const UnitGrid& grid, std::uint64_t here) {
  if (whole_over(here, here + grid.unit) > 0) return Screen::PAST_WHOLE;  // 1
  // Only the unit's own bytes are looked at.
  const Look& look = look_at(
      here, static_cast<std::size_t>(std::min({grid.unit, std::uint64_t{LOOK}, size_ - here})));
  if (!look.data) return Screen::NOT_DATA;  // 2
  if (cut.expected_restart >= 0 && look.first_restart >= 0 &&
      look.first_restart != cut.expected_restart)
    return Screen::WRONG_RESTART;  // 3
  return Screen::TRY;              // 4
}

bool Rebuilder::try_join(const Chain& chain, const UnitGrid& grid, const Cut& cut,
                         Candidate& candidate) {
  const std::uint64_t here = candidate.runs.back().offset;
  if (here <= cut.decoded_to) return false;  // 5
  std::vector<ByteRun> tried;
  const ChainOutcome outcome = decode_join(chain, cut, candidate, tried);
  candidate.outcome = outcome;
  // A last piece of fewer than GOOD_STRETCH bytes holds few rows past the join: on a grid of
  // sectors, where its last piece is probed for far and wide (try_proven_ends), the rows are
  // judged for a step in level from GOOD_STRETCH before it.
  const bool short_last =
      outcome.kind == ChainOutcome::Kind::WHOLE && outcome.end < cut.join + GOOD_STRETCH;
  const std::uint64_t near = short_last && grid.unit < LEAST_ANY_ORDER_UNIT
                                 ? GOOD_STRETCH
                                 : std::min(grid.unit, GOOD_STRETCH);
  // Whether the last piece, decoded whole, ends the photo's scan exactly where it ends.
  const auto ends_exactly = [&] {
    if (outcome.kind != ChainOutcome::Kind::WHOLE || outcome.end <= cut.join) return false;
    const std::uint64_t end = here + (outcome.end - cut.join);
    return proven_end(cut, here, end) == end;
  };
  // A step in level the rows make in brightness alone, in a last piece that ends the scan
  // exactly, is the photo's own (level_step_is_the_photos).
  const bool rows_hold = !outcome.has_score ||
                         (join_rows_continue(outcome) &&
                          (rows_keep_their_level(outcome, cut.join, near) ||
                           (outcome.kind == ChainOutcome::Kind::WHOLE && !short_last &&
                            level_step_is_the_photos(outcome, cut.join, near) && ends_exactly())));
  // A join decoded whole whose next piece's restart numbers place it has its rows judged column
  // by column instead (restart_place.h).
  if (!rows_hold &&
      (outcome.kind != ChainOutcome::Kind::WHOLE ||
       !placed_join_holds(candidate.runs, candidate.runs.size() - 1, chain.first.scan_data)))
    return false;  // 6
  // 6: of a next piece after the cut, as rule 5; one before it leaves out none of the bytes
  // between them.
  if (here > cut.at && contiguous_continues_as_well(chain.last, cut.join, outcome)) return false;
  if (outcome.kind == ChainOutcome::Kind::WHOLE) {
    // 7: a last piece shorter than GOOD_STRETCH will do where the rows on either side of the
    // join were compared and continue, and the stream ends exactly at its EOI with every row
    // decoded; one shorter than SHORT_LAST_PIECE, where its codes end the scan exactly too.
    const std::uint64_t stretch = outcome.has_score ? SHORT_LAST_PIECE : GOOD_STRETCH;
    if (outcome.end < cut.join + stretch && !(outcome.has_score && ends_exactly())) return false;
    if (!rows_before_join_continue(outcome, chain.first.scan_data, cut.join)) return false;  // 6
    // The chain's first join in its data: past the piece that holds the rest of headers split
    // across two pieces.
    const std::uint64_t first_join = chain.data_at != 0 && candidate.runs.size() > 2
                                         ? candidate.runs[0].length + candidate.runs[1].length
                                         : candidate.runs.front().length;
    if (rows_turn_flat(outcome, first_join)) return false;  // 6
    candidate.runs.back().length = outcome.end - cut.join;
    return pieces_are_data(grid, chain, candidate.runs);  // 8
  }
  if (outcome.kind != ChainOutcome::Kind::FAILED) return false;
  const std::uint64_t stop = input_offset(tried, outcome.failed_at);
  if (stop < here) return false;  // 9
  candidate.progress = stop - here;
  candidate.outcome.failed_at = stop;
  return true;
}

ChainOutcome Rebuilder::decode_join(const Chain& chain, const Cut& cut, const Candidate& candidate,
                                    std::vector<ByteRun>& tried) {
  const std::uint64_t here = candidate.runs.back().offset;
  ChainRequest request;
  ChainOutcome outcome;
  // A next piece that restart numbers may place is decoded on however its rows go across the
  // join: decoded whole, they are judged column by column (try_join).
  bool (*const stops_early)(const ChainOutcome&) =
      may_be_placed(cut, here) ? nullptr : join_rows_continue;
  if (cut.resume_at > 0 && cut.saved.kind != SavedAt::Kind::SAVED) {
    tried = {ByteRun{cut.resume_at, cut.at - cut.resume_at}, ByteRun{here, size_ - here}};
    request.runs = tried;
    request.headers = &chain.headers;
    request.last_restart = cut.last_restart;
    request.join = cut.at - cut.resume_at;
    outcome = decode(request);
    outcome.has_score = false;  // its rows are not where the image's are
  } else if (cut.saved.kind == SavedAt::Kind::SAVED) {
    tried = candidate.runs;
    request.runs = tried;
    request.join = cut.join;
    request.rows_continue = stops_early;
    outcome = decode_from(*cut.saved.state, request);
  } else {
    tried = candidate.runs;
    request.runs = tried;
    request.join = cut.join;
    request.rows_continue = stops_early;
    outcome = decode(request);
  }
  ++trials_;
  if (outcome.kind != ChainOutcome::Kind::REACHED_EOI) return outcome;
  // The data ran to an EOI: only decoding it all from the SOI tells whether it is the image's.
  ChainRequest whole;
  whole.runs = candidate.runs;
  whole.join = cut.join;
  whole.rows_continue = stops_early;
  ++trials_;
  tried = candidate.runs;
  return decode(whole);
}

bool Rebuilder::follow(const Chain& chain, const UnitGrid& grid, std::vector<Candidate>& partial,
                       unsigned depth, std::uint64_t limit, bool last_round, Rebuilt& rebuilt) {
  std::stable_sort(partial.begin(), partial.end(), [&grid](const Candidate& a, const Candidate& b) {
    return ranks_before(grid, a, b);
  });
  for (std::size_t i = 0; i < partial.size() && i < BRANCHES && !spent(limit); ++i) {
    Chain next;
    next.runs = partial[i].runs;
    next.headers = chain.headers;
    next.first = chain.first;
    next.last = partial[i].outcome;
    next.codes = partial[i].codes;
    next.codes_at = partial[i].join;
    next.state = partial[i].state;
    next.data_at = chain.data_at;
    const std::uint64_t share = last_round ? limit : trials_ + (limit - trials_) / FOLLOWED_SHARE;
    if (extend(next, grid, partial[i].outcome.failed_at, depth + 1, share, rebuilt)) return true;
  }
  return false;
}

namespace {

// Whether decoding the join failed at a unit boundary, or a few bytes short of one.
bool fails_at_boundary(const UnitGrid& grid, const ChainOutcome& outcome) {
  const std::uint64_t f = outcome.failed_at;
  return outcome.kind == ChainOutcome::Kind::FAILED &&
         boundary_at_or_before(grid, f + SHORT_STOP) + SHORT_STOP > f &&
         boundary_at_or_before(grid, f + SHORT_STOP) <= f + SHORT_STOP;
}

// How unlike the rows on either side of the join are; without a score, worse than any.
double row_score(const ChainOutcome& outcome) {
  return outcome.has_score ? outcome.score : std::numeric_limits<double>::infinity();
}

}  // namespace

bool Rebuilder::ranks_before(const UnitGrid& grid, const Candidate& a, const Candidate& b) {
  const bool a_at_boundary = fails_at_boundary(grid, a.outcome);
  const bool b_at_boundary = fails_at_boundary(grid, b.outcome);
  if (a_at_boundary != b_at_boundary) return a_at_boundary;      // 10
  if (a.cut_rank != b.cut_rank) return a.cut_rank < b.cut_rank;  // 11
  const double sa = row_score(a.outcome);
  const double sb = row_score(b.outcome);
  if (sa != sb) return sa < sb;    // 12
  return a.progress > b.progress;  // 13
}

void Rebuilder::take_best_whole(const UnitGrid& grid, std::vector<Candidate>& whole,
                                Rebuilt& rebuilt) {
  const Candidate& best = best_whole(grid, whole);
  rebuilt.runs = best.runs;
  rebuilt.width = best.outcome.width;
  rebuilt.height = best.outcome.height;
}

const Rebuilder::Candidate& Rebuilder::best_whole(const UnitGrid& grid,
                                                  std::vector<Candidate>& whole) {
  std::stable_sort(whole.begin(), whole.end(), [&grid](const Candidate& a, const Candidate& b) {
    // 14: those whose rows before the join, judged from the first few on, hold no row of noise.
    const bool na =
        rows_before_join_continue(a.outcome, a.outcome.scan_data, a.join, FIRST_JUDGED_ROW);
    const bool nb =
        rows_before_join_continue(b.outcome, b.outcome.scan_data, b.join, FIRST_JUDGED_ROW);
    if (na != nb) return na;
    const double sa = row_score(a.outcome);
    const double sb = row_score(b.outcome);
    if (sa != sb) return sa < sb;  // 12 first
    return ranks_before(grid, a, b);
  });
  return whole.front();
}
