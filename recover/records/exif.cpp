/*
 * Reads the camera's make, model and capture time from the start of a JPEG. The segments after the
 * SOI are walked to the first Exif block, whose TIFF structure is read in its own byte order: the
 * first IFD gives the camera and the place of a second IFD, which gives the date's parts. Those
 * parts are then joined into one time. A separate walk over the same segments tells whether the
 * given bytes end inside one of them, in which case more bytes could give more facts.
 */
#include "recover/records/exif.h"

#include <cstdint>
#include <cstring>

#include "recover/records/bytes.h"

namespace records {

namespace {

constexpr unsigned MAKE = 0x010F;
constexpr unsigned MODEL = 0x0110;
constexpr unsigned EXIF_IFD = 0x8769;
constexpr unsigned DATE_TIME_ORIGINAL = 0x9003;
constexpr unsigned OFFSET_TIME_ORIGINAL = 0x9011;
constexpr unsigned SUB_SEC_TIME_ORIGINAL = 0x9291;
constexpr unsigned ASCII = 2;
constexpr unsigned LONG = 4;
constexpr unsigned MOST_IFD_ENTRIES = 512;

class Tiff {
 public:
  Tiff(const unsigned char* data, std::size_t size) : data_(data), size_(size) {
    // The byte order has to be set before the 42 is read, since u16() depends on it.
    big_ = size >= 8 && data[0] == 'M' && data[1] == 'M';
    valid_ = size >= 8 && ((data[0] == 'I' && data[1] == 'I') || big_) && u16(2) == 42;
  }
  bool valid() const { return valid_; }
  std::uint32_t first_ifd() const { return u32(4); }

  // Calls `take(tag, type, count, value_at)` for each entry of the IFD at `at`, value_at
  // being where its value lies, checked to hold `bytes` bytes.
  template <typename Take>
  void each(std::uint32_t at, Take take) const {
    if (at > size_ || size_ - at < 2) return;
    const unsigned count = u16(at);
    // The count is checked against the bytes left, at 12 per entry, so the whole list lies inside
    // the data before any entry is read.
    if (count > MOST_IFD_ENTRIES || (size_ - at - 2) / 12 < count) return;
    for (unsigned i = 0; i < count; ++i) {
      const std::size_t entry = at + 2 + std::size_t{i} * 12;
      const unsigned tag = u16(entry);
      const unsigned type = u16(entry + 2);
      const std::uint32_t n = u32(entry + 4);
      // Only text and LONG values get a size; other types stay at 0 and are skipped below.
      std::uint64_t bytes = type == ASCII ? n : type == LONG ? std::uint64_t{n} * 4 : 0;
      // A value of up to four bytes sits in the entry itself, and a longer one at the offset given
      // there. A 20-byte date is thus read through its offset, measured from the TIFF header.
      std::uint64_t value_at = bytes <= 4 ? entry + 8 : u32(entry + 8);
      if (bytes == 0 || value_at > size_ || bytes > size_ - value_at) continue;
      take(tag, type, n, static_cast<std::size_t>(value_at));
    }
  }
  std::string text(std::size_t at, std::uint32_t count) const {
    // Relies on each() having checked that `count` bytes lie at `at`. The text ends at its first
    // NUL, if it has one, and loses its trailing spaces.
    std::string value(reinterpret_cast<const char*>(data_ + at), count);
    const std::size_t stop = value.find('\0');
    if (stop != std::string::npos) value.resize(stop);
    while (!value.empty() && value.back() == ' ') value.pop_back();
    return value;
  }
  std::uint32_t u32(std::size_t at) const {
    // Reading past the end gives 0 instead of failing, here and in u16().
    if (at + 4 > size_) return 0;
    const unsigned char* p = data_ + at;
    return big_ ? std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
                      p[3]
                : little32(p);
  }
  unsigned u16(std::size_t at) const {
    if (at + 2 > size_) return 0;
    const unsigned char* p = data_ + at;
    return big_ ? unsigned{p[0]} << 8 | p[1] : little16(p);
  }

