// Rebuilding photos that a file system stored in pieces. A piece starts on an allocation unit
// and all but the last end on one; on FAT and exFAT the pieces of a file follow each other in
// the order of their offsets. Decoding the first piece fails somewhat after its end, where the
// next file's bytes begin: cut points are tried on the unit boundaries before the failure, and
// for each, the next piece's start on the unit boundaries after it, each join decoded; a join is
// kept only if the joined stream then decodes without fault, to the image's EOI or, through more
// pieces found the same way, to it, and its rows and bytes bear the join out (the join order's
// rules, in rebuilder.cpp).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "recover/rebuild/chain_decode.h"
#include "recover/rebuild/restart_place.h"
#include "recover/rebuild/units.h"
#include "recover/state/run_state.h"

// Asked between joins and between photos: true when rebuilding must stop at once. Once it has
// said so, it must go on saying so.
using StopToken = std::function<bool()>;

class CandidateIndex;

struct Rebuilt {
  std::vector<ByteRun> runs;  // the pieces, in order: the rebuilt image is their bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Whether or not it is rebuilt: where its entropy-coded data begins, and where decoding its
  // first piece alone stopped. Bytes between them were read as the photo's own.
  std::uint64_t data_at = 0;
  std::uint64_t first_reach = 0;
  std::size_t grid = 0;  // rebuilt: the place among the grids of the one it was rebuilt on
};

