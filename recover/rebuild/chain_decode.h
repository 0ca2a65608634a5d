// Decoding a photo that may be stored in pieces: runs of the input joined into one stream and
// decoded with libjpeg-turbo, to learn whether the join holds. Warnings count as failure, as in
// checking, and the decoder is the checker's (recover/decode/decoder.h). The decoder can start from
// the image's SOI, or, for an image with restart markers, from just after the last restart marker
// before the join: after a restart marker the decoder keeps nothing of what came before (its DC
// predictions are reset and the data starts on a byte), so the image's own headers followed by the
// data from there decode that data exactly as the whole stream would, with the restart numbers
// shifted to start again from RST0.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "recover/decode/decoder.h"
#include "recover/row.h"

struct ChainOutcome;

struct ChainRequest {
  std::vector<ByteRun> runs;  // the stream, in order; the last one is as long as it may reach
  // To resume after a restart marker: the image's headers, from its SOI to its scan data, which
  // come before the runs, and the number of the restart marker the runs come after.
  const std::string* headers = nullptr;
  unsigned last_restart = 0;
  // Where the join being judged lies in the stream: the rows decoded on either side of it are
  // compared.
  std::uint64_t join = 0;
  // When given: decoding stops once the rows on either side of the join have been compared and
  // this says they do not continue, as nothing decoded further would keep the join then.
  bool (*rows_continue)(const ChainOutcome&) = nullptr;
};

// The most components a row is compared in: Y, Cb and Cr, or the four of CMYK.
inline constexpr std::size_t MOST_COMPONENTS = 4;

// How much two rows differ in each component: the mean of the samples' differences.
using Differences = std::array<double, MOST_COMPONENTS>;

// A row decoded: how far into the stream the decoder had read once it was there, and how much
// it differs from the row before (0 for the first): in its first component (grey, or Y), and
// in each.
struct RowMark {
  std::uint64_t read = 0;
  double difference = 0;
  Differences by_component{};
  Differences level{};  // the mean of its samples, in each component
};

struct ChainOutcome {
  enum class Kind {
    WHOLE,        // decoded to its last row and its EOI without a warning
    FAILED,       // an error or a warning, at `failed_at`
    REACHED_EOI,  // resumed: the data ran without fault to an EOI
    // A progressive image with more scans than the decoder takes, stopped at `failed_at`: not a
    // fault in the data, so it says nothing of whether a join holds.
    TOO_MANY_SCANS,
  };
  Kind kind = Kind::FAILED;
  // FAILED and TOO_MANY_SCANS: how far into the stream the decoder had read.
  std::uint64_t failed_at = 0;
  // FAILED: the error says the library cannot decode this kind of image (12-bit, lossless...)
  // rather than that the data is wrong.
  bool unsupported = false;
  std::uint64_t end = 0;        // WHOLE: the stream's length up to just past its EOI
  std::uint64_t scan_data = 0;  // from the SOI: where the first scan's data begins in the stream
  bool has_score = false;
  // How unlike the rows on either side of the join are: the mean difference between the grey
  // rows at an eighth of the size, the row the join falls in against the one before it, and the
  // next against it. Rows that continue an image differ little; data that is not the image's
  // makes rows of noise.
  double score = 0;
  // The same, in each of the image's `components` (`score` is the first's), and the difference
  // between the rows before the join, one after another: what is usual in this image.
  unsigned components = 0;
  Differences score_by{};
  Differences usual_by{};
  // How the second row after the join's differs from the one before it, in each component,
  // when there is one: at an eighth of the size, a row of MCUs is up to two rows high, so that
  // this is a row decoded from the bytes past the join alone, where the join's row and the next
  // may hold little of them (a join near the end of its row of MCUs).
  bool has_beyond = false;
  Differences beyond_by{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<RowMark> rows;      // from the SOI: every row decoded
  unsigned restart_interval = 0;  // MCUs between restart markers; 0 for none
  bool one_scan = false;          // sequential, all components in one scan
};

// A join whose rows differ more than UNLIKE times the usual difference, and UNLIKE_FLOOR more,
// is not kept.
constexpr double UNLIKE = 3;
constexpr double UNLIKE_FLOOR = 8;

// Whether the rows on either side of the join continue in every component: they differ no
// more than UNLIKE times what is usual in the image before the join, and UNLIKE_FLOOR more.
bool join_rows_continue(const ChainOutcome& outcome);

// What the rows told so far say, to compare those on either side of a join with.
struct RowsSoFar {
  // 0: before the join; 1: the join's row seen; 2: the next seen and scored; 3: done
  int phase = 0;
  bool have_before = false;
  std::vector<unsigned char> before;  // the last row decoded
  Differences first{};                // how the join's row differs from the one before it
  Differences before_sum{};  // the differences between the rows before the join, and their number
  unsigned before_count = 0;
};

// The decoder's state once a stream's first bytes, from its SOI, have been decoded: decoding a
// join from it reads only the bytes after them.
struct ChainState {
  std::uint64_t at = 0;  // the position in the stream the bytes decoded end at
  decode::Resumable::Saved decoder;
  RowsSoFar rows;
  ChainOutcome outcome;  // its rows so far
  // The bytes the state takes.
  std::size_t size() const;
};

// What save_states did for one position.
struct SavedAt {
  enum class Kind {
    SAVED,         // `state` is the decoder's state there
    ENDED_BEFORE,  // decoding ended before it, with a fault or otherwise: no join there holds
    NONE,          // no state was kept: the join is to be decoded from the SOI
  };
  Kind kind = Kind::NONE;
  std::shared_ptr<const ChainState> state;
};

// One thread's means of decoding streams joined from the input `fd`: its buffer and its rows.
class ChainDecoder {
 public:
  explicit ChainDecoder(platform::FileHandle fd);

