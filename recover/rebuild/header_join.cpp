#include "recover/rebuild/header_join.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "carving/markers.h"

namespace {

// Bytes of a first piece read for its headers, and of a next piece for the rest of them: headers
// longer than this are not joined.
constexpr std::size_t HEADER_READ = 256 * 1024;
// Bytes of a next piece read first for the rest of the headers.
constexpr std::size_t FIRST_REST_READ = 64 * 1024;
// A first piece with more joins that pass than this, or more main images decoded, is not
// joined: none could be told from the others.
constexpr std::size_t MOST_PASSED = 8;
constexpr unsigned MOST_DECODED = 64;
// The most joins whose photo does not decode whole from the two pieces, but decodes into its data,
// that are searched on for the pieces after (Rebuilder::extend_after_headers), for one first
// piece on all its grids, and the joins each such search may take: where no rest follows, one
// takes hundreds; the two photos rebuilt so on a benchmark card took 60 each.
constexpr unsigned MOST_CONTINUED = 4;
constexpr std::uint64_t CONTINUED_TRIALS = 256;
// Nor is one with more next pieces than this left by the screen: an input made of headers alike
// stays linear.
constexpr std::size_t MOST_SCREENED = 4096;
// Blocks in which the input is read to screen next pieces.
constexpr std::size_t BLOCK = 1 << 20;
// A unit of a photo of one scan holds no run of zeros as long as padding (as in rebuilder.cpp);
// rows across a join go on from one another as join_rows_continue judges them.
constexpr std::size_t PADDING_ZEROS = 32;
constexpr std::size_t LOOK = 4096;
// Rows of a thumbnail of RGB rows before the cut that tell what is usual among them.
constexpr std::size_t FIRST_STRIP_ROWS = 4;
// A thumbnail matches the main image where their grey samples, compared cell by cell on a grid
// of about MATCH_CELL thumbnail samples a cell, correlate at least this well
// and differ by no more than MATCH_DIFFERENCE levels on average, on at least MATCH_CELLS cells
// whose levels spread by at least MATCH_SPREAD.
constexpr double MATCH_CORRELATION = 0.9;
constexpr double MATCH_DIFFERENCE = 16;
constexpr std::size_t MATCH_CELLS = 48;
constexpr double MATCH_SPREAD = 4;
// Each cell is this many thumbnail samples across, its value the mean of SUBSAMPLES by
// SUBSAMPLES points in it.
constexpr double MATCH_CELL = 2;
constexpr std::size_t SUBSAMPLES = 3;
// Rows and columns at a thumbnail's edges darker than this, and flat within it, are the bars
// that fit the photo's shape into the thumbnail's.
constexpr double BAR_LEVEL = 24;
// How far the thumbnail's shape, less its bars, may be from the photo's.
constexpr double SHAPE_SLACK = 0.15;
// The tag of DateTime, in IFD0: when the photo was last changed.
constexpr unsigned DATE_TIME = 0x0132;

std::vector<unsigned char> read_at(platform::FileHandle fd, std::uint64_t at, std::size_t size) {
  std::vector<unsigned char> bytes(size);
  std::size_t got = 0;
  while (got < size) {
    const std::ptrdiff_t read = platform::read_at(fd, bytes.data() + got, size - got, at + got);
    if (read <= 0) break;
    got += static_cast<std::size_t>(read);
  }
  bytes.resize(got);
  return bytes;
}

unsigned big16(const unsigned char* b) { return unsigned{b[0]} << 8 | b[1]; }

// The markers that may stand between the SOI and the first scan's data.
bool header_marker(unsigned code) {
  if (code >= 0xE0 && code <= 0xEF) return true;          // APPn
  if (code >= 0xC0 && code <= 0xCF) return code != 0xC8;  // SOFn, DHT, DAC
  return code == 0xFE || code == 0xDB || code == 0xDD || code == marker::SOS;
}

bool frame_marker(unsigned code) {
  return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

// Whether the segment from `at` to `end` in `b` (its marker, length and body) holds what its
// kind must: tables that fill it exactly, a frame or scan header of its length.
bool segment_holds(const std::vector<unsigned char>& b, std::size_t at, std::size_t end) {
  const unsigned code = b[at + 1];
  const std::size_t body = at + 4;
  if (code == 0xDB) {
    for (std::size_t i = body; i < end;) {
      const unsigned precision = b[i] >> 4;
      if (precision > 1 || (b[i] & 15) > 3) return false;
      i += 1 + 64 * (precision + 1);
      if (i > end) return false;
    }
    return end > body;
  }
  if (code == 0xC4) {
    for (std::size_t i = body; i < end;) {
      if (i + 17 > end || (b[i] >> 4) > 1 || (b[i] & 15) > 3) return false;
      std::size_t count = 0;
      for (std::size_t k = 1; k <= 16; ++k) count += b[i + k];
      if (count == 0 || count > 256) return false;
      i += 17 + count;
      if (i > end) return false;
    }
    return end > body;
  }
  if (frame_marker(code)) {
    if (end < body + 6) return false;
    const unsigned components = b[body + 5];
    return components >= 1 && components <= 4 && end == body + 6 + 3 * components &&
           big16(&b[body + 3]) > 0 && (b[body] == 8 || b[body] == 12 || b[body] == 16);
  }
  if (code == marker::SOS) {
    if (end < body + 1) return false;
    const unsigned components = b[body];
    return components >= 1 && components <= 4 && end == body + 4 + 2 * components;
  }
  if (code == 0xDD) return end == body + 2;
  return true;
}

struct Segment {
  std::size_t at = 0;
  unsigned code = 0;
  std::size_t end = 0;  // past its last byte
};

// The segments of headers `b` (from its SOI), each length landing on the next marker: to the
// first scan's data (`scan_data`), or to where they stop holding (`failed_at`: the first
// segment that does not hold, or the marker that is not one; `cut_from`: the start of the last
// segment that held, where a cut may lie past its marker and length).
struct Walk {
  std::vector<Segment> segments;
  std::size_t scan_data = 0;  // 0: not reached
  std::size_t failed_at = 0;
  std::size_t cut_from = 0;
  bool short_read = false;  // the bytes ended before the headers did
};

Walk walk(const std::vector<unsigned char>& b) {
  Walk w;
  if (b.size() < 4 || b[0] != marker::PREFIX || b[1] != marker::SOI) return w;
  std::size_t p = 2;
  w.cut_from = 0;
  for (;;) {
    if (p + 4 > b.size()) {
      w.short_read = true;
      w.failed_at = p;
      return w;
    }
    if (b[p] != marker::PREFIX || !header_marker(b[p + 1]) || big16(&b[p + 2]) < 2) {
      w.failed_at = p;
      return w;
    }
    const Segment s{p, b[p + 1], p + 2 + big16(&b[p + 2])};
    if (s.end > b.size()) {
      w.short_read = true;
      w.failed_at = s.end;
      w.cut_from = s.at;
      return w;
    }
    if (!segment_holds(b, s.at, s.end)) {
      w.failed_at = s.end;
      w.cut_from = s.at;
      return w;
    }
    w.segments.push_back(s);
    w.cut_from = s.at;
    if (s.code == marker::SOS) {
      w.scan_data = s.end;
      return w;
    }
    p = s.end;
  }
}

// Whether an application segment other than an Exif block holds what its signature says:
// XMP is text; a Photoshop block is a chain of resources, each length landing on the next,
// through to the segment's end. Others say nothing of their bytes.
bool application_holds(const std::vector<unsigned char>& b, const Segment& s) {
  // Their signatures, with the NUL that ends each.
  static constexpr std::string_view XMP("http://ns.adobe.com/xap/1.0/", 29);
  static constexpr std::string_view PHOTOSHOP("Photoshop 3.0", 14);
  const std::size_t body = s.at + 4;
  const std::size_t size = s.end - body;
  if (s.code == 0xE1 && size > XMP.size() && std::memcmp(&b[body], XMP.data(), XMP.size()) == 0) {
    for (std::size_t i = body + XMP.size(); i < s.end; ++i) {
      if (b[i] < 0x20 && b[i] != '\n' && b[i] != '\r' && b[i] != '\t') return false;
    }
    return true;
  }
  if (s.code == 0xED && size > PHOTOSHOP.size() &&
      std::memcmp(&b[body], PHOTOSHOP.data(), PHOTOSHOP.size()) == 0) {
    std::size_t i = body + PHOTOSHOP.size();
    while (i < s.end) {
      if (i + 7 > s.end || std::memcmp(&b[i], "8BIM", 4) != 0) return false;
      std::size_t name = 1 + std::size_t{b[i + 6]};
      name += name % 2;
      const std::size_t at = i + 6 + name;
      if (at + 4 > s.end) return false;
      std::size_t length = std::size_t{b[at]} << 24 | std::size_t{b[at + 1]} << 16 |
                           std::size_t{b[at + 2]} << 8 | b[at + 3];
      length += length % 2;
      i = at + 4 + length;
    }
    return i == s.end;
  }
  return true;
}

// Whether the segments from `at` in `b` hold, each length landing on the next marker, to the
// first scan or to where the bytes end.
bool chain_holds(const std::vector<unsigned char>& b, std::size_t at) {
  while (at + 4 <= b.size()) {
    if (b[at] != marker::PREFIX || !header_marker(b[at + 1]) || big16(&b[at + 2]) < 2) return false;
    const std::size_t end = at + 2 + big16(&b[at + 2]);
    if (end > b.size()) return true;
    if (!segment_holds(b, at, end)) return false;
    if (b[at + 1] == marker::SOS) return true;
    at = end;
  }
  return true;
}

// A fact the Exif block states in two places, which differs between photos of one camera: the
// dates (family 0) and the fractions of a second (family 1).
struct Fact {
  int family = 0;
  unsigned tag = 0;
  std::size_t at = 0;  // its bytes' place in the headers
  std::size_t length = 0;
  std::string value;
};

// What the TIFF structure of an Exif block says, parsed with every offset checked.
struct Exif {
  bool ok = false;
  std::vector<Fact> facts;
  bool has_thumbnail = false;
  std::size_t thumbnail_at = 0;  // in the headers
  std::size_t thumbnail_length = 0;
  std::uint32_t pixel_width = 0;  // PixelXDimension, PixelYDimension
  std::uint32_t pixel_height = 0;
  // A thumbnail not compressed: rows of RGB samples, 8 bits each, in one strip.
  bool has_strip = false;
  std::size_t strip_at = 0;  // in the headers
  std::size_t strip_length = 0;
  std::size_t strip_row = 0;  // bytes a row
};

class TiffParser {
 public:
  TiffParser(const std::vector<unsigned char>& b, std::size_t tiff, std::size_t end)
      : b_(b), tiff_(tiff), size_(end - tiff) {}

  Exif parse() {
    Exif exif;
    if (size_ < 8) return exif;
    if (b_[tiff_] == 'I' && b_[tiff_ + 1] == 'I') {
      little_ = true;
    } else if (!(b_[tiff_] == 'M' && b_[tiff_ + 1] == 'M')) {
      return exif;
    }
    if (u16(2) != 42) return exif;
    std::uint32_t next = 0;
    if (!ifd(u32(4), 0, exif, &next)) return exif;
    if (next != 0 && !ifd(next, 1, exif, nullptr)) return exif;
    exif.ok = true;
    return exif;
  }

 private:
  unsigned u16(std::size_t at) const {
    const unsigned char* p = &b_[tiff_ + at];
    return little_ ? unsigned{p[0]} | unsigned{p[1]} << 8 : unsigned{p[0]} << 8 | p[1];
  }
  std::uint32_t u32(std::size_t at) const {
    const unsigned char* p = &b_[tiff_ + at];
    return little_ ? std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                         std::uint32_t{p[3]} << 24
                   : std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                         std::uint32_t{p[2]} << 8 | p[3];
  }
  // One IFD at `offset`, of kind 0 (IFD0 and those it points to) or 1 (IFD1, the thumbnail's).
  bool ifd(std::uint32_t offset, int kind, Exif& exif, std::uint32_t* next) {
    if (++ifds_ > 8 || !seen_.insert(offset).second) return false;
    if (offset < 8 || std::uint64_t{offset} + 2 > size_) return false;
    const unsigned count = u16(offset);
    if (count == 0 || count > 1000 || std::uint64_t{offset} + 2 + 12 * count + 4 > size_)
      return false;
    static constexpr unsigned SIZES[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    unsigned last_tag = 0;
    std::map<unsigned, std::uint32_t> strip;
    std::uint32_t jpeg_at = 0;
    std::uint32_t jpeg_length = 0;
    for (unsigned i = 0; i < count; ++i) {
      const std::size_t entry = offset + 2 + 12 * i;
      const unsigned tag = u16(entry);
      const unsigned type = u16(entry + 2);
      const std::uint32_t n = u32(entry + 4);
      if ((i > 0 && tag <= last_tag) || type == 0 || type > 13) return false;
      last_tag = tag;
      const std::uint64_t length = std::uint64_t{SIZES[type]} * n;
      std::size_t value = entry + 8;
      if (length > 4) {
        if (u32(entry + 8) + length > size_) return false;
        value = u32(entry + 8);
      }
      if (kind == 0 && (tag == 0x8769 || tag == 0x8825 || tag == 0xA005) && length == 4) {
        if (!ifd(u32(entry + 8), 0, exif, nullptr)) return false;
      } else if (tag == 0x0132 || tag == 0x9003 || tag == 0x9004) {
        if (type == 2 && n >= 19) fact(exif, 0, tag, value, 19);
      } else if (tag == 0x9290 || tag == 0x9291 || tag == 0x9292) {
        if (type == 2) fact(exif, 1, tag, value, static_cast<std::size_t>(n));
      } else if (tag == 0xA002 && length <= 4) {
        exif.pixel_width = type == 3 ? u16(entry + 8) : u32(entry + 8);
      } else if (tag == 0xA003 && length <= 4) {
        exif.pixel_height = type == 3 ? u16(entry + 8) : u32(entry + 8);
      } else if (kind == 1 && length <= 4 && n == 1 &&
                 (tag == 0x0100 || tag == 0x0103 || tag == 0x0106 || tag == 0x0111 ||
                  tag == 0x0115 || tag == 0x0117)) {
        strip[tag] = type == 3 ? u16(entry + 8) : u32(entry + 8);
      } else if (kind == 1 && tag == 0x0201 && length == 4) {
        jpeg_at = u32(entry + 8);
      } else if (kind == 1 && tag == 0x0202 && length == 4) {
        jpeg_length = u32(entry + 8);
      }
    }
    if (next != nullptr) *next = u32(offset + 2 + 12 * count);
    // Width, no compression, RGB, where the strip lies, three samples, its length.
    if (strip[0x0103] == 1 && strip[0x0106] == 2 && strip[0x0115] == 3 && strip[0x0100] > 0 &&
        strip[0x0117] > 0 && std::uint64_t{strip[0x0111]} + strip[0x0117] <= size_) {
      exif.has_strip = true;
      exif.strip_at = tiff_ + strip[0x0111];
      exif.strip_length = strip[0x0117];
      exif.strip_row = std::size_t{strip[0x0100]} * 3;
    }
    if (jpeg_at > 0 && jpeg_length > 4 && std::uint64_t{jpeg_at} + jpeg_length <= size_) {
      exif.has_thumbnail = true;
      exif.thumbnail_at = tiff_ + jpeg_at;
      exif.thumbnail_length = jpeg_length;
    }
    return true;
  }
  void fact(Exif& exif, int family, unsigned tag, std::size_t value, std::size_t length) {
    std::string text(reinterpret_cast<const char*>(&b_[tiff_ + value]), length);
    while (!text.empty() && (text.back() == '\0' || text.back() == ' ')) text.pop_back();
    exif.facts.push_back(Fact{family, tag, tiff_ + value, length, text});
  }

  const std::vector<unsigned char>& b_;
  std::size_t tiff_;
  std::size_t size_;
  bool little_ = false;
  unsigned ifds_ = 0;
  std::set<std::uint32_t> seen_;
};

// Whether a date or a fraction of a second is one a clock gave: digits, not all zeros.
bool clock_value(const Fact& fact) {
  bool digit = false;
  for (const char c : fact.value) {
    if (c >= '1' && c <= '9') digit = true;
    if (!(c >= '0' && c <= '9') && c != ':' && c != ' ') return false;
  }
  return digit && (fact.family != 0 || fact.value.size() == 19);
}

// How the rows of a thumbnail of RGB rows go on across the cut at `cut` in headers `b`: 1 when
// the row the cut falls in, and the next, differ from the rows above them no more than UNLIKE
// times, and UNLIKE_FLOOR more, what is usual among the rows before the cut; -1 when they differ
// more; 0 when too few rows lie before the cut to tell.
int strip_rows_continue(const std::vector<unsigned char>& b, const Exif& exif, std::size_t cut) {
  const std::size_t row = exif.strip_row;
  const std::size_t at = cut - exif.strip_at;
  const std::size_t cut_row = at / row;
  if (cut_row < FIRST_STRIP_ROWS || exif.strip_at + (cut_row + 2) * row > b.size() ||
      (cut_row + 2) * row > exif.strip_length)
    return 0;
  const auto difference = [&](std::size_t r) {
    double sum = 0;
    const std::size_t from = exif.strip_at + r * row;
    for (std::size_t i = 0; i < row; ++i)
      sum += std::abs(int{b[from + i]} - int{b[from + i - row]});
    return sum / static_cast<double>(row);
  };
  double usual = 0;
  for (std::size_t r = 1; r < cut_row; ++r) usual += difference(r);
  usual /= static_cast<double>(cut_row - 1);
  const double most = UNLIKE * usual + UNLIKE_FLOOR;
  return difference(cut_row) <= most && difference(cut_row + 1) <= most ? 1 : -1;
}

// The stream a photo's runs make, handed to the decoder.
class RunsSource : public decode::ByteSource {
 public:
  RunsSource(platform::FileHandle fd, const std::vector<ByteRun>& runs) : fd_(fd), runs_(runs) {}
  std::span<const unsigned char> next() override {
    while (run_ < runs_.size() && done_ >= runs_[run_].length) {
      ++run_;
      done_ = 0;
    }
    if (run_ == runs_.size()) return {};
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(runs_[run_].length - done_, sizeof buffer_));
    const std::ptrdiff_t got = platform::read_at(fd_, buffer_, want, runs_[run_].offset + done_);
    if (got <= 0) return {};
    done_ += static_cast<std::uint64_t>(got);
    return {buffer_, static_cast<std::size_t>(got)};
  }

 private:
  platform::FileHandle fd_;
  const std::vector<ByteRun>& runs_;
  std::size_t run_ = 0;
  std::uint64_t done_ = 0;
  unsigned char buffer_[64 * 1024];
};

// A picture's grey samples (its first component), at an eighth of its size.
struct Grey {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<unsigned char> samples;
  double at(std::size_t x, std::size_t y) const { return samples[y * width + x]; }
};

class GreySink : public decode::RowSink {
 public:
  GreySink(Grey& grey, unsigned denominator) : grey_(grey), denominator_(denominator) {}
  void take(const unsigned char* row, std::size_t size, unsigned components,
            std::uint64_t) override {
    if (components == 0) return;
    const std::size_t width = size / components;
    if (grey_.height > 0 && width != grey_.width) return;
    grey_.width = width;
    for (std::size_t x = 0; x < width; ++x) grey_.samples.push_back(row[x * components]);
    ++grey_.height;
  }
  unsigned scale_denominator() const override { return denominator_; }

 private:
  Grey& grey_;
  unsigned denominator_;
};

// The samples of `g`, each square of `factor` by `factor` taken as one, their mean.
Grey shrink(const Grey& g, std::size_t factor) {
  if (factor <= 1) return g;
  Grey small;
  small.width = g.width / factor;
  small.height = g.height / factor;
  small.samples.resize(small.width * small.height);
  for (std::size_t y = 0; y < small.height; ++y) {
    for (std::size_t x = 0; x < small.width; ++x) {
      unsigned sum = 0;
      for (std::size_t dy = 0; dy < factor; ++dy) {
        for (std::size_t dx = 0; dx < factor; ++dx)
          sum += g.samples[(y * factor + dy) * g.width + x * factor + dx];
      }
      small.samples[y * small.width + x] = static_cast<unsigned char>(sum / (factor * factor));
    }
  }
  return small;
}

// The most samples across a picture is compared on.
constexpr std::size_t COMPARED_WIDTH = 48;

// Decodes the image `runs` make, at the part of its size `denominator` says: `grey` gets its
// grey samples, shrunk to at most COMPARED_WIDTH across, when it decodes whole (none otherwise).
decode::Decoded decode_grey(platform::FileHandle fd, const std::vector<ByteRun>& runs,
                            unsigned denominator, Grey& grey) {
  grey = Grey{};
  RunsSource source(fd, runs);
  GreySink sink(grey, denominator);
  const decode::Decoded decoded = decode::decode_stream(source, 0, &sink);
  if (decoded.end != decode::Decoded::End::WHOLE || grey.width == 0 ||
      grey.samples.size() != grey.width * grey.height) {
    grey = Grey{};
  } else {
    grey = shrink(grey, (grey.width + COMPARED_WIDTH - 1) / COMPARED_WIDTH);
  }
  return decoded;
}

// The part of its size a picture `width` across is decoded at to be compared: the least that
// keeps COMPARED_WIDTH samples across.
unsigned denominator_for(std::uint32_t width) {
  unsigned denominator = 8;
  while (denominator > 1 && width / denominator < COMPARED_WIDTH) denominator /= 2;
  return denominator;
}

// A thumbnail sample between sample centres, weighed from the four around it.
double sample(const Grey& g, double x, double y) {
  x = std::clamp(x - 0.5, 0.0, static_cast<double>(g.width - 1));
  y = std::clamp(y - 0.5, 0.0, static_cast<double>(g.height - 1));
  const auto x0 = static_cast<std::size_t>(x);
  const auto y0 = static_cast<std::size_t>(y);
  const std::size_t x1 = std::min(x0 + 1, g.width - 1);
  const std::size_t y1 = std::min(y0 + 1, g.height - 1);
  const double fx = x - static_cast<double>(x0);
  const double fy = y - static_cast<double>(y0);
  return (g.at(x0, y0) * (1 - fx) + g.at(x1, y0) * fx) * (1 - fy) +
         (g.at(x0, y1) * (1 - fx) + g.at(x1, y1) * fx) * fy;
}

// Whether a line of samples is a bar: dark and flat.
bool is_bar(const Grey& g, bool row, std::size_t index) {
  const std::size_t count = row ? g.width : g.height;
  double sum = 0;
  double low = 255;
  double high = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double v = row ? g.at(i, index) : g.at(index, i);
    sum += v;
    low = std::min(low, v);
    high = std::max(high, v);
  }
  return sum / static_cast<double>(count) < BAR_LEVEL && high - low < BAR_LEVEL;
}

// Whether the thumbnail shows the main image: the photo stands for a part of the picture the
// thumbnail shows whole (all of it, or the part `width` by `height` of `full_width` by
// `full_height` where the photo was cropped without its Exif block being changed), at a place
// looked for a quarter of a sample at a time.
bool thumbnail_matches(const Grey& thumb, const Grey& main, std::uint32_t width,
                       std::uint32_t height, std::uint32_t full_width, std::uint32_t full_height) {
  if (thumb.width < 4 || thumb.height < 4 || main.width < 4 || main.height < 4) return false;
  std::size_t x0 = 0;
  std::size_t x1 = thumb.width;
  std::size_t y0 = 0;
  std::size_t y1 = thumb.height;
  while (y1 - y0 > 4 && is_bar(thumb, true, y0)) ++y0;
  while (y1 - y0 > 4 && is_bar(thumb, true, y1 - 1)) --y1;
  while (x1 - x0 > 4 && is_bar(thumb, false, x0)) ++x0;
  while (x1 - x0 > 4 && is_bar(thumb, false, x1 - 1)) --x1;
  if (full_width < width || full_height < height || full_width > 2 * width ||
      full_height > 2 * height) {
    full_width = width;
    full_height = height;
  }
  const double box_w = static_cast<double>(x1 - x0);
  const double box_h = static_cast<double>(y1 - y0);
  const double shape = box_w / box_h;
  const double full_shape = static_cast<double>(full_width) / full_height;
  if (std::abs(shape - full_shape) > SHAPE_SLACK * full_shape) return false;
  const double window_w = box_w * width / full_width;
  const double window_h = box_h * height / full_height;
  const auto cols =
      static_cast<std::size_t>(std::clamp(std::lround(window_w / MATCH_CELL), 4L, 24L));
  const auto rows =
      static_cast<std::size_t>(std::clamp(std::lround(window_h / MATCH_CELL), 4L, 24L));
  if (cols * rows < MATCH_CELLS) return false;
  // The main image's cells: the means of its samples.
  std::vector<double> cells(cols * rows);
  double mean = 0;
  for (std::size_t j = 0; j < rows; ++j) {
    for (std::size_t i = 0; i < cols; ++i) {
      const std::size_t mx0 = i * main.width / cols;
      const std::size_t mx1 = std::max(mx0 + 1, (i + 1) * main.width / cols);
      const std::size_t my0 = j * main.height / rows;
      const std::size_t my1 = std::max(my0 + 1, (j + 1) * main.height / rows);
      double sum = 0;
      for (std::size_t y = my0; y < my1; ++y) {
        for (std::size_t x = mx0; x < mx1; ++x) sum += main.at(x, y);
      }
      cells[j * cols + i] = sum / static_cast<double>((mx1 - mx0) * (my1 - my0));
      mean += cells[j * cols + i];
    }
  }
  mean /= static_cast<double>(cells.size());
  double spread = 0;
  for (const double v : cells) spread += (v - mean) * (v - mean);
  if (std::sqrt(spread / static_cast<double>(cells.size())) < MATCH_SPREAD) return false;
  bool matched = false;
  std::vector<double> t(cells.size());
  const double col_width = window_w / static_cast<double>(cols);
  const double row_height = window_h / static_cast<double>(rows);
  for (double oy = static_cast<double>(y0); oy + window_h <= static_cast<double>(y1) + 1e-9;
       oy += 0.25) {
    for (double ox = static_cast<double>(x0); ox + window_w <= static_cast<double>(x1) + 1e-9;
         ox += 0.25) {
      double tmean = 0;
      for (std::size_t j = 0; j < rows; ++j) {
        for (std::size_t i = 0; i < cols; ++i) {
          double sum = 0;
          for (std::size_t a = 0; a < SUBSAMPLES; ++a) {
            for (std::size_t b = 0; b < SUBSAMPLES; ++b) {
              sum += sample(
                  thumb,
                  ox + (static_cast<double>(i) + (static_cast<double>(a) + 0.5) / SUBSAMPLES) *
                           col_width,
                  oy + (static_cast<double>(j) + (static_cast<double>(b) + 0.5) / SUBSAMPLES) *
                           row_height);
            }
          }
          t[j * cols + i] = sum / (SUBSAMPLES * SUBSAMPLES);
          tmean += t[j * cols + i];
        }
      }
      tmean /= static_cast<double>(t.size());
      double both = 0;
      double tt = 0;
      double difference = 0;
      for (std::size_t k = 0; k < t.size(); ++k) {
        both += (t[k] - tmean) * (cells[k] - mean);
        tt += (t[k] - tmean) * (t[k] - tmean);
        difference += std::abs(t[k] - cells[k]);
      }
      if (tt <= 0) continue;
      const double correlation = both / std::sqrt(tt * spread);
      if (correlation >= MATCH_CORRELATION &&
          difference / static_cast<double>(t.size()) <= MATCH_DIFFERENCE)
        matched = true;
    }
  }
  return matched;
}

bool on_grid(const UnitGrid& grid, std::uint64_t at) {
  return grid.holds(at) && at >= grid.base && (at - grid.base) % grid.unit == 0;
}

// One first piece to join: its start, grid, the headers it holds, and its cut points, each with
// where the first marker past the cut lies in the next piece (`into`).
struct Probe {
  std::size_t which = 0;
  std::uint64_t start = 0;
  std::size_t grid = 0;
  std::vector<unsigned char> head;
  struct CutAt {
    std::uint64_t at = 0;  // in the input
    std::size_t into = 0;  // in the next piece
  };
  std::vector<CutAt> cuts;
  // The cut points whose next marker lands at one place in the headers (`marker_at`): the
  // marker tested for a unit and one of them is the one tested for another unit and another.
  struct Landing {
    std::size_t marker_at = 0;
    std::vector<std::size_t> cuts;  // places in `cuts`
  };
  std::vector<Landing> landings;
};

// A join that passed every rule.
struct Passed {
  std::size_t probe = 0;
  std::uint64_t cut = 0;
  std::uint64_t next = 0;
  std::uint64_t length = 0;    // of the next piece
  std::vector<ByteRun> after;  // the pieces after the next, found in order
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class HeaderJoiner {
 public:
  HeaderJoiner(const InputToRebuild& input, const std::vector<Span>& held, const StopToken& stop,
               std::chrono::steady_clock::time_point deadline)
      : input_(input), held_(held), stop_(stop), deadline_(deadline), decoder_(input.fd) {
    std::sort(held_.begin(), held_.end(),
              [](const Span& a, const Span& b) { return a.start < b.start; });
    decoder_.stop_when([this] { return must_stop(); });
  }

  // The joins the in-order search tried for the rests in more pieces than one.
  std::uint64_t joins_tried() const { return joins_tried_; }

  bool must_stop() {
    if (!stopped_ && ((stop_ && stop_()) || std::chrono::steady_clock::now() >= deadline_))
      stopped_ = true;
    return stopped_;
  }

  // The cut points of the first piece at `start` on grid `g`: where its headers stop holding.
  void probe(std::size_t which, std::uint64_t start, std::size_t g) {
    const UnitGrid& grid = input_.grids[g];
    if (held_at(start)) return;
    Probe p;
    p.which = which;
    p.start = start;
    p.grid = g;
    p.head = read_at(input_.fd, start, HEADER_READ);
    const Walk w = walk(p.head);
    if (w.scan_data > 0 || w.short_read || w.failed_at == 0) return;
    // A cut leaves the marker and length of the segment it falls in to the first piece, or lies
    // where the last segment that held ends: the next piece's first marker lies where the
    // lengths say.
    for (std::uint64_t c = grid.boundary_at_or_after(start + w.cut_from + 4);
         c <= start + w.failed_at && grid.holds(c); c += grid.unit) {
      if (c <= start) continue;
      const std::size_t cut = static_cast<std::size_t>(c - start);
      // Where the marker after the segment the cut falls in lies, past the cut.
      std::size_t marker_at = 0;
      for (const Segment& s : w.segments) {
        if (s.end >= cut) {
          marker_at = s.end;
          break;
        }
      }
      if (marker_at == 0) marker_at = w.failed_at;
      if (p.landings.empty() || p.landings.back().marker_at != marker_at)
        p.landings.push_back(Probe::Landing{marker_at, {}});
      p.landings.back().cuts.push_back(p.cuts.size());
      p.cuts.push_back(Probe::CutAt{c, marker_at - cut});
    }
    // Rule 3 ties a join by a date, a thumbnail or its rows, all of them in an Exif block: where
    // no application segment that may be one starts before the cut, every join is refused.
    const bool exif_before_cut =
        std::any_of(w.segments.begin(), w.segments.end(),
                    [&p](const Segment& s) { return p.head[s.at + 1] == 0xE1; }) ||
        (w.cut_from > 0 && p.head[w.cut_from + 1] == 0xE1);
    if (!p.cuts.empty() && exif_before_cut) probes_.push_back(std::move(p));
  }

  // Screens every unit of the input as the next piece of every probe's cut points, in one
  // reading of the input: its bytes where the lengths put the next marker must be one.
  void screen() {
    std::size_t reach = 4;
    for (const Probe& p : probes_) {
      for (const Probe::CutAt& c : p.cuts) reach = std::max(reach, c.into + 2);
    }
    const bool holes = platform::may_have_holes(input_.fd);
    // The blocks within Rebuilder::MOST_GAP of a first piece, either way.
    std::vector<std::uint64_t> wanted;
    for (const Probe& p : probes_) {
      const std::uint64_t from = p.start > Rebuilder::MOST_GAP ? p.start - Rebuilder::MOST_GAP : 0;
      const std::uint64_t to = std::min(input_.size, p.start + Rebuilder::MOST_GAP);
      for (std::uint64_t b = from / BLOCK; b * BLOCK < to; ++b) wanted.push_back(b);
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    const std::uint64_t blocks = wanted.size();
    std::atomic<std::uint64_t> next_block{0};
    const std::size_t threads =
        std::max<std::size_t>(1, std::min<std::uint64_t>(input_.threads, blocks));
    std::vector<std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>>> found(
        threads, std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>>(probes_.size()));
    const auto work = [&](std::size_t thread) {
      std::vector<unsigned char> block(BLOCK + reach);
      for (std::uint64_t b; (b = next_block++) < blocks;) {
        if ((stop_ && stop_()) || std::chrono::steady_clock::now() >= deadline_) return;
        const std::uint64_t at = wanted[b] * BLOCK;
        const std::uint64_t end = std::min<std::uint64_t>(at + BLOCK, input_.size);
        // A hole reads as zeros: no piece starts in it.
        if (holes && platform::data_from(input_.fd, at) >= end) continue;
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK + reach, input_.size - at));
        std::size_t got = 0;
        while (got < want) {
          const std::ptrdiff_t read =
              platform::read_at(input_.fd, block.data() + got, want - got, at + got);
          if (read <= 0) break;
          got += static_cast<std::size_t>(read);
        }
        block.resize(got);
        screen_block(block, at, end, found[thread]);
        block.resize(BLOCK + reach);
      }
    };
    {
      std::vector<std::thread> pool;
      for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work, t);
      work(0);
      for (std::thread& thread : pool) thread.join();
    }
    screened_.assign(probes_.size(), {});
    for (const auto& some : found) {
      for (std::size_t k = 0; k < probes_.size(); ++k)
        screened_[k].insert(screened_[k].end(), some[k].begin(), some[k].end());
    }
    for (auto& list : screened_) std::sort(list.begin(), list.end());
    must_stop();
  }