class Rebuilder {
 public:
  // The most pieces a rebuilt photo has.
  static constexpr unsigned MOST_PIECES = 4;
  // The most joins decoded for one photo, all its pieces and all the grids that hold its start
  // together; on 4 KiB units guessed where no file system says, at most a quarter of that is
  // taken before the sectors are tried.
  static constexpr unsigned MOST_TRIALS = 2000;
  // The joins decoded for all the photos of one input together: at most one for each
  // INPUT_BYTES_PER_TRIAL bytes of it, and at least INPUT_TRIALS_FLOOR; where its first pieces
  // would take more, each photo gets an equal share, and at least LEAST_TRIALS. An input made
  // of nothing but first pieces followed by data-like bytes stays linear.
  static constexpr std::uint64_t INPUT_BYTES_PER_TRIAL = 512;
  static constexpr std::uint64_t INPUT_TRIALS_FLOOR = std::uint64_t{64} * MOST_TRIALS;
  static constexpr std::uint64_t LEAST_TRIALS = 16;
  // The most joins one photo may take when an input of `size` bytes has `photos` first pieces.
  static std::uint64_t trials_per_photo(std::uint64_t size, std::uint64_t photos);
  // The bytes decoded to rebuild one photo, every join read from its SOI counted: at most
  // MOST_DECODED. For all the photos of one input together: at most INPUT_DECODED_PER_BYTE
  // times its size, and at least INPUT_DECODED_FLOOR; where its first pieces would take more,
  // each photo gets an equal share, and at least LEAST_DECODED. A decode that would pass the
  // photo's bytes is cut short where they end, so that no input, whatever its headers claim,
  // makes rebuilding decode more than a bounded multiple of its size.
  static constexpr std::uint64_t MOST_DECODED = std::uint64_t{4} << 30;
  static constexpr std::uint64_t INPUT_DECODED_PER_BYTE = 64;
  static constexpr std::uint64_t INPUT_DECODED_FLOOR = std::uint64_t{16} << 30;
  static constexpr std::uint64_t LEAST_DECODED = std::uint64_t{16} << 10;
  // The most bytes one photo may decode when an input of `size` bytes has `photos` first
  // pieces.
  static std::uint64_t decoded_per_photo(std::uint64_t size, std::uint64_t photos);
  // The time one photo may take, and all the photos of an input together: at least
  // INPUT_SECONDS_FLOOR, and a second for each INPUT_BYTES_PER_SECOND bytes of it. Past it, the
  // photo, or every photo left, is not rebuilt: a budget of time bounds what the others, of
  // bytes and joins, leave to the speed of the machine.
  static constexpr std::chrono::seconds MOST_TIME{20};
  static constexpr std::chrono::seconds INPUT_SECONDS_FLOOR{120};
  static constexpr std::uint64_t INPUT_BYTES_PER_SECOND = std::uint64_t{4} << 20;
  static std::chrono::steady_clock::duration time_for_input(std::uint64_t size);
  // The most bytes the decoder's states saved at a chain's cut points may take: past it, the
  // joins at the other cut points are decoded from the SOI.
  static constexpr std::size_t MOST_STATE_BYTES = std::size_t{64} << 20;
  // How far back from where decoding failed cut points are tried: this much, and at least four
  // units. The decoder notices another file's bytes late (another photo's entropy-coded data
  // can decode for kilobytes), and each cut point is one more set of trials.
  static constexpr std::uint64_t CUT_REACH = 16 * 1024;
  // How far past a cut point the next piece may start.
  static constexpr std::uint64_t MOST_GAP = std::uint64_t{64} << 20;
  // A join is kept only if this much decodes past it without fault, to the EOI; one that decodes
  // this far and at least a unit before failing may be followed by another piece: the most such
  // joins followed in each round.
  static constexpr std::uint64_t GOOD_STRETCH = 4096;
  static constexpr unsigned BRANCHES = 3;
  // The search for a chain's next piece gives up once it has decoded this many joins of its own
  // and none decoded whole, whatever the joins it followed further found: a join kept to follow
  // is no evidence until a piece after it ends the photo. The first join decoded for every
  // photo rebuilt on the benchmark's cards was kept, at its right next piece; on a disk of
  // sectors, the first kept came among the first 66 joins of the search; with 8 sectors of a like
  // photo's data between a photo's two pieces, the true join comes after 161 (the cut point it
  // needs ranks far from the failure). Photos with no rest spent
  // their whole budget on joins that came to nothing. A photo with another file stored between its
  // pieces can take far more (1,868 joins for one of two photos whose pieces alternate): one whose
  // first piece ends where another's starts is searched again without giving up early
  // (rebuild_photos).
  static constexpr std::uint64_t HOPELESS_TRIES = 192;
  // On a grid of sectors that is the first to hold a photo's start, before the rounds of joins,
  // the units after each of the first ENDS_PROBED_CUTS cut points are probed for a last piece whose
  // codes end the photo's scan exactly (proven_end): at most ENDS_PROBED_REACH past the cut point,
  // and MOST_ENDS_PROBED_BYTES read and parsed for one photo. A photo in two pieces with another
  // file between them on a disk image of sectors took at most 1.3 MB of them.
  static constexpr unsigned ENDS_PROBED_CUTS = 4;
  static constexpr std::uint64_t ENDS_PROBED_REACH = std::uint64_t{1} << 20;
  static constexpr std::uint64_t MOST_ENDS_PROBED_BYTES = std::uint64_t{2} << 20;
  // Bytes at a unit's start looked at to tell whether it can hold entropy-coded data.
  static constexpr std::size_t LOOK = 4096;
  // Bytes at a next piece's start parsed as the image's codes before a join to it is decoded.
  static constexpr std::size_t SCREENED = 1024;
  static constexpr std::uint64_t SCREENS_PER_TRIAL = 8;

  // The open input `fd` of `size` bytes, its unit grids, and the spans of the images found
  // whole in it, and of the pieces of photos rebuilt already: units that hold one cannot hold a
  // piece of another photo, and a first piece ends at the latest where the first of them past
  // its headers begins.
  Rebuilder(platform::FileHandle fd, std::uint64_t size, const std::vector<UnitGrid>& grids,
            std::vector<Span> whole);

