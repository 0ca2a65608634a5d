// The join order's rules where restart markers place a photo's next piece (restart_place.h): a
// join decoded whole whose next piece goes on from the restart numbers of the pieces before it,
// exactly, has its rows across the join judged column by column rather than as whole rows.
#include <algorithm>

#include "recover/rebuild/rebuilder.h"

namespace {

// As the rows across any join (rule 6): no more than UNLIKE times what is usual, and
// UNLIKE_FLOOR more; here of the medians over the columns.
constexpr double PLACED_UNLIKE = 3;
constexpr double PLACED_FLOOR = 8;

}  // namespace

bool Rebuilder::may_be_placed(const Cut& cut, std::uint64_t here) {
  if (restart_.interval == 0 || cut.expected_restart < 0 || here >= size_) return false;
  const Look& look =
      look_at(here, static_cast<std::size_t>(std::min<std::uint64_t>(LOOK, size_ - here)));
  return look.first_restart == cut.expected_restart || (look.first_restart < 0 && look.eoi);
}

bool Rebuilder::placed_join_holds(const std::vector<ByteRun>& runs, std::size_t piece,
                                  std::uint64_t data_at) {
  if (restart_.interval == 0 || must_stop()) return false;
  if (place_join(fd_, runs, piece, data_at, restart_) == Placed::NO) return false;
  std::uint64_t join = 0;
  for (std::size_t i = 0; i < piece; ++i) join += runs[i].length;
  const CapturedRows rows = decode_rows(fd_, runs);
  ++trials_;
  decoded_ += rows.read.empty() ? 0 : rows.read.back();
  if (!rows.whole) return false;
  std::size_t at = 0;  // the join's row
  while (at < rows.read.size() && rows.read[at] <= join) ++at;
  return rows_continue_by_column(rows, at, PLACED_UNLIKE, PLACED_FLOOR);
}