  // The units from `at` to `end` as next pieces of every probe's cut points, `bytes` read from
  // `at`: those that pass go to `found`. The cut points of a landing test their markers at the
  // same places, a unit apart: each place is tested once, and the chain from it read only where
  // its marker is one.
  void screen_block(
      const std::vector<unsigned char>& bytes, std::uint64_t at, std::uint64_t end,
      std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>>& found) const {
    for (std::size_t k = 0; k < probes_.size(); ++k) {
      const Probe& p = probes_[k];
      const UnitGrid& grid = input_.grids[p.grid];
      if (grid.end <= at || grid.begin >= end) continue;
      const std::uint64_t from = std::max(
          {at, grid.begin, p.start > Rebuilder::MOST_GAP ? p.start - Rebuilder::MOST_GAP : 0});
      const std::uint64_t to = std::min({end, grid.end, p.start + Rebuilder::MOST_GAP + 1});
      const std::uint64_t first = grid.boundary_at_or_after(from);
      if (first >= to) continue;
      // The next pieces tried: `count` units from `first`.
      const std::uint64_t count = (to - first + grid.unit - 1) / grid.unit;
      for (const Probe::Landing& landing : p.landings) {
        // A cut point `ahead` units past the first piece's start tests its marker, for the unit
        // `u` units past `first`, `u - ahead` units past where the marker lands for `first`.
        const auto ahead = [&](std::size_t c) {
          return static_cast<std::int64_t>((p.cuts[c].at - p.start) / grid.unit);
        };
        std::int64_t most_ahead = 0;
        std::int64_t least_ahead = std::numeric_limits<std::int64_t>::max();
        for (const std::size_t c : landing.cuts) {
          most_ahead = std::max(most_ahead, ahead(c));
          least_ahead = std::min(least_ahead, ahead(c));
        }
        for (std::int64_t t = -most_ahead; t < static_cast<std::int64_t>(count) - least_ahead;
             ++t) {
          // The place tested: where the marker lands for unit `t + ahead` and cut `ahead`.
          const std::uint64_t place = first + landing.marker_at +
                                      static_cast<std::uint64_t>(t + most_ahead) * grid.unit -
                                      static_cast<std::uint64_t>(most_ahead) * grid.unit;
          const std::size_t m = static_cast<std::size_t>(place - at);
          if (m + 1 >= bytes.size() || bytes[m] != marker::PREFIX || !header_marker(bytes[m + 1]))
            continue;
          int chain = -1;  // not read yet
          for (const std::size_t c : landing.cuts) {
            const std::int64_t u = t + ahead(c);
            if (u < 0 || u >= static_cast<std::int64_t>(count)) continue;
            const std::uint64_t n = first + static_cast<std::uint64_t>(u) * grid.unit;
            if (n >= p.start && n < p.cuts[c].at) continue;
            if (found[k].size() > MOST_SCREENED) continue;
            if (chain < 0) chain = chain_holds(bytes, m) ? 1 : 0;
            if (chain == 1 && !held_at(n)) found[k].emplace_back(p.cuts[c].at, n);
          }
        }
      }
    }
  }