  // Where the first pieces of photos may start: FF D8 FF on a unit boundary, between `from` and
  // `to`, outside the images found whole, passing over the holes of a sparse input. Stops
  // early when `stop` (if any) says to stop, asked between blocks.
  // Safe to call from several threads at once.
  std::vector<std::uint64_t> first_pieces(std::uint64_t from, std::uint64_t to,
                                          const StopToken& stop = {}) const;
  // The same among `sois`, sorted offsets where a scan met FF D8 (any others besides): those
  // between `from` and `to` that first_pieces() would find, each read again only where it
  // stands on a unit boundary outside the images found whole. Safe to call from several threads
  // at once.
  std::vector<std::uint64_t> first_pieces_among(const std::vector<std::uint64_t>& sois,
                                                std::uint64_t from, std::uint64_t to) const;

  // Looks for the rest of the photo whose SOI is at `start`, on each grid that holds it in
  // turn, grids on the same units (the same unit, the same base modulo it) once, all within
  // the photo's one budget of joins and of bytes decoded. Returns true with the pieces when
  // the photo decodes whole from them; `trials` counts the joins decoded either way. Gives up
  // at once, false, when the stop token says to stop.
  bool rebuild(std::uint64_t start, Rebuilt& rebuilt, std::uint64_t& trials);
  // Goes on from a photo whose headers lie in two pieces: `runs`, its first piece to the cut in
  // its headers and its next piece, which holds the rest of them and the start of its data, as
  // far as the input lets it run. The in-order search looks for the pieces after, on the grid
  // at `grid`, within the photo's one budget, by the same rules as rebuild(). Returns true with
  // the pieces when the photo decodes whole from them; false when the two runs do not decode
  // into the photo's data or no rest is found. `trials` counts the joins decoded either way.
  bool extend_after_headers(const std::vector<ByteRun>& runs, std::size_t grid, Rebuilt& rebuilt,
                            std::uint64_t& trials);
  // Caps the joins each photo may take, MOST_TRIALS at first.
  void limit_trials(std::uint64_t most) { most_trials_ = most; }
  // Whether the search for a chain's next piece gives up after HOPELESS_TRIES joins that none
  // bore out (at first), or goes on within the photo's budget.
  void give_up_early(bool early) { give_up_early_ = early; }
  // Caps the bytes each photo may decode, MOST_DECODED at first.
  void limit_decoded(std::uint64_t most) { most_decoded_ = most; }
  // Asks `stop` between joins, and while a join is decoded, from now on; none is asked at first.
  void stop_when(StopToken stop) { stop_ = std::move(stop); }
  // Gives up on every photo once `deadline` has passed, the input's; none at first. Each photo
  // takes at most MOST_TIME besides.
  void limit_time(std::chrono::steady_clock::time_point deadline) { input_deadline_ = deadline; }
  // The bytes the last photo rebuilt decoded.
  std::uint64_t decoded() const { return decoded_; }

  // Rebuilding in any order (any_order.cpp), for a photo whose pieces after the first were not
  // found each after the one before: its next piece is looked for among the units of `indexes`
  // (one per grid, built once for the input), before the cut as well as after it, ranked by
  // their restart numbers and then by how near they lie, each join decoded and kept by the same
  // rules; within the photo's budgets of joins and bytes decoded, as rebuild()'s, which bound
  // the pieces found; MOST_ANY_ORDER_PIECES bounds only how deep the search goes.
  static constexpr unsigned MOST_ANY_ORDER_PIECES = 64;
  bool rebuild_any_order(std::uint64_t start, const std::vector<CandidateIndex>& indexes,
                         Rebuilt& rebuilt, std::uint64_t& trials);
  // Whether the photo whose SOI is at `start` has a cut point to search from in any order on
  // one of its grids of units of at least LEAST_ANY_ORDER_UNIT: its first piece decodes into
  // its data, and the photo is high enough for its rows to bear out a join. Without one, no
  // candidate index need be read for it.
  bool has_any_order_cut(std::uint64_t start);

