/*
 * Gives recovered images a name, an original path and times, taken from the file records of their
 * input or else from their Exif block. begin_input() loads an input's records and must run before
 * that input's rows are named. name() then looks for a record that describes the row's bytes and
 * turns to Exif for what is still lacking. taken() has to be told of the names in use, because
 * later calls of name() add the offset to a name found there. Names are compared in lower case
 * throughout, and the taken ones are kept from one input to the next.
 */
#include "recover/output/names.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "recover/output/layout.h"
#include "recover/output/text.h"
#include "recover/records/bytes.h"

namespace names {

namespace {

// Limits on names that come from the media: folder levels kept, bytes of a component after
// escaping, and length of the camera's part.
constexpr std::size_t MOST_COMPONENTS = 16;
constexpr std::size_t MOST_COMPONENT_BYTES = 200;
constexpr std::size_t MOST_CAMERA_BYTES = 48;
constexpr std::size_t HEAD_BYTES = 4096;
// An APP1 segment is at most 64 KiB, after the SOI and maybe an APP0.
constexpr std::size_t EXIF_BYTES = 80 * 1024;

// Changes ASCII letters only, whatever the locale, so the bytes of longer UTF-8 characters pass
// unharmed; "É" and "é" therefore stay different.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string escaped_byte(unsigned char byte) {
  char code[4];
  std::snprintf(code, sizeof code, "%%%02X", byte);
  return code;
}

// Makes one path component fit for a file name; the caller has already split at "/". "a\b" becomes
// "a%5Cb", since a backslash separates folders on Windows.
std::string safe_component(const std::string& name) {
  // These two would mean the folder itself or the one above it, and lead out of the output's class
  // folder.
  if (name == ".") return "%2E";
  if (name == "..") return "%2E%2E";
  std::string safe;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t length = text_character(name, i);
    const auto byte = static_cast<unsigned char>(name[i]);
    std::string piece;
    if (length == 0 || byte < 0x20 || byte == 0x7F || byte == '\\') {
      piece = escaped_byte(byte);
      i += 1;
    } else {
      piece = name.substr(i, length);
      i += length;
    }
    // Checked before a whole piece is added, so the limit cuts neither a UTF-8 character nor a
    // "%XX" in two.
    if (safe.size() + piece.size() > MOST_COMPONENT_BYTES) break;
    safe += piece;
  }
  return safe;
}

// The camera as a name's words: letters and digits kept, runs of anything else one "_"; the
// model alone when it starts with the make ("Canon" "Canon EOS 80D").
std::string camera_words(const std::string& make, const std::string& model) {
  std::string text = model;
  // An empty make is the start of any model, so the model then stands alone. Make "Acme" with
  // model "X-1 (b)" gives "Acme X-1 (b)", and from that "Acme_X-1_b": the space and bracket share
  // one "_", and the last one is removed.
  if (lower(model).rfind(lower(make), 0) != 0) text = make + " " + model;
  std::string words;
  for (const char c : text) {
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (keep) {
      words += c;
    } else if (!words.empty() && words.back() != '_') {
      words += '_';
    }
    if (words.size() >= MOST_CAMERA_BYTES) break;
  }
  while (!words.empty() && words.back() == '_') words.pop_back();
  return words;
}

bool same_runs(const std::vector<ByteRun>& a, const std::vector<ByteRun>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].offset != b[i].offset || a[i].length != b[i].length) return false;
  }
  return true;
}

FileTime time_of(const records::Timestamp& stamp, TimeOrigin origin) {
  return FileTime{origin, stamp.seconds, stamp.nanoseconds, stamp.local};
}

}  // namespace

// Empty components vanish, so "/DCIM//a.jpg" becomes the relative "DCIM/a.jpg". A path with
// nothing usable gives "", which record_of refuses.
std::string safe_path(const std::string& path) {
  std::vector<std::string> components;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string component = safe_component(path.substr(at, slash - at));
    if (!component.empty()) components.push_back(component);
    at = slash + 1;
  }
  // Drops folders from the front, so the file name and those nearest to it survive.
  if (components.size() > MOST_COMPONENTS)
    components.erase(components.begin(), components.end() - MOST_COMPONENTS);
  std::string safe;
  for (const std::string& component : components) safe += (safe.empty() ? "" : "/") + component;
  return safe;
}