  // Judges each join the screen left.
  void judge_all() {
    for (std::size_t k = 0; k < probes_.size() && !must_stop(); ++k) {
      if (screened_[k].size() > MOST_SCREENED) continue;
      const std::size_t passed_before = passed_.size();
      unsigned decoded = 0;
      unsigned& continued = continued_[probes_[k].which];
      for (const auto& [cut, next] : screened_[k]) {
        if (must_stop()) return;
        judge(k, cut, next, decoded, continued);
        // Past so many joins, passed or decoded, no one of them is told from the others: the
        // first piece is not joined.
        if (passed_.size() - passed_before > MOST_PASSED || decoded > MOST_DECODED) {
          passed_.resize(passed_before);
          break;
        }
      }
    }
  }

  // The joins kept by rule 5, a round at a time: the first pieces left with exactly one next
  // piece that no piece kept holds bytes of, but those two of them would share.
  std::vector<HeaderJoined> chosen(const std::vector<std::uint64_t>& starts) {
    const auto overlap = [](const Passed& a, const Passed& b) {
      std::vector<ByteRun> mine = a.after;
      mine.push_back(ByteRun{a.next, a.length});
      std::vector<ByteRun> theirs = b.after;
      theirs.push_back(ByteRun{b.next, b.length});
      for (const ByteRun& x : mine) {
        for (const ByteRun& y : theirs) {
          if (x.offset < y.offset + y.length && y.offset < x.offset + x.length) return true;
        }
      }
      return false;
    };
    std::vector<const Passed*> kept;
    std::set<std::size_t> done;  // first pieces kept or refused
    for (bool more = true; more;) {
      more = false;
      std::map<std::size_t, std::vector<const Passed*>> left;
      for (const Passed& p : passed_) {
        const std::size_t which = probes_[p.probe].which;
        if (done.count(which) != 0 ||
            std::any_of(kept.begin(), kept.end(),
                        [&](const Passed* other) { return overlap(p, *other); }))
          continue;
        left[which].push_back(&p);
      }
      std::vector<const Passed*> one;
      for (const auto& entry : left) {
        const std::vector<const Passed*>& list = entry.second;
        if (std::all_of(list.begin(), list.end(),
                        [&](const Passed* p) { return p->next == list.front()->next; }))
          one.push_back(list.front());
      }
      for (const Passed* p : one) {
        done.insert(probes_[p->probe].which);
        if (std::none_of(one.begin(), one.end(),
                         [&](const Passed* other) { return other != p && overlap(*p, *other); })) {
          kept.push_back(p);
          more = true;
        }
      }
    }
    std::vector<HeaderJoined> joined;
    for (const Passed* p : kept) {
      const Probe& probe = probes_[p->probe];
      HeaderJoined j;
      j.which = probe.which;
      j.photo.runs = {ByteRun{probe.start, p->cut - probe.start}, ByteRun{p->next, p->length}};
      j.photo.runs.insert(j.photo.runs.end(), p->after.begin(), p->after.end());
      j.photo.width = p->width;
      j.photo.height = p->height;
      j.photo.grid = probe.grid;
      j.photo.data_at = 0;
      j.photo.first_reach = starts[probe.which];
      if (copy_of_whole(j.photo.runs)) continue;
      joined.push_back(std::move(j));
    }
    return joined;
  }

