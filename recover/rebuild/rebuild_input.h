// Rebuilding the photos of one input that a file system stored in pieces, once its scan is
// done: their first pieces are looked for in stretches of the input, each in a thread of its
// own, then each photo is rebuilt from its first piece, several at a time, within a budget of
// joins and of bytes decoded for the whole input. Nothing is written here: the caller keeps
// what was rebuilt.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "recover/rebuild/rebuilder.h"

// The search from one first piece, ended: rebuilt or given up, in the first pass (each photo
// alone, pass 1), the second (again without giving up early, for a first piece that ends at
// another's start, pass 2) or the third (again, with the other photos' pieces held, pass 3). A run
// journals it, so that a run resumed takes it as it is instead of searching again.
struct FirstPieceDone {
  unsigned pass = 1;
  std::uint64_t start = 0;
  bool rebuilt = false;
  // Rebuilt: its pieces, dimensions and grid; either way, where its data begins and where its
  // first piece alone decoded to.
  Rebuilt photo;
  std::uint64_t trials = 0;  // the joins decoded for it in that pass
};

// An input as rebuilding reads it.
struct InputToRebuild {
  platform::FileHandle fd = platform::NO_FILE;  // open, read by offsets from any thread
  std::uint64_t size = 0;
  std::vector<UnitGrid> grids;  // find_unit_grids()'s
  std::vector<Span> whole;      // the images found whole in it
  unsigned threads = 1;         // the most threads to read and decode in
  // Told, from any of the threads, how many of the first pieces have been rebuilt or given up
  // on in the first pass; none when empty.
  std::function<void(std::uint64_t)> done;
  // Photos whose pieces were not found each after the one before are looked for in any order
  // too, among the units no image holds.
  bool any_order = false;
  // Told, from any of the threads, of each search from a first piece that ended in the first two
  // passes; never of one the stop token cut short. None when empty.
  std::function<void(const FirstPieceDone&)> finished = {};
  // Searches an earlier run ended, taken in place of searching again where they are of a first
  // piece found now and could have been made on this input (usable()).
  std::vector<FirstPieceDone> known = {};
};

// Whether `done` could be the outcome of a search from its first piece in `input`: a pass of
// the two, its pieces (rebuilt) on the input's bytes from its first piece on, at most
// Rebuilder::MOST_PIECES, its grid one of the input's. A journal is hostile input.
bool usable(const InputToRebuild& input, const FirstPieceDone& done);

// Where the first pieces of photos may start within `span` of the input, in order: the span
// is cut in as many stretches as threads, each searched by its own, reading the input once
// more outside the images found whole and the holes of a sparse input. Once `stop` says to
// stop, the search ends at once and what it returns is not to be used.
std::vector<std::uint64_t> find_first_pieces(const InputToRebuild& input, Span span,
                                             const StopToken& stop);

// The same, where a scan of the input has told `sois`, in order, the sector-aligned offsets
// where it met FF D8, and `unsearched`, the stretches where it may not have: those are read
// again in threads as above, and of the others only the first three bytes of each pair on a
// unit boundary outside the images found whole.
std::vector<std::uint64_t> find_first_pieces(const InputToRebuild& input, Span span,
                                             const std::vector<std::uint64_t>& sois,
                                             std::vector<Span> unsearched, const StopToken& stop);

// A photo rebuilt, and the joins decoded to find its pieces.
struct PhotoRebuilt {
  Rebuilt photo;
  std::uint64_t joins_tried = 0;
};

// What rebuilding the photos of an input gave.
struct InputRebuilt {
  bool stopped = false;              // the stop token said to stop: nothing else here is to be used
  std::uint64_t joins_tried = 0;     // for all the first pieces, rebuilt or not
  std::vector<PhotoRebuilt> photos;  // in the order of their first pieces
};

// Rebuilds the photos whose first pieces start at `starts`, at most
// Rebuilder::trials_per_photo() joins and Rebuilder::decoded_per_photo() bytes decoded each.
// Each is first rebuilt without knowing the others' pieces, its search given up early where
// no join bears it out; those whose first piece ends where the next first piece starts are then
// searched again within their whole budget; those whose first piece was decoded
// through where another's later piece starts are rebuilt again, with the pieces of the others
// held. `stop` is asked between joins: once it says to stop, rebuilding ends within a join.
InputRebuilt rebuild_photos(const InputToRebuild& input, const std::vector<std::uint64_t>& starts,
                            const StopToken& stop);