  // One assignment for the whole input (any_order_assign.cpp): each photo left is opened from
  // its first piece, and grown a join at a time as the assignment accepts the join it proposes.
  struct Proposal {
    bool found = false;
    bool whole = false;  // the join decodes the photo whole: accepting it ends the photo
    // How unlike the rows across the join are, against what is usual in the photo's rows: the
    // lowest claim on a unit wins it.
    double score = 0;
    std::uint64_t claimed = 0;  // the unit the next piece starts at
    std::uint64_t cut = 0;      // where the chain's last piece ends
    std::vector<ByteRun> runs;  // the chain with the next piece
    ChainOutcome outcome;
    CodeScreen::State codes;
    std::uint64_t join = 0;
    // The bytes read to find it, the last piece's and the next piece's: a unit taken among
    // them may change it.
    std::vector<Span> touches;
  };
  // Opens the photo whose SOI is at `start` on the first grid of `index` that holds it; false
  // when its first piece does not decode into its data (nothing then to grow).
  bool open_any_order(std::uint64_t start, const CandidateIndex& index, Rebuilt& rebuilt);
  // The best next join of the open photo among the units of `index` not taken, within its
  // budgets; found false when there is none.
  Proposal propose(const CandidateIndex& index);
  // Grows the open photo by `proposal`, its own last proposal; true with the photo rebuilt when
  // the join decoded it whole.
  bool accept(const Proposal& proposal, Rebuilt& rebuilt);
  // Whether the open photo may still grow: within its pieces and budgets.
  bool can_grow() {
    return open_.valid && open_.pieces < MOST_ANY_ORDER_PIECES && !spent(most_trials_);
  }
  // The joins the open photo took so far.
  std::uint64_t trials() const { return trials_; }

  // What the bytes at a unit's start say.
  struct Look {
    bool data = false;       // they can be entropy-coded data
    int first_restart = -1;  // the number of the first restart marker among them
    // They are another file's for certain: its signature, a marker that cannot stand in
    // entropy-coded data, restart markers out of sequence, text or mostly zeros. Entropy-coded
    // data of a flat stretch of a photo can look unlike data, but is never this.
    bool foreign = false;
    // The longest run of zero bytes among them: entropy-coded data that holds every component
    // in one scan has ones in every block's codes, and holds no long run of zeros, unlike the
    // padding of a page or a record.
    std::size_t zero_run = 0;
    bool eoi = false;  // an EOI stands among them
  };

 private:
  struct Chain {
    std::vector<ByteRun> runs;  // the last one open: as long as the input lets it be
    std::string headers;        // from the SOI to the scan data, when the first run holds them
    ChainOutcome first;         // what decoding from the SOI said of the photo's first piece
    ChainOutcome last;          // and of the chain as it stands, whose failure is to be mended
    // Where the parse of the image's codes stood at `codes_at`, a position in the stream: its
    // data's start, or the start of its last piece.
    CodeScreen::State codes;
    std::uint64_t codes_at = 0;
    // The decoder's state where its last piece begins, when one was saved there: the states at
    // its cut points are saved from it rather than from the SOI.
    std::shared_ptr<const ChainState> state;
    // Where in the input the entropy-coded data begins, when the headers end in a later run
    // than the first (extend_after_headers); 0 when the first run holds them.
    std::uint64_t data_at = 0;
  };
  // A cut point of the chain's last piece, and how far its search for the next piece has gone.
  struct Cut {
    std::uint64_t at = 0;
    unsigned rank = 0;            // its place among the cut points tried, nearest the failure first
    std::vector<ByteRun> prefix;  // the chain's runs, the last one ending at the cut
    std::uint64_t join = 0;       // where the cut lies in the stream
    std::uint64_t resume_at = 0;  // after a restart marker: decoding resumes there
    unsigned last_restart = 0;
    int expected_restart = -1;  // the number the next piece's first restart marker must have
    std::uint64_t next = 0;     // the next unit to try as the next piece's start
    std::uint64_t end = 0;      // where the search for the next piece stops
    // How far the chain as it stands decoded as this photo's data, its rows going on from one
    // another: a next piece must start past it.
    std::uint64_t decoded_to = 0;
    // The decoder's state at the cut, from which each join is decoded (after a restart marker
    // too); or that decoding the chain ended before it, when no join there can hold.
    SavedAt saved;
    // Where the parse of the image's codes stands at the cut, when it can tell.
    CodeScreen::State codes;
  };
  struct Candidate {
    std::vector<ByteRun> runs;
    ChainOutcome outcome;
    std::uint64_t progress = 0;  // how far past the join decoding went
    unsigned cut_rank = 0;       // its cut point's place among those tried
    CodeScreen::State codes;     // where the parse of the codes stood at its join
    std::uint64_t join = 0;
    std::shared_ptr<const ChainState> state;  // the decoder's at its join, when saved
  };
  // The joins of one round that were kept: those decoded whole, and those to follow further.
  struct Joins {
    std::vector<Candidate> whole;
    std::vector<Candidate> partial;
  };
  // How the search for a chain's next piece stands across its rounds: the joins it decoded, and
  // whether one decoded whole.
  struct Search {
    std::uint64_t decoded = 0;
    bool whole = false;
    std::uint64_t most = HOPELESS_TRIES;
    bool hopeless() const { return !whole && decoded >= most; }
  };
  // What is done with a unit as the start of a cut's next piece (the join order's rules 1 to 4).
  enum class Screen { PAST_WHOLE, NOT_DATA, WRONG_RESTART, TRY };
  // Where cut points of the chain's last piece may lie: past `data_from`, its entropy-coded
  // data's start; from `lowest`, as far back from the failure as the search reaches, to
  // `nearest`, the last unit boundary the decoder may have stopped short of.
  struct CutRange {
    std::uint64_t data_from = 0;
    std::uint64_t lowest = 0;
    std::uint64_t nearest = 0;
  };