  // Whether the bytes of `runs` are those of an image found whole: a photo stored more than once
  // whose copies were cut short at their starts and ends rebuilds from two of them, and is
  // recovered already.
  bool copy_of_whole(const std::vector<ByteRun>& runs) const {
    std::uint64_t length = 0;
    for (const ByteRun& run : runs) length += run.length;
    std::vector<unsigned char> mine;
    for (const Span& span : input_.whole) {
      if (span.end - span.start != length) continue;
      if (mine.empty()) {
        for (const ByteRun& run : runs) {
          const std::vector<unsigned char> bytes =
              read_at(input_.fd, run.offset, static_cast<std::size_t>(run.length));
          mine.insert(mine.end(), bytes.begin(), bytes.end());
        }
      }
      if (read_at(input_.fd, span.start, static_cast<std::size_t>(length)) == mine) return true;
    }
    return false;
  }

 private:
  // Whether a span held covers the byte at `at`.
  bool held_at(std::uint64_t at) const {
    const auto after = std::upper_bound(
        held_.begin(), held_.end(), at,
        [](std::uint64_t offset, const Span& span) { return offset < span.start; });
    for (auto it = held_.begin(); it != after; ++it) {
      if (it->end > at) return true;
    }
    return false;
  }
  // Whether a span held overlaps the bytes from `from` to `to`, but for those that lie inside
  // `inside` (an application segment: the thumbnail an Exif block holds, found whole).
  bool held_over(std::uint64_t from, std::uint64_t to, const std::vector<Span>& inside) const {
    for (const Span& span : held_) {
      if (span.start >= to) break;
      if (span.end <= from) continue;
      const bool nested = std::any_of(inside.begin(), inside.end(), [&span](const Span& room) {
        return span.start >= room.start && span.end <= room.end;
      });
      if (!nested) return true;
    }
    return false;
  }

