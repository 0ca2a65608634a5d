#include "recover/records/assemble.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <thread>

#include "recover/rebuild/chain_decode.h"
#include "recover/records/bytes.h"

namespace records {

namespace {

// The photo the record's pieces give, where they decode whole to an EOI at its size.
std::optional<PhotoRebuilt> assembled(ChainDecoder& decoder, const FileRecord& record) {
  ChainRequest request;
  request.runs = record.pieces;
  request.join = record.pieces.front().length;
  const ChainOutcome outcome = decoder.decode(request);
  if (outcome.kind != ChainOutcome::Kind::WHOLE || outcome.end != record.size) return std::nullopt;
  PhotoRebuilt photo;
  photo.photo.runs = record.pieces;
  photo.photo.width = outcome.width;
  photo.photo.height = outcome.height;
  return photo;
}

}  // namespace

std::vector<PhotoRebuilt> assemble_photos(platform::FileHandle fd, std::uint64_t size,
                                          const std::vector<FileRecord>& found,
                                          const std::set<std::uint64_t>& done,
                                          const std::function<bool()>& stop, unsigned jobs) {
  // The records to decode, grouped by where they start, in the order their first appears:
  // of one group, the first (in the records' order) that decodes whole is the photo.
  std::vector<std::vector<const FileRecord*>> groups;
  std::map<std::uint64_t, std::size_t> group_at;
  std::size_t tried = 0;
  std::vector<unsigned char> soi;
  for (const FileRecord& record : found) {
    if (tried >= MOST_ASSEMBLED || stop()) break;
    if (!record.pieces_complete || record.pieces.size() < 2 ||
        done.count(record.pieces.front().offset) != 0)
      continue;
    // A JPEG starts there, or there is nothing to decode.
    if (!read_bytes(fd, size, record.pieces.front().offset, 3, soi) || soi[0] != 0xFF ||
        soi[1] != 0xD8 || soi[2] != 0xFF)
      continue;
    ++tried;
    const auto [at, added] = group_at.emplace(record.pieces.front().offset, groups.size());
    if (added) groups.emplace_back();
    groups[at->second].push_back(&record);
  }
  // Each group decoded by one of `jobs` threads, each with a decoder of its own.
  std::vector<std::optional<PhotoRebuilt>> photos(groups.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    ChainDecoder decoder(fd);
    for (std::size_t i; (i = next.fetch_add(1)) < groups.size();) {
      for (const FileRecord* record : groups[i]) {
        if (stop()) return;
        photos[i] = assembled(decoder, *record);
        if (photos[i]) break;
      }
    }
  };
  const auto threads = static_cast<std::size_t>(
      std::clamp<std::size_t>(jobs, 1, std::max<std::size_t>(groups.size(), 1)));
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (std::thread& helper : helpers) helper.join();
  std::vector<PhotoRebuilt> kept;
  for (std::optional<PhotoRebuilt>& photo : photos)
    if (photo) kept.push_back(std::move(*photo));
  return kept;
}

std::set<std::uint64_t> overwritten_first_pieces(const std::vector<FileRecord>& found) {
  // The live files' pieces, by where they start, and where the live files start.
  std::vector<ByteRun> live;
  std::set<std::uint64_t> live_starts;
  for (const FileRecord& record : found) {
    if (record.deleted || !record.pieces_complete || record.pieces.empty()) continue;
    live_starts.insert(record.pieces.front().offset);
    live.insert(live.end(), record.pieces.begin(), record.pieces.end());
  }
  std::sort(live.begin(), live.end(),
            [](const ByteRun& a, const ByteRun& b) { return a.offset < b.offset; });
  // The longest reach of the live pieces up to each one: whether any of those before a point
  // reaches past it is one lookup.
  std::vector<std::uint64_t> reach(live.size());
  for (std::size_t i = 0; i < live.size(); ++i)
    reach[i] = std::max(i == 0 ? 0 : reach[i - 1], live[i].offset + live[i].length);
  const auto taken = [&](const ByteRun& piece) {
    const auto after =
        std::lower_bound(live.begin(), live.end(), piece.offset + piece.length,
                         [](const ByteRun& run, std::uint64_t at) { return run.offset < at; });
    if (after == live.begin()) return false;
    return reach[static_cast<std::size_t>(after - live.begin()) - 1] > piece.offset;
  };
  // Of the deleted files' records that start at one offset, every one must have lost a piece:
  // one that gives pieces no live file holds may still lead to the photo.
  std::map<std::uint64_t, bool> lost;
  for (const FileRecord& record : found) {
    if (!record.deleted || !record.pieces_complete || record.pieces.empty()) continue;
    const std::uint64_t start = record.pieces.front().offset;
    if (live_starts.count(start) != 0) continue;
    const bool gone = std::any_of(record.pieces.begin(), record.pieces.end(), taken);
    const auto [at, added] = lost.emplace(start, gone);
    if (!added) at->second = at->second && gone;
  }
  std::set<std::uint64_t> overwritten;
  for (const auto& [start, gone] : lost)
    if (gone) overwritten.insert(overwritten.end(), start);
  return overwritten;
}

}  // namespace records