  // A search from a first piece begins: its counts at nought, and its time the photo's own
  // (MOST_TIME, within the input's) or, without `photo_time`, the input's alone.
  void begin_search(bool photo_time);
  // Decodes the first piece at `start` alone, as the chain's one run: false unless it holds its
  // headers, up to its scan data, and decodes into that data, as only such a photo is rebuilt.
  bool decode_first_piece(std::uint64_t start, Chain& chain);
  // Reads the first piece's headers: kept for joins decoded from a restart marker, the code
  // screen set up from its tables; `rebuilt` told where its data begins and how far its first
  // piece decoded.
  void take_headers(std::uint64_t start, Chain& chain, Rebuilt& rebuilt);
  // Looks for the next piece of the chain, whose decoding failed at `failed_at`, and on to the
  // photo's end, while fewer than `limit` joins have been decoded. `depth` counts the chain's
  // pieces.
  bool extend(const Chain& chain, const UnitGrid& grid, std::uint64_t failed_at, unsigned depth,
              std::uint64_t limit, Rebuilt& rebuilt);
  // The chain's cut points, in the order tried, each with its state.
  std::vector<Cut> make_cuts(const Chain& chain, const UnitGrid& grid, std::uint64_t failed_at);
  // In an image with restart markers, finds the last one in the cut's piece before the cut.
  void find_restart_before(const Chain& chain, Cut& cut);
  // Where the chain's last piece may end, on `grid`, when decoding it failed at `failed_at`.
  std::vector<std::uint64_t> cut_points(const Chain& chain, const UnitGrid& grid,
                                        std::uint64_t failed_at);
  // The boundaries in `range` where the bytes stop looking like entropy-coded data go to
  // `stops`, nearest the failure first; the others to `others`, in the same order.
  void data_stops(const UnitGrid& grid, const CutRange& range, std::vector<std::uint64_t>& stops,
                  std::vector<std::uint64_t>& others);
  // Adds to `cuts` the boundaries in the row of MCUs where the chain's decoded rows turn to
  // noise, or in the one before it, that it does not hold already.
  static void noise_row_cuts(const Chain& chain, const UnitGrid& grid, const CutRange& range,
                             std::vector<std::uint64_t>& cuts);
  // The first unit past the data's start and before the range that cannot be entropy-coded
  // data; NO_CUT when none.
  std::uint64_t first_unlike_unit(const UnitGrid& grid, const CutRange& range);
  // Whether the bytes at the unit at `at` can be entropy-coded data.
  bool is_data_unit(const UnitGrid& grid, std::uint64_t at);
  // Where the chain's last piece's entropy-coded data begins: past the headers in a first piece.
  static std::uint64_t data_from(const Chain& chain);