  // Decodes the stream `request` names, marking every row (from the SOI) and comparing those on
  // either side of its join. Positions in the outcome are past the headers, where the runs begin.
  ChainOutcome decode(const ChainRequest& request);

  // Decodes the stream of `runs` (without headers) from its SOI and saves the decoder's state
  // at each position of `at`, ascending, as long as the states kept take no more than
  // `most_bytes` in all. `decoded` gets the bytes decoded. Decoding a join from a state gives
  // what decoding the whole stream from its SOI gives: the stretches read are the same. Given
  // `from`, a state saved where the last of `runs` begins (in a stream with the same runs
  // before it), the decoding goes on from it instead of from the SOI.
  std::vector<SavedAt> save_states(const std::vector<ByteRun>& runs,
                                   const std::vector<std::uint64_t>& at, std::size_t most_bytes,
                                   std::uint64_t& decoded, const ChainState* from = nullptr);
  // Decodes the stream `request` names (without headers) from `state`, whose position is where
  // the last of its runs begins, as decode() would from its SOI.
  ChainOutcome decode_from(const ChainState& state, const ChainRequest& request);
  // Whether states can be saved at all.
  bool can_save() const { return can_save_; }

  // Asked before each stretch read: when it says to stop, the stream ends there.
  void stop_when(std::function<bool()> stop) { stop_ = std::move(stop); }

 private:
  static constexpr std::size_t BUFFER_SIZE = 64 * 1024;
  platform::FileHandle fd_;
  std::unique_ptr<unsigned char[]> buffer_;
  decode::Resumable resumable_;
  bool can_save_ = false;
  std::function<bool()> stop_;
};

// A screen of the bytes that may follow a cut, before any decoding: whether they go on as this
// image's Huffman codes from where its data stands at the cut. It parses codes and no more (no
// coefficient is kept, nothing is decoded: that is libjpeg-turbo's), and only for images of one
// sequential Huffman-coded scan of all their components, 8 bits a sample. Data an encoder wrote
// parses without fault: every code is in its table, every magnitude within what 8-bit samples
// take, and no run of zeros passes a block's 64 coefficients. Data of any other kind seldom
// does for long: most wrong joins fail it within a few blocks.
class CodeScreen {
 public:
  // Where the parse stands: in which block of the MCU, at which coefficient, how far into a
  // code or its magnitude bits.
  struct State {
    bool valid = false;
    unsigned block = 0;      // the block of the MCU being parsed
    unsigned k = 0;          // the next coefficient of the block: 0 for its DC
    std::uint32_t code = 0;  // the bits read and not parsed yet
    unsigned length = 0;     // and their number
    unsigned magnitude = 0;  // magnitude bits still to read
    bool after_ff = false;   // the last byte was FF: a marker, or FF 00, follows
    bool padding = false;    // the bits left before the next marker are padding
    // The MCUs parsed whole since the data's start, and whether that count holds: a restart
    // marker met anywhere but after a whole interval breaks it.
    std::uint64_t mcus = 0;
    bool counted = true;
  };
  enum class Verdict { CODES, NOT_CODES, MARKER };

  // Reads the image's tables and layout from its headers, from the SOI to its scan data; false
  // when the screen does not apply to it.
  bool set_up(const unsigned char* headers, std::size_t size);
  bool usable() const { return usable_; }
  // Parses `size` bytes from `state`, which goes on to where they end: CODES when they parse as
  // the image's codes, NOT_CODES when they cannot (a marker that cannot stand in its data, a
  // restart marker where it has none, among them), MARKER at an EOI, or where the bytes end
  // before it can be told whether the last bits were padding before a marker. A restart marker
  // starts the next interval's data afresh, as in the decoder.
  // When `stopped` is given and the verdict is MARKER at an EOI, it gets the place just past it.
  Verdict parse(State& state, const unsigned char* bytes, std::size_t size,
                std::size_t* stopped = nullptr) const;
  // The MCUs of the image's one scan; 0 when the screen does not apply.
  std::uint64_t mcus() const { return mcus_; }
  // Whether `state`, where the parse stood at an EOI, is the end of the image's scan exactly:
  // its last MCU parsed whole, as counted from the data's start, and nothing left before the
  // marker but fewer than 8 bits of padding, all ones, as an encoder leaves them.
  bool ends_scan(const State& state) const;

 private:
  struct Table {
    std::array<std::int32_t, 18> maxcode{};  // the largest code of each length; -1 for none
    std::array<std::int32_t, 17> offset{};   // code - offset is the symbol's place
    std::array<unsigned char, 256> symbols{};
    unsigned count = 0;
    bool present = false;
    // For each value of the next 8 bits: the code they start with, as the search through
    // `maxcode` finds it, when it is at most 8 bits long (its length, whether it names a
    // symbol, the symbol); 0 when it is longer. Most codes are that short: one look-up instead
    // of a search.
    std::array<std::uint16_t, 256> short_codes{};
  };
  struct Block {
    unsigned dc = 0;
    unsigned ac = 0;
  };
  // Reads one byte into the state: false when the codes cannot be the image's.
  bool byte(State& state, unsigned value) const;
  bool symbol(State& state, unsigned value) const;
  Verdict parse_all(State& state, const unsigned char* bytes, std::size_t size,
                    std::size_t* stopped) const;

  bool usable_ = false;
  std::uint64_t mcus_ = 0;
  unsigned restart_interval_ = 0;
  std::array<Table, 4> dc_{};
  std::array<Table, 4> ac_{};
  std::vector<Block> blocks_;  // the blocks of an MCU, in order, with their tables
};

// The offset in the input of position `at` of the stream the runs make (past the headers).
std::uint64_t input_offset(const std::vector<ByteRun>& runs, std::uint64_t at);
