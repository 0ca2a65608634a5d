// Remembered walks. A candidate's walk from a segment boundary always ends the same way: it
// depends on the bytes from there on and on nothing before. So once a walk has ended, each
// boundary it passed is remembered with where it led (the end of a complete image, or no
// image) and the last frame header it met from there; a later walk that lands on one of them
// takes that ending at once. Runs are remembered too, bytes a walk passes over looking for
// something: entropy-coded data up to the marker that ends it, and fill bytes up to the marker
// code after them. Where a run leads does not depend on where it was entered, so points on it
// every CHECKPOINT_SPACING bytes are remembered with where it ends.
//
// Every walk then reads each boundary and each run once: the scan stays linear however many
// candidates lead into the same bytes. The tables are fixed in size. Where two entries compete
// for a place, the one nearer the search is kept, as later walks start there; entries behind
// the search are of no more use. A forgotten walk is walked again, which costs time, never a
// different result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "carving/file_scan.h"

class WalkMemo {
 public:
  // Where a walk led when it completed no image.
  static constexpr std::uint64_t NO_IMAGE = 0;
  // Where a run leads when the input ends inside it.
  static constexpr std::uint64_t END_OF_INPUT = UINT64_MAX;
  static constexpr std::uint64_t CHECKPOINT_SPACING = 64;

  enum class Run { SCAN_DATA = 0, FILL_BYTES = 1 };

  // The tables, in memory given by the caller. Each count is a power of two.
  struct Tables {
    struct Boundary;
    struct Walk;
    struct RunPoint;
    Boundary* boundaries;
    std::size_t boundary_count;
    Walk* walks;
    std::size_t walk_count;
    RunPoint* runs;
    std::size_t run_count;
  };
  // Bytes of one entry of each table.
  static constexpr std::size_t BOUNDARY_BYTES = 8;
  static constexpr std::size_t WALK_BYTES = 40;
  static constexpr std::size_t RUN_POINT_BYTES = 16;
  // Bytes of memory for tables of these sizes.
  static constexpr std::size_t bytes_for(std::size_t boundary_count, std::size_t walk_count,
                                         std::size_t run_count) {
    return boundary_count * BOUNDARY_BYTES + walk_count * WALK_BYTES + run_count * RUN_POINT_BYTES;
  }
  // Lays the tables out in `memory`, of bytes_for() bytes, aligned for 8-byte values.
  static Tables lay_out(void* memory, std::size_t boundary_count, std::size_t walk_count,
                        std::size_t run_count);

  explicit WalkMemo(const Tables& tables) : tables_(tables) {}

  // Forgets everything: a new input.
  void start_input();
  // A candidate opens at `soi`: the walk from there starts. The search goes on from two bytes
  // past it, so nothing before that is needed any more.
  void start_walk(std::uint64_t soi);

  // At the segment boundary `offset`: when a remembered walk passed it, ends the current walk as
  // that one ended and returns true, with `image_end` where it led (NO_IMAGE for none) and
  // `dims_text` the text of the last frame header it met from there on, or nullptr for none.
  bool recall_boundary(std::uint64_t offset, std::uint64_t& image_end, const char*& dims_text);
  // The current walk stands at the segment boundary `offset`.
  void note_boundary(std::uint64_t offset);
  // The current walk read a frame header, in the segment at the boundary `offset`.
  void note_frame_header(std::uint64_t offset, const char* dims_text);
  // The current walk ended by itself: at `image_end`, just past an image's FF D9, or NO_IMAGE.
  void finish_walk(std::uint64_t image_end);

  // Where a run ends: entropy-coded data at the FF of the marker that ends it, fill bytes at the
  // marker code after them; END_OF_INPUT when the input ends first.
  //
  // At `checkpoint`, a multiple of CHECKPOINT_SPACING inside a run of kind `run`: when a
  // remembered run passed it, returns true with where that run ended.
  bool recall_run(Run run, std::uint64_t checkpoint, std::uint64_t& end) const;
  // The run of kind `run` entered at `from` passed every byte up to `to` and ended at `end`.
  void note_run(Run run, std::uint64_t from, std::uint64_t to, std::uint64_t end);

 private:
  // Boundaries a walk keeps to itself until it ends: a short walk that lands where another
  // passed, having read no frame header, ends as that one did in every respect, and its
  // boundaries are noted as that walk's own, so that no new entry is needed in the table of
  // walks. A chain of nested images, each walk ending on the next boundary of the first, then
  // takes one entry there however long it is.
  static constexpr std::size_t PENDING = 64;

  bool fits(std::uint64_t offset) const;
  std::uint32_t tag(std::uint64_t offset) const;
  std::size_t boundary_place(std::uint64_t offset) const;
  bool walk_known(std::uint32_t walk) const;
  // Notes `offset` as a boundary of `walk`, unless its place holds a boundary still ahead of the
  // search and nearer it.
  void store_boundary(std::uint64_t offset, std::uint32_t walk);
  // Records how the current walk ended, and notes its pending boundaries as its own.
  void record_current(std::uint64_t image_end, std::uint64_t last_frame, const char* dims_text);
  void note_pending(std::uint32_t walk);

  Tables tables_;
  unsigned boundary_bits_ = 0;      // log2 of the boundary table's size
  std::uint32_t first_walk_ = 1;    // the first walk of this input
  std::uint32_t next_walk_ = 1;     // the number the next walk gets
  std::uint32_t current_walk_ = 0;  // the walk under way, or 0
  std::uint64_t search_from_ = 0;   // where the search goes on after the current walk
  std::uint64_t last_frame_ = 0;    // boundary of its last frame header, or 0
  char dims_text_[DIMS_TEXT_SIZE] = {};
  std::uint64_t pending_[PENDING] = {};
  std::size_t pending_count_ = 0;
  bool pending_full_ = false;  // more boundaries came: some are noted as the walk's own already
};