  // Tries up to `share` next pieces after `cut`, from where its search stands, while fewer than
  // `limit` joins have been decoded and `search` is not hopeless; the joins kept go to `joins`.
  void try_next_pieces(const Chain& chain, const UnitGrid& grid, Cut& cut, unsigned share,
                       std::uint64_t limit, Search& search, Joins& joins);
  // Whether the unit at `here` is to be tried as the start of `cut`'s next piece.
  Screen screen(const Cut& cut, const UnitGrid& grid, std::uint64_t here);
  // The cut's prefix joined to a next piece of `length` bytes at `here`.
  Candidate join_at(const Cut& cut, std::uint64_t here, std::uint64_t length) const;
  // How far a next piece at `here`, before or after the cut, may run: to where the next of the
  // chain's pieces, an image found whole or a piece held begins.
  std::uint64_t piece_end(const Cut& cut, std::uint64_t here) const;
  // Decodes the chain with `candidate`'s runs, its last piece joined at the cut, resumed after
  // the cut's restart marker where it has one. Returns true when it decoded whole, or failed
  // past the join (`progress` says how far), and the join passed the rules it must.
  bool try_join(const Chain& chain, const UnitGrid& grid, const Cut& cut, Candidate& candidate);
  // How far the chain's last decoding read the photo's data with its rows going on from one
  // another: to the row of MCUs before the first row of noise, or before the last row.
  static std::uint64_t continued_to(const Chain& chain);
  // Whether no unit of `runs`, the pieces of a photo decoded whole, past its headers, is another
  // file's (Look::foreign), holds padding (in a photo of one scan, Look::zero_run) or holds an
  // image found whole.
  bool pieces_are_data(const UnitGrid& grid, const Chain& chain, const std::vector<ByteRun>& runs);
  // Decodes `candidate`'s runs joined at the cut; `tried` gets the runs the outcome's offsets
  // are in.
  ChainOutcome decode_join(const Chain& chain, const Cut& cut, const Candidate& candidate,
                           std::vector<ByteRun>& tried);
  // Follows the best of the round's partial joins, in the join order, each to a further piece;
  // true with the photo rebuilt.
  bool follow(const Chain& chain, const UnitGrid& grid, std::vector<Candidate>& partial,
              unsigned depth, std::uint64_t limit, bool last_round, Rebuilt& rebuilt);
  // Whether `a` comes before `b` in the join order (rules 10 to 13).
  static bool ranks_before(const UnitGrid& grid, const Candidate& a, const Candidate& b);
  // The join decoded whole that wins among `whole` (rule 14).
  static const Candidate& best_whole(const UnitGrid& grid, std::vector<Candidate>& whole);
  // The photo rebuilt from the best of the joins decoded whole, `whole` (not empty).
  static void take_best_whole(const UnitGrid& grid, std::vector<Candidate>& whole,
                              Rebuilt& rebuilt);

  // Looks for the chain's next piece among the units of `index`, in any order (any_order.cpp).
  bool extend_any_order(const Chain& chain, const CandidateIndex& index, std::uint64_t failed_at,
                        unsigned depth, std::uint64_t limit, Rebuilt& rebuilt);
  // Orders `order`, the next pieces to try after `cut` in the order of their distance, by how
  // well the rows continue across each join, from a short decoding of its first rows from the
  // cut's state (any_order.cpp). `probed`, when given, keeps what each probe found, and
  // `probe_until` how far the photo's bytes decoded may go in each cut point's probes, set at
  // its first: ranked again, a cut probes only those not probed yet, within the same budget.
  void rank_by_rows(const Chain& chain, const CandidateIndex& index, const Cut& cut,
                    std::vector<std::uint64_t>& order,
                    std::map<std::array<std::uint64_t, 2>, double>* probed,
                    std::map<std::uint64_t, std::uint64_t>* probe_until = nullptr);

