// Photos with restart markers: the markers, RST0 to RST7 and then RST0 again, end each interval
// of a fixed number of MCUs, and after each the decoder keeps nothing of what came before (its
// DC predictions are reset, the data starts on a byte). Two things follow:
//   - the data can be decoded from any restart marker on, on its own: behind the photo's
//     headers, intervals of MCUs that change nothing stand in for those before it, so that
//     libjpeg-turbo decodes it at its place in the image (decode_at_interval);
//   - a piece's place is fixed by its restart numbers: counting the markers of the pieces
//     placed before a join gives the interval it falls in, and a next piece whose first marker
//     has the number after the last one, or that holds none and ends the photo's last interval
//     at its EOI, goes on exactly where they end (place_join). The decoder then proves each
//     interval across the join holds its MCUs to the byte, and the rows are judged across the
//     join column by column, so that an edge of the picture that crosses a few columns there
//     is not taken for a wrong join (rows_continue_by_column).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "recover/state/run_state.h"

// What the headers of a photo of one sequential Huffman-coded scan with restart markers say of
// its intervals.
struct RestartLayout {
  unsigned interval = 0;          // MCUs between restart markers
  std::uint32_t mcus_across = 0;  // MCUs in a row of them
  std::uint64_t mcus = 0;         // MCUs in the image
  // For each block of an MCU in turn, the codes of a DC of no change (category 0) and of the
  // end of block in its tables: a block that changes nothing.
  struct StillBlock {
    std::uint32_t dc = 0;
    unsigned dc_bits = 0;
    std::uint32_t end = 0;
    unsigned end_bits = 0;
  };
  std::vector<StillBlock> blocks;

  std::uint64_t intervals() const { return interval == 0 ? 0 : (mcus + interval - 1) / interval; }
};

// Reads the layout from `headers`, from the SOI to the scan data; false where the image has no
// restart interval, is not of one sequential Huffman-coded scan of all its components with 8-bit
// samples, or its tables lack the codes of a block that changes nothing.
bool read_restart_layout(const std::string& headers, RestartLayout& layout);

// The entropy-coded bytes of `count` intervals of MCUs that change nothing, from interval
// `first` on, each followed by its restart marker; the image's last interval is as short as it
// is, and is followed by nothing.
std::string still_intervals(const RestartLayout& layout, std::uint64_t first, std::uint64_t count);

// The restart markers in the stream of `runs` from position `from` to `to`: how many, and the
// number of the last (-1 for none). Stops at an EOI.
struct RestartCount {
  std::uint64_t count = 0;
  int last = -1;
};
RestartCount count_restarts(platform::FileHandle fd, const std::vector<ByteRun>& runs,
                            std::uint64_t from, std::uint64_t to);

// Rows at an eighth of the size, as the decoder gave them (components as stored).
struct CapturedRows {
  std::vector<std::vector<unsigned char>> rows;
  std::vector<std::uint64_t> read;  // how far into the stream the decoder had read at each
  unsigned components = 0;
  bool whole = false;  // decoded to its EOI without a fault
};

// The photo whose headers are `headers` decoded with the data from `from` in the input, just
// past a restart marker, to `to`, placed at interval `index` of the image: `index` intervals
// that change nothing before it, and after the last restart marker before `to`, the image's
// intervals left, changing nothing, to its EOI. Decoded whole, the MCUs from
// first_mcu to end_mcu are the data's own, and decode as they do in the whole photo. Not
// decoded (nothing whole) where the data holds no restart marker, or the image is so large that
// its intervals that change nothing would take more than a few MiB.
struct PlacedRows {
  CapturedRows decoded;
  std::uint64_t first_mcu = 0;
  std::uint64_t end_mcu = 0;
  std::uint64_t bytes = 0;  // the bytes decoded, stand-ins too
};
PlacedRows decode_at_interval(platform::FileHandle fd, const std::string& headers,
                              const RestartLayout& layout, std::uint64_t from, std::uint64_t to,
                              std::uint64_t index);

// The stream of `runs` (from the SOI) decoded, every row kept.
CapturedRows decode_rows(platform::FileHandle fd, const std::vector<ByteRun>& runs);

// How the piece after a join goes on from the pieces before it, in a photo with restart markers.
enum class Placed {
  NO,             // nothing fixes its place
  BY_NUMBER,      // its first restart marker has the number after the last one before the join
  LAST_INTERVAL,  // it holds none before its EOI, and the pieces before hold all the others
};
// For the join where runs[piece] begins, in the stream of `runs` whose entropy-coded data begins
// at position `data_at`.
Placed place_join(platform::FileHandle fd, const std::vector<ByteRun>& runs, std::size_t piece,
                  std::uint64_t data_at, const RestartLayout& layout);

// Whether the rows continue across the join, whose first row is rows[at]: in each component, the
// median over the columns of how much that row, and the two after it, differ from the row above
// is no more than `unlike` times the mean of those medians over the rows before, and `floor`
// more. An edge of the picture crossing a few columns moves no median; another photo's rows, or
// rows decoded with the wrong predictions, differ in most columns.
bool rows_continue_by_column(const CapturedRows& rows, std::size_t at, double unlike, double floor);