// Gives names such as "2024-06-11_14-03-22_Acme_X-1.jpg", with "-" in the time because Windows
// allows no ":" in file names. Returns "" without a date, so callers check facts.taken first.
std::string exif_name(const records::ExifFacts& facts) {
  if (!facts.taken) return "";
  // The camera's wall clock, as the photo gave it.
  const records::CivilTime civil = records::civil_time(facts.wall_seconds);
  char stamp[160];
  std::snprintf(stamp, sizeof stamp, "%04lld-%02d-%02d_%02d-%02d-%02d",
                static_cast<long long>(civil.year), civil.month, civil.day, civil.hour,
                civil.minute, civil.second);
  std::string name = stamp;
  const std::string camera = camera_words(facts.make, facts.model);
  if (!camera.empty()) name += "_" + camera;
  return name + ".jpg";
}

// Puts the offset before the extension: "DCIM/a.jpg" at 6699 becomes
// "DCIM/a_0000000000001A2B.jpg".
std::string with_offset(const std::string& name, std::uint64_t offset) {
  char hex[24];
  std::snprintf(hex, sizeof hex, "_%016" PRIX64, offset);
  const std::size_t slash = name.find_last_of('/');
  const std::size_t dot = name.find_last_of('.');
  // A dot in a folder's name, or one that begins the file's name, starts no extension: "a.b/c" and
  // ".hidden" get the offset at their end.
  const bool has_extension =
      dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
  if (!has_extension) return name + hex;
  return name.substr(0, dot) + hex + name.substr(dot);
}

// A local time holds the wall clock counted as if it were UTC. gmtime splits it back into its
// fields and mktime reads those in this machine's zone, so at two hours ahead of UTC the result is
// 7200 less. When either step fails, the seconds are returned as they are.
std::int64_t file_seconds(const FileTime& time) {
  if (!time.local) return time.seconds;
  const auto seconds = static_cast<std::time_t>(time.seconds);
  std::tm fields{};
#ifdef _WIN32
  if (gmtime_s(&fields, &seconds) != 0) return time.seconds;
#else
  if (gmtime_r(&seconds, &fields) == nullptr) return time.seconds;
#endif
  // Lets mktime work out whether summer time applied on that date.
  fields.tm_isdst = -1;
  const std::time_t local = std::mktime(&fields);
  return local == static_cast<std::time_t>(-1) ? time.seconds : local;
}

// Replaces the records of the input before. safe_ and shared_ run parallel to records_, and
// by_start_ leads from the offset of a record's first piece to its index; a record without pieces
// is not in it and so is never matched.
void Namer::begin_input(std::vector<records::FileRecord> found) {
  records_ = std::move(found);
  safe_.clear();
  shared_.clear();
  by_start_.clear();
  std::unordered_map<std::string, std::size_t> uses;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    safe_.push_back(safe_path(records_[i].path));
    ++uses[lower(safe_.back())];
    if (!records_[i].pieces.empty()) by_start_.emplace(records_[i].pieces.front().offset, i);
  }
  // Needs a loop of its own, since the uses of a name are known only once all records are counted.
  for (const std::string& safe : safe_) shared_.push_back(uses[lower(safe)] > 1);
}

// The result points into records_, so it holds only until the next begin_input(). Nested and
// damaged images get no record.
const records::FileRecord* Namer::record_of(const Row& row) const {
  if (row.nested || (row.state != ImageState::WHOLE && row.state != ImageState::UNCHECKED))
    return nullptr;
  const std::vector<ByteRun> runs =
      row.pieces.empty() ? std::vector<ByteRun>{ByteRun{row.offset, row.length}} : row.pieces;
  // Of the records that give exactly these bytes, a live one before a deleted one, one whose
  // folders are known before one in a lost folder; two such records that disagree name it not.
  const records::FileRecord* best = nullptr;
  std::size_t best_index = 0;
  int best_score = -1;
  bool tie = false;
  const auto [first, last] = by_start_.equal_range(runs.front().offset);
  for (auto it = first; it != last; ++it) {
    const records::FileRecord& record = records_[it->second];
    // A record whose chain is gone gives one run from its first cluster: a photo rebuilt from
    // pieces that starts there and is as long is the file it records.
    const bool fits =
        same_runs(record.pieces, runs) || (!record.pieces_complete && runs.size() > 1);
    if (record.size != row.length || !fits || safe_[it->second].empty()) continue;
    // Live counts 2 and a known folder 1, so a live file in a lost folder, with 2, beats a deleted
    // one in a known folder, with 1.
    const int score =
        (record.deleted ? 0 : 2) + (record.path.find("lost-folder-") == std::string::npos ? 1 : 0);
    if (score > best_score) {
      // A better score also clears a tie among lesser records. On an equal score the first record
      // is kept, and only a different name makes a tie.
      best = &record, best_index = it->second, best_score = score, tie = false;
    } else if (score == best_score && lower(safe_[it->second]) != lower(safe_[best_index])) {
      tie = true;
    }
  }
  return tie ? nullptr : best;
}