  // Where the photo's rest would end were the piece after `cut` its last: the bytes its rows
  // left to decode would take at the rate of those before the cut, within a spread, as `least`
  // and `most`. False where the rows before the cut do not say.
  bool last_piece_bytes(const Chain& chain, const Cut& cut, std::uint64_t unit,
                        std::uint64_t& least, std::uint64_t& most) const;
  // Moves forward in `order`, in turn with the others, the units after `cut` whose run of data
  // ends in an EOI about where the photo's rest would (last_piece_bytes), nearest first: a last
  // piece anywhere is tried among the first. With `add`, such units not in `order` are added,
  // those that head a run of data units (A5) and lie outside the chain (A4).
  void last_pieces_first(const Chain& chain, const CandidateIndex& index, const Cut& cut,
                         std::vector<std::uint64_t>& order, bool add) const;

  // The photo the assignment grows, and the cut points of its last piece once made.
  struct Open {
    bool valid = false;
    Chain chain;
    std::uint64_t failed_at = 0;
    unsigned pieces = 1;
    bool have_cuts = false;
    std::uint64_t cuts_for = 0;  // the failure the cut points were made for
    std::vector<Cut> cuts;
    std::unordered_map<std::uint64_t, bool> parses;  // units screened under its codes
    // The joins decoded from the chain as it stands, by cut point, next piece and its end:
    // proposed again, a photo decodes none twice.
    std::map<std::array<std::uint64_t, 3>, std::pair<bool, Candidate>> joins;
    // How well the rows continue across each join probed, by cut point and next piece
    // (rank_by_rows): probed once while the chain stands.
    std::map<std::array<std::uint64_t, 2>, double> probed;
    std::map<std::uint64_t, std::uint64_t> probe_until;  // by cut point
  };
  Open open_;
  // Restart markers placing pieces (restart_join.cpp): the photo's intervals, from its headers
  // (none without restart markers).
  RestartLayout restart_;
  // Whether the next piece at `here` may be placed by its restart numbers after `cut`: its first
  // restart marker has the number the cut expects, or it holds none and an EOI.
  bool may_be_placed(const Cut& cut, std::uint64_t here);
  // Whether the join where runs[piece] begins, in a stream decoded whole whose entropy-coded data
  // begins at `data_at`, is placed by restart numbers (place_join) and its rows continue column
  // by column (rows_continue_by_column): the stream is decoded once more, its rows kept.
  bool placed_join_holds(const std::vector<ByteRun>& runs, std::size_t piece,
                         std::uint64_t data_at);
  // Whether `runs`, decoded whole, decode whole from the SOI with the rows on either side of
  // every join, not just the last, continuing (each decoded once more).
  bool every_join_holds(const std::vector<ByteRun>& runs);
  // Where the bytes from `from` (at most to `to`) stop parsing as the photo's codes, from
  // `state`, to within a block of CODES_BLOCK bytes: the end of that block; `to` when they do not.
  static constexpr std::size_t CODES_BLOCK = 512;
  std::uint64_t codes_end(CodeScreen::State state, std::uint64_t from, std::uint64_t to);