  // Judges the join of the first piece of probe `k` cut at `cut_at` to a next piece at `next`
  // by the rules (join_in_headers): 0 when it passes, else the number of the rule it fails.
  // `decoded` counts the main images decoded, `continued` the searches for pieces after the next.
  int judge(std::size_t k, std::uint64_t cut_at, std::uint64_t next, unsigned& decoded,
            unsigned& continued) {
    const Probe& p = probes_[k];
    const UnitGrid& grid = input_.grids[p.grid];
    const std::size_t cut = static_cast<std::size_t>(cut_at - p.start);
    // 1: the headers joined hold, segment after segment, to the scan's data.
    std::vector<unsigned char> joined(p.head.begin(),
                                      p.head.begin() + static_cast<std::ptrdiff_t>(cut));
    std::vector<unsigned char> rest = read_at(input_.fd, next, FIRST_REST_READ);
    joined.insert(joined.end(), rest.begin(), rest.end());
    Walk w = walk(joined);
    if (w.short_read && rest.size() == FIRST_REST_READ) {
      joined.resize(cut);
      rest = read_at(input_.fd, next, HEADER_READ);
      joined.insert(joined.end(), rest.begin(), rest.end());
      w = walk(joined);
    }
    if (w.scan_data == 0 || w.scan_data <= cut) return 1;
    const auto to_input = [&](std::size_t at) {
      return at < cut ? p.start + at : next + (at - cut);
    };
    // 2: the segment the cut falls in holds across it what its kind says; an Exif block parses
    // whole.
    Exif exif;
    std::vector<Span> rooms;  // the application segments of the next piece
    std::uint32_t width = 0;
    for (const Segment& s : w.segments) {
      if (s.code >= 0xE0 && s.code <= 0xEF && s.end > cut)
        rooms.push_back(Span{to_input(std::max(s.at, cut)), to_input(s.end - 1) + 1});
      if (frame_marker(s.code)) width = big16(&joined[s.at + 7]);
      const bool across = s.at < cut && cut < s.end;
      if (s.code == 0xE1 && s.end - s.at > 10 &&
          std::memcmp(&joined[s.at + 4], "Exif\0\0", 6) == 0 && !exif.ok) {
        exif = TiffParser(joined, s.at + 10, s.end).parse();
        if (!exif.ok && across) return 2;
      } else if (across && !application_holds(joined, s)) {
        return 2;
      }
    }
    // 3: the facts the block states twice agree; a tie is one on either side of the cut.
    bool tie = false;
    for (const Fact& a : exif.facts) {
      if (!clock_value(a)) continue;
      for (const Fact& b : exif.facts) {
        if (&a == &b || a.family != b.family || !clock_value(b)) continue;
        const bool same = a.value.substr(0, 19) == b.value.substr(0, 19);
        // The dates the photo was taken and digitized agree; DateTime is when it was last
        // changed, and ties only where it agrees with them.
        if (!same && a.family == 0 && a.tag != DATE_TIME && b.tag != DATE_TIME) return 3;
        if (same && a.at + a.length <= cut && b.at + b.length > cut) tie = true;
      }
    }
    // The thumbnail: one the cut falls in decodes whole across it, its rows going on; one
    // decoded whole, before the cut or across it, may show the main image.
    std::vector<ByteRun> thumbnail;
    if (exif.has_thumbnail && joined.size() >= exif.thumbnail_at + 2 &&
        joined[exif.thumbnail_at] == marker::PREFIX &&
        joined[exif.thumbnail_at + 1] == marker::SOI) {
      const std::size_t t0 = exif.thumbnail_at;
      const std::size_t t1 = t0 + exif.thumbnail_length;
      if (t1 <= cut) {
        thumbnail = {ByteRun{p.start + t0, exif.thumbnail_length}};
      } else if (t0 < cut) {
        thumbnail = {ByteRun{p.start + t0, cut - t0}, ByteRun{next, t1 - cut}};
        ChainRequest request;
        request.runs = thumbnail;
        request.join = cut - t0;
        const ChainOutcome outcome = decoder_.decode(request);
        if (outcome.kind != ChainOutcome::Kind::WHOLE || outcome.end != exif.thumbnail_length)
          return 3;
        if (outcome.has_score) {
          if (!join_rows_continue(outcome)) return 3;
          tie = true;
        }
      }
    }
    // A thumbnail of RGB rows the cut falls in: its rows go on across the cut.
    if (exif.has_strip && exif.strip_at < cut && cut < exif.strip_at + exif.strip_length) {
      const int rows = strip_rows_continue(joined, exif, cut);
      if (rows < 0) return 3;
      if (rows > 0) tie = true;
    }
    if (!tie && thumbnail.empty()) return 3;
    // 4: the main image decodes whole from the joined pieces, and its data holds nothing of
    // another file.
    ++decoded;
    Grey picture;
    std::vector<ByteRun> runs = {ByteRun{p.start, cut}, ByteRun{next, input_.size - next}};
    const unsigned denominator = tie ? 8 : denominator_for(width);
    decode::Decoded main = decode_grey(input_.fd, runs, denominator, picture);
    std::uint64_t length = main.at > cut ? main.at - cut : 0;
    std::vector<ByteRun> after;
    if (main.end != decode::Decoded::End::WHOLE && main.at > w.scan_data &&
        continued < MOST_CONTINUED) {
      // 4, of a photo whose rest lies in more pieces than the next: the next piece holds the
      // rest of its headers and the start of its data, and the in-order search finds the pieces
      // after it, by its rules, to the photo's EOI; the whole is decoded again here.
      ++continued;
      Rebuilt found;
      std::uint64_t trials = 0;
      const bool extended = rebuilder().extend_after_headers(runs, p.grid, found, trials);
      joins_tried_ += trials;
      if (!extended || found.runs.size() < 3 || found.runs[0].offset != p.start ||
          found.runs[0].length != cut || found.runs[1].offset != next)
        return 4;
      runs = found.runs;
      main = decode_grey(input_.fd, runs, denominator, picture);
      std::uint64_t total = 0;
      for (const ByteRun& run : runs) total += run.length;
      if (main.end != decode::Decoded::End::WHOLE || main.at != total) return 4;
      length = runs[1].length;
      after.assign(runs.begin() + 2, runs.end());
    }
    if (main.end != decode::Decoded::End::WHOLE || main.at <= w.scan_data) return 4;
    if (after.empty()) runs.back().length = length;
    const std::uint64_t data = to_input(w.scan_data);
    for (std::size_t r = 1; r < runs.size(); ++r) {
      const std::uint64_t from = runs[r].offset;
      const std::uint64_t to = from + runs[r].length;
      if (held_over(from, to, r == 1 ? rooms : std::vector<Span>{})) return 4;
      for (std::uint64_t u = r == 1 ? grid.boundary_at_or_after(data) : from; u < to;
           u += grid.unit) {
        const std::vector<unsigned char> bytes =
            read_at(input_.fd, u,
                    static_cast<std::size_t>(std::min({grid.unit, std::uint64_t{LOOK}, to - u})));
        const Rebuilder::Look look = ::judge(bytes.data(), bytes.size());
        if (look.foreign || (main.one_scan && look.zero_run >= PADDING_ZEROS)) return 4;
      }
    }
    if (!tie) {
      Grey thumb;
      decode_grey(input_.fd, thumbnail, 1, thumb);
      if (thumb.width == 0 || picture.width == 0 ||
          !thumbnail_matches(thumb, picture, main.width, main.height, exif.pixel_width,
                             exif.pixel_height))
        return 3;
    }
    passed_.push_back(Passed{k, cut_at, next, length, std::move(after), main.width, main.height});
    return 0;
  }