 private:
  const unsigned char* data_;
  std::size_t size_;
  bool big_ = false;
  bool valid_ = false;
};

// The number in `count` decimal digits, or -1 when the text is too short or holds anything else.
// The range checks of the callers turn that -1 into a rejected date or an ignored zone.
int digits(const std::string& text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "YYYY:MM:DD HH:MM:SS", with its fraction ("123") and zone ("+02:00") where given.
std::optional<Timestamp> parse_date(const std::string& text, const std::string& fraction,
                                    const std::string& zone) {
  if (text.size() < 19 || text[4] != ':' || text[7] != ':' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':')
    return std::nullopt;
  std::int64_t seconds;
  if (!civil_seconds(digits(text, 0, 4), digits(text, 5, 2), digits(text, 8, 2),
                     digits(text, 11, 2), digits(text, 14, 2), digits(text, 17, 2), seconds))
    return std::nullopt;
  Timestamp stamp;
  stamp.seconds = seconds;
  // Without a usable zone the time stays local, as the camera's clock showed it.
  stamp.local = true;
  // Each digit is worth a tenth of the one before: "123" gives 100000000 + 20000000 + 3000000
  // nanoseconds. Digits past the ninth, or after a character that is no digit, are ignored.
  std::uint32_t scale = 100000000;
  for (std::size_t i = 0; i < fraction.size() && i < 9 && fraction[i] >= '0' && fraction[i] <= '9';
       ++i, scale /= 10)
    stamp.nanoseconds += static_cast<std::uint32_t>(fraction[i] - '0') * scale;
  if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const int hours = digits(zone, 1, 2);
    const int minutes = digits(zone, 4, 2);
    if (hours >= 0 && hours <= 14 && minutes >= 0 && minutes < 60) {
      const std::int64_t offset = (hours * 60 + minutes) * 60;
      // A zone ahead of UTC is taken off: 14:00 at +02:00 becomes 12:00 UTC. A malformed zone
      // leaves the date valid but local.
      stamp.seconds -= zone[0] == '+' ? offset : -offset;
      stamp.local = false;
    }
  }
  return stamp;
}

}  // namespace

ExifFacts read_exif(const unsigned char* bytes, std::size_t size) {
  ExifFacts facts;
  if (size < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return facts;
  // The segments after the SOI, up to the first that is no APPn or COM.
  std::size_t at = 2;
  while (at + 4 <= size && bytes[at] == 0xFF) {
    const unsigned marker = bytes[at + 1];
    // Quantization (0xDB) and Huffman (0xC4) tables are passed over too, so an Exif block after
    // them is still found.
    if (marker < 0xE0 && marker != 0xFE && marker != 0xDB && marker != 0xC4) break;
    const std::size_t length = unsigned{bytes[at + 2]} << 8 | bytes[at + 3];
    // The length counts its own two bytes but not the marker: a length of 16 means a body of 14
    // and a step of 18 to the next segment. A segment that is cut short ends the search.
    if (length < 2 || length > size - at - 2) break;
    const unsigned char* body = bytes + at + 4;
    const std::size_t body_size = length - 2;
    if (marker == 0xE1 && body_size > 6 && std::memcmp(body, "Exif\0\0", 6) == 0) {
      const Tiff tiff(body + 6, body_size - 6);
      // The first Exif block settles the result, even when its TIFF header is unusable.
      if (!tiff.valid()) return facts;
      // The offset is kept and followed after the pass, so the two IFDs are read one after the
      // other.
      std::uint32_t exif_ifd = 0;
      tiff.each(tiff.first_ifd(),
                [&](unsigned tag, unsigned type, std::uint32_t n, std::size_t value) {
                  if (tag == MAKE && type == ASCII) facts.make = tiff.text(value, n);
                  if (tag == MODEL && type == ASCII) facts.model = tiff.text(value, n);
                  if (tag == EXIF_IFD && type == LONG && n == 1) exif_ifd = tiff.u32(value);
                });
      std::string date, fraction, zone;
      if (exif_ifd != 0) {
        tiff.each(exif_ifd, [&](unsigned tag, unsigned type, std::uint32_t n, std::size_t value) {
          if (type != ASCII) return;
          if (tag == DATE_TIME_ORIGINAL) date = tiff.text(value, n);
          if (tag == SUB_SEC_TIME_ORIGINAL) fraction = tiff.text(value, n);
          if (tag == OFFSET_TIME_ORIGINAL) zone = tiff.text(value, n);
        });
      }
      // Without a date the string is empty and too short to parse, so no time is given.
      facts.taken = parse_date(date, fraction, zone);
      // The date as written, with neither zone nor fraction applied. The same text has just
      // parsed, so this result holds a value.
      if (facts.taken) facts.wall_seconds = parse_date(date, "", "")->seconds;
      return facts;
    }
    at += 2 + length;
  }
  return facts;
}

// Takes the same steps as read_exif(), so both stop at the same markers. With 100 bytes, a first
// segment of length 200 exceeds the 96 after its marker and gives true; reaching another kind of
// marker first gives false.
bool exif_runs_past(const unsigned char* bytes, std::size_t size) {
  if (size < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return false;
  std::size_t at = 2;
  while (at + 4 <= size && bytes[at] == 0xFF) {
    const unsigned marker = bytes[at + 1];
    const std::size_t length = unsigned{bytes[at + 2]} << 8 | bytes[at + 3];
    if (length < 2 || (marker < 0xE0 && marker != 0xFE && marker != 0xDB && marker != 0xC4))
      return false;
    // A segment cut short may be the Exif block, or hide it.
    if (length > size - at - 2) return true;
    at += 2 + length;
  }
  return false;
}

}  // namespace records