// A name that several records share gets the offset at its first use too, so what an image is
// called does not depend on which was named first. The folder is part of the key, so whole/ and
// damaged/ may each hold the same name.
std::string Namer::unique(const std::string& folder, const std::string& name, std::uint64_t offset,
                          bool shared) const {
  if (!shared && taken_.count(lower(folder + "/" + name)) == 0) return name;
  return with_offset(name, offset);
}

void Namer::name(Row& row, const std::string& input_folder, platform::FileHandle fd,
                 std::uint64_t size) {
  name(row, input_folder, fd, size, nullptr);
}

// Tells a caller that has the first bytes at hand how many are needed, by the same steps as
// name(). A result above got means to fetch that many and ask again: a long image gives 4096 at
// first, then 81920 if its Exif block runs on, and the same 81920 once those are there.
std::size_t Namer::head_wanted(const unsigned char* first, std::size_t got, std::uint64_t length) {
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, HEAD_BYTES));
  if (got < want) return want;
  if (want < length && !records::read_exif(first, want).taken &&
      records::exif_runs_past(first, want))
    want = static_cast<std::size_t>(std::min<std::uint64_t>(length, EXIF_BYTES));
  return want;
}

void Namer::name(Row& row, const std::string& input_folder, platform::FileHandle fd,
                 std::uint64_t size, const records::ExifFacts* given) {
  // Cleared before any return, so a row named earlier keeps nothing from that time.
  row.name.clear();
  row.original.clear();
  row.modified = FileTime{};
  row.created = FileTime{};
  if (!original_) return;
  const std::string folder = input_folder + "/" + layout::folder_of(layout::placement_of(row));
  if (const records::FileRecord* record = record_of(row)) {
    const std::size_t index = static_cast<std::size_t>(record - records_.data());
    row.original = record->path;
    row.name = unique(folder, safe_[index], row.offset, shared_[index]);
    if (record->modified) row.modified = time_of(*record->modified, TimeOrigin::RECORD);
    if (record->created) row.created = time_of(*record->created, TimeOrigin::RECORD);
  }
  // A record that gave a name but no time of change does not end the search: Exif may still supply
  // the time.
  if (row.nested || (!row.name.empty() && row.modified.origin != TimeOrigin::NONE)) return;
  // Only the first piece is read, as the bytes after it on the medium do not belong to the photo.
  const std::uint64_t first = row.pieces.empty() ? row.length : row.pieces.front().length;
  records::ExifFacts facts;
  if (given != nullptr) {
    facts = *given;
  } else {
    // The first bytes, and more only where an APP1 segment there runs on past them.
    std::vector<unsigned char> head;
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(first, HEAD_BYTES));
    // A failed read leaves the row with what the record gave, if anything.
    if (!records::read_bytes(fd, size, row.offset, want, head)) return;
    facts = records::read_exif(head.data(), head.size());
    if (!facts.taken && want < first && records::exif_runs_past(head.data(), head.size())) {
      want = static_cast<std::size_t>(std::min<std::uint64_t>(first, EXIF_BYTES));
      if (!records::read_bytes(fd, size, row.offset, want, head)) return;
      facts = records::read_exif(head.data(), head.size());
    }
  }
  if (!facts.taken) return;
  // A record's time and name take precedence; Exif fills only what is still empty.
  if (row.modified.origin == TimeOrigin::NONE)
    row.modified = time_of(*facts.taken, TimeOrigin::EXIF);
  if (row.name.empty()) row.name = unique(folder, exif_name(facts), row.offset, false);
}

// Expects the input folder, class folder and name joined by "/", the form in which unique() looks
// them up.
void Namer::taken(const std::string& filename) { taken_.insert(lower(filename)); }

}  // namespace names