  // The in-order search, over the units no span held holds, within the input's time; made at
  // the first photo that needs it.
  Rebuilder& rebuilder() {
    if (rebuilder_ == nullptr) {
      rebuilder_ = std::make_unique<Rebuilder>(input_.fd, input_.size, input_.grids, held_);
      const std::uint64_t photos = probes_.size();
      rebuilder_->limit_trials(
          std::min(Rebuilder::trials_per_photo(input_.size, photos), CONTINUED_TRIALS));
      rebuilder_->limit_decoded(Rebuilder::decoded_per_photo(input_.size, photos));
      rebuilder_->stop_when([this] { return must_stop(); });
      rebuilder_->limit_time(deadline_);
    }
    return *rebuilder_;
  }

  const InputToRebuild& input_;
  std::vector<Span> held_;
  StopToken stop_;
  std::chrono::steady_clock::time_point deadline_;
  bool stopped_ = false;
  ChainDecoder decoder_;
  std::vector<Probe> probes_;
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> screened_;
  std::vector<Passed> passed_;
  std::unique_ptr<Rebuilder> rebuilder_;
  std::map<std::size_t, unsigned> continued_;  // searches on, by first piece
  std::uint64_t joins_tried_ = 0;
};

}  // namespace

// A first piece that ends inside its headers is joined to a next piece only where the bytes
// prove it:
//   1. the segments of the headers, from the SOI across the cut to the first scan, each
//      hold what their kind must (tables that fill them exactly, frame and scan headers of their
//      lengths), and each one's length lands on the next marker;
//   2. where the cut falls in the Exif block, its TIFF structure parses whole across it: every
//      directory and value where its offset says, inside the block, the entries in order;
//   3. the dates the block states in two places (DateTime, DateTimeOriginal,
//      DateTimeDigitized) agree, and there is a tie across the cut: one of them, or of the
//      fractions of a second it states twice, on either side of it, agreeing; or the
//      thumbnail, where the cut falls in it, decoding whole across the cut with its rows going
//      on from one another; or the thumbnail, whole before the cut or across it, showing the
//      main image (its grey samples correlating with those of the photo, or of the part of the
//      picture it was cropped from, cell by cell). A camera lays out its photos' headers alike:
//      these are the facts that differ between its photos;
//   4. the main image decodes whole, its rows going on from one another from its first, and no
//      unit of its data is another file's for certain or, in a photo of one scan, holds
//      padding; no byte of the next piece is held by an image found whole or a piece taken,
//      but a thumbnail found whole inside its application segments. Where the next piece holds
//      the rest of the headers and the start of the data but the photo goes on past it, the
//      pieces after it are those the in-order search finds from the two, by its own rules
//      (Rebuilder::extend_after_headers), up to Rebuilder::MOST_PIECES in all: the whole decodes
//      to its EOI, and this rule and the others hold of every piece;
//   5. exactly one next piece passes for the first piece, on all its grids and cut points, and
//      no other first piece's join passes with bytes of it.
std::vector<HeaderJoined> join_in_headers(const InputToRebuild& input,
                                          const std::vector<std::uint64_t>& starts,
                                          const std::vector<std::size_t>& which,
                                          const std::vector<Span>& held, const StopToken& stop,
                                          std::chrono::steady_clock::time_point deadline,
                                          std::uint64_t& joins_tried) {
  HeaderJoiner joiner(input, held, stop, deadline);
  for (const std::size_t i : which) {
    std::vector<const UnitGrid*> tried;
    for (std::size_t g = 0; g < input.grids.size(); ++g) {
      const UnitGrid& grid = input.grids[g];
      if (!on_grid(grid, starts[i]) ||
          std::any_of(tried.begin(), tried.end(), [&grid](const UnitGrid* other) {
            return other->unit == grid.unit && other->base % other->unit == grid.base % grid.unit;
          }))
        continue;
      tried.push_back(&grid);
      joiner.probe(i, starts[i], g);
    }
  }
  joiner.screen();
  joiner.judge_all();
  joins_tried = joiner.joins_tried();
  if (joiner.must_stop()) return {};
  return joiner.chosen(starts);
}