  // Whether the photo's budget is spent, joins past `limit`, bytes past its most or time past
  // its deadline, or the stop token said to stop.
  bool spent(std::uint64_t limit);
  // Whether the stop token said to stop, or the photo's time is up.
  bool must_stop();
  // Parses the chain's codes to each of `cuts`, for the code screen.
  void parse_codes(const Chain& chain, std::vector<Cut>& cuts);
  // Whether the bytes at `here` go on as the image's codes from where they stand at `cut`.
  bool continues_codes(const Cut& cut, std::uint64_t here);
  // Where the bytes from `here` (at most to `to`), parsed as the image's codes from where they
  // stand at `cut`, end the photo's scan exactly at an EOI (CodeScreen::ends_scan): just past
  // the EOI; 0 when they do not, or nothing can be told. Parsing stops once the bytes hold more
  // MCUs than the photo has left, or a few times the bytes its MCUs took before the cut.
  std::uint64_t proven_end(const Cut& cut, std::uint64_t here, std::uint64_t to);
  // Tries first the next pieces that proven_end finds after each of `cuts`, on a grid of sectors
  // (whose units are too many for the rounds to reach a piece far off); the joins kept, decoded
  // whole, go to `joins`.
  void try_proven_ends(const Chain& chain, const UnitGrid& grid, std::vector<Cut>& cuts,
                       std::uint64_t limit, Search& search, Joins& joins);
  // Saves the decoder's state at each of `cuts`, decoding the chain from its state where it has
  // one, else from the SOI.
  void save_states(const Chain& chain, std::vector<Cut>& cuts);
  // Decodes the stream `request` names, cut short where the photo's bytes to decode end, and
  // counts the bytes decoded.
  ChainOutcome decode(ChainRequest request);
  // Decodes the stream `request` names from `state`, the decoder's at the cut, counting only the
  // bytes past it.
  ChainOutcome decode_from(const ChainState& state, ChainRequest request);
  // Where data resumes at or after `at`: `at` itself, or the end of the hole it stands in.
  // When it is `at`, data_ holds it, and ends where the next hole begins.
  std::uint64_t past_hole(std::uint64_t at);

  // What the `size` bytes at the unit at `at` say, judged once per grid.
  const Look& look_at(std::uint64_t at, std::size_t size);
  // The end of the first image found whole that overlaps the bytes from `from` to `to`; 0 when
  // none does.
  std::uint64_t whole_over(std::uint64_t from, std::uint64_t to) const;
  // The start of the first span held that starts at or after `at`; the input's size if none.
  std::uint64_t held_from(std::uint64_t at) const;
  // Reads `size` bytes at `at` into `bytes`; false when fewer could be read (`bytes` holds
  // those).
  bool read(std::uint64_t at, std::size_t size, std::vector<unsigned char>& bytes) const;
  // The `size` bytes at `at`, or those read() reads there: the units a search looks at and
  // screens lie mostly one after another, and are read WINDOW bytes at a time into one of a few
  // windows. Good until the next call.
  static constexpr std::size_t WINDOW = 64 * 1024;
  static constexpr std::size_t WINDOWS = 4;
  std::span<const unsigned char> unit_bytes(std::uint64_t at, std::size_t size);

  platform::FileHandle fd_;
  std::uint64_t size_;
  std::vector<UnitGrid> grids_;
  std::vector<Span> whole_;  // merged and in order
  ChainDecoder decoder_;
  std::unordered_map<std::uint64_t, Look> looks_;
  CodeScreen codes_;  // the photo's
  std::uint64_t trials_ = 0;
  std::uint64_t screened_ = 0;  // next pieces the code screen passed over
  std::uint64_t probed_ = 0;    // bytes proven_end parsed for the photo
  bool probe_ends_ = false;     // whether try_proven_ends probes on the grid searched
  std::uint64_t most_trials_ = MOST_TRIALS;
  bool give_up_early_ = true;
  std::uint64_t decoded_ = 0;
  std::uint64_t most_decoded_ = MOST_DECODED;
  StopToken stop_;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point input_deadline_ =
      std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool holes_ = false;  // the input may have holes
  Span data_{0, 0};     // bytes known to hold data
  Span hole_{0, 0};     // bytes known to be a hole
  struct Window {
    std::uint64_t at = 0;
    std::vector<unsigned char> bytes;  // the bytes read from `at`
  };
  std::array<Window, WINDOWS> windows_;
  std::size_t next_window_ = 0;  // the one to read into next
};

// What the bytes at a unit's start say: whether they can be entropy-coded data, or are another
// file's for certain (Rebuilder::Look).
Rebuilder::Look judge(const unsigned char* bytes, std::size_t size);
