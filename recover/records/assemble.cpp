#include "recover/records/assemble.h"

#include "recover/rebuild/chain_decode.h"
#include "recover/records/bytes.h"

namespace records {

std::vector<PhotoRebuilt> assemble_photos(platform::FileHandle fd, std::uint64_t size,
                                          const std::vector<FileRecord>& found,
                                          const std::set<std::uint64_t>& done,
                                          const std::function<bool()>& stop) {
  std::vector<PhotoRebuilt> photos;
  std::set<std::uint64_t> starts = done;
  ChainDecoder decoder(fd);
  std::size_t tried = 0;
  std::vector<unsigned char> soi;
  for (const FileRecord& record : found) {
    if (tried >= MOST_ASSEMBLED || stop()) break;
    if (!record.pieces_complete || record.pieces.size() < 2 ||
        starts.count(record.pieces.front().offset) != 0)
      continue;
    // A JPEG starts there, or there is nothing to decode.
    if (!read_bytes(fd, size, record.pieces.front().offset, 3, soi) || soi[0] != 0xFF ||
        soi[1] != 0xD8 || soi[2] != 0xFF)
      continue;
    ++tried;
    ChainRequest request;
    request.runs = record.pieces;
    request.join = record.pieces.front().length;
    const ChainOutcome outcome = decoder.decode(request);
    if (outcome.kind != ChainOutcome::Kind::WHOLE || outcome.end != record.size) continue;
    PhotoRebuilt photo;
    photo.photo.runs = record.pieces;
    photo.photo.width = outcome.width;
    photo.photo.height = outcome.height;
    starts.insert(record.pieces.front().offset);
    photos.push_back(std::move(photo));
  }
  return photos;
}

}  // namespace records
