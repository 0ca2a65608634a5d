// The one decoder under the checker and the rebuilder: every case decoded through the checker's
// source of bytes (an image in a file, by its offsets) and through the rebuilder's (runs of the
// input joined into one stream) says the same: whole, failed where, a kind the library cannot
// decode, or stopped at the scan cap.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "carving/markers.h"
#include "recover/check/jpeg_check.h"
#include "recover/decode/decoder.h"
#include "recover/decode/jpeg.h"
#include "recover/rebuild/chain_decode.h"
#include "tests/jpeg_builder.h"
#include "tests/jpeg_encoder.h"
#include "tests/recover_support.h"

namespace {

using namespace test;

constexpr unsigned WIDTH = 96;
constexpr unsigned HEIGHT = 64;

// How the encoder is to write the photo.
struct Encoding {
  int components = 3;
  bool progressive = false;
  bool arithmetic = false;
  unsigned restart_interval = 0;         // MCUs between restart markers; 0 for none
  std::vector<jpeg_scan_info> script{};  // a progressive script of the caller's, when not empty
};

// A photo-like image, smooth shading with some texture, written by libjpeg-turbo's encoder.
Bytes encode(const Encoding& encoding) {
  const auto components = static_cast<unsigned>(encoding.components);
  std::vector<unsigned char> pixels(std::size_t{WIDTH} * HEIGHT * components);
  for (unsigned y = 0; y < HEIGHT; ++y) {
    for (unsigned x = 0; x < WIDTH; ++x) {
      for (unsigned c = 0; c < components; ++c) {
        const unsigned shade = x * 2 + y * 3 + c * 40;
        const unsigned texture = (x * 7 + y * 13) % 11 * 3;
        pixels[(std::size_t{y} * WIDTH + x) * components + c] =
            static_cast<unsigned char>((shade + texture) % 256);
      }
    }
  }
  return encode_pixels(pixels, WIDTH, HEIGHT, encoding.components,
                       EncoderSettings{90, encoding.progressive, encoding.arithmetic,
                                       encoding.restart_interval, encoding.script, false});
}

// A progressive script of more scans than the decoder takes: the DC of all components, then
// each AC coefficient of each component on its own, in three steps of successive approximation.
std::vector<jpeg_scan_info> many_scans() {
  std::vector<jpeg_scan_info> script;
  script.push_back(jpeg_scan_info{3, {0, 1, 2, 0}, 0, 0, 0, 0});
  for (int c = 0; c < 3; ++c) {
    for (int k = 1; k < DCTSIZE2; ++k) {
      script.push_back(jpeg_scan_info{1, {c, 0, 0, 0}, k, k, 0, 2});
      script.push_back(jpeg_scan_info{1, {c, 0, 0, 0}, k, k, 2, 1});
      script.push_back(jpeg_scan_info{1, {c, 0, 0, 0}, k, k, 1, 0});
    }
  }
  return script;
}

Bytes baseline() { return encode(Encoding{}); }

// Where the entropy-coded data of the image's first scan starts: past the SOS segment.
std::size_t data_start(const Bytes& image) {
  const std::size_t sos = image.find("\xFF\xDA");
  const std::size_t length = std::size_t{static_cast<unsigned char>(image[sos + 2])} << 8 |
                             std::size_t{static_cast<unsigned char>(image[sos + 3])};
  return sos + 2 + length;
}

// Halfway through the baseline photo's entropy-coded data.
std::size_t middle_of_data() { return (data_start(baseline()) + baseline().size()) / 2; }

// A frame header of another kind or precision, with a table and a little data.
Bytes frame_kind(int code, int precision) {
  return jpeg::SOI + jpeg::frame(8, 8, 1, code, precision) + jpeg::dht() + jpeg::sos() +
         jpeg::scan_data() + jpeg::EOI;
}

// What decoding said, through either source of bytes.
enum class Verdict { WHOLE, FAILED, UNSUPPORTED, SCAN_CAP };

const char* name_of(Verdict verdict) {
  switch (verdict) {
    case Verdict::WHOLE:
      return "whole";
    case Verdict::FAILED:
      return "failed";
    case Verdict::UNSUPPORTED:
      return "unsupported";
    case Verdict::SCAN_CAP:
      return "stopped at the scan cap";
  }
  return "";
}

struct Said {
  Verdict verdict = Verdict::FAILED;
  std::uint64_t failed_at = 0;  // FAILED: how far into the image the decoder had read
  std::uint32_t width = 0;      // WHOLE: the image's dimensions
  std::uint32_t height = 0;
};

void PrintTo(const Said& said, std::ostream* os) {
  *os << name_of(said.verdict);
  if (said.verdict == Verdict::FAILED) *os << " at " << said.failed_at;
  if (said.verdict == Verdict::WHOLE) *os << ", " << said.width << "x" << said.height;
}

// The image in a file of its own, open for reading while the object lasts.
class ImageFile {
 public:
  explicit ImageFile(const Bytes& image) {
    write_file(dir_ / "image.jpg", image);
    fd_ = ::open((dir_ / "image.jpg").c_str(), O_RDONLY);
  }
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;
  ~ImageFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  TempDir dir_;
  int fd_ = -1;
};

constexpr char SCAN_CAP_MESSAGE[] = "Progressive JPEG with more than 500 scans";

// Through the checker: the image's bytes read from its file by their offsets.
Said through_checker(const Bytes& image) {
  const ImageFile file(image);
  ImageChecker checker;
  Check check;
  EXPECT_TRUE(checker.decode(file.fd(), 0, image.size(), 0, check));
  Said said;
  switch (check.state) {
    case ImageState::WHOLE:
      said.verdict = Verdict::WHOLE;
      said.width = check.width;
      said.height = check.height;
      break;
    case ImageState::DAMAGED:
      said.verdict = Verdict::FAILED;
      said.failed_at = check.failed_at;
      break;
    case ImageState::UNCHECKED:
      said.verdict = check.message == SCAN_CAP_MESSAGE ? Verdict::SCAN_CAP : Verdict::UNSUPPORTED;
      break;
  }
  return said;
}

// Through the rebuilder: one run covering the image, reaching to the end of its file.
Said through_chain(const Bytes& image) {
  const ImageFile file(image);
  ChainDecoder decoder(file.fd());
  ChainRequest request;
  request.runs = {ByteRun{0, image.size()}};
  const ChainOutcome outcome = decoder.decode(request);
  Said said;
  switch (outcome.kind) {
    case ChainOutcome::Kind::WHOLE:
      said.verdict = Verdict::WHOLE;
      said.width = outcome.width;
      said.height = outcome.height;
      EXPECT_EQ(outcome.end, image.size());
      EXPECT_EQ(outcome.rows.size(), (outcome.height + 7) / 8);
      break;
    case ChainOutcome::Kind::FAILED:
      said.verdict = outcome.unsupported ? Verdict::UNSUPPORTED : Verdict::FAILED;
      said.failed_at = outcome.unsupported ? 0 : outcome.failed_at;
      break;
    case ChainOutcome::Kind::REACHED_EOI:
      ADD_FAILURE() << "reached an EOI without resuming";
      break;
    case ChainOutcome::Kind::TOO_MANY_SCANS:
      said.verdict = Verdict::SCAN_CAP;
      break;
  }
  return said;
}

struct DecoderCase {
  const char* name;
  std::function<Bytes()> image;
  Verdict verdict;
  std::uint64_t failed_from = 0, failed_to = 0;  // FAILED: the range failed_at lies in
};

void PrintTo(const DecoderCase& decoder_case, std::ostream* os) { *os << decoder_case.name; }

class Decoder : public testing::TestWithParam<DecoderCase> {};

TEST_P(Decoder, SaysTheSameThroughTheCheckerAndTheRebuilder) {
  const DecoderCase& c = GetParam();
  const Bytes image = c.image();
  const Said checked = through_checker(image);
  const Said chained = through_chain(image);
  EXPECT_EQ(checked.verdict, c.verdict) << testing::PrintToString(checked);
  EXPECT_EQ(chained.verdict, c.verdict) << testing::PrintToString(chained);
  EXPECT_EQ(checked.failed_at, chained.failed_at);
  EXPECT_EQ(checked.width, chained.width);
  EXPECT_EQ(checked.height, chained.height);
  if (c.verdict == Verdict::FAILED) {
    EXPECT_GE(checked.failed_at, c.failed_from);
    EXPECT_LE(checked.failed_at, c.failed_to);
  }
  if (c.verdict == Verdict::WHOLE) {
    EXPECT_EQ(checked.width, WIDTH);
    EXPECT_EQ(checked.height, HEIGHT);
  }
}

const DecoderCase DECODER_CASES[] = {
    {"BaselinePhoto", baseline, Verdict::WHOLE},
    {"GreyPhoto", [] { return encode(Encoding{.components = 1}); }, Verdict::WHOLE},
    {"RestartMarkers", [] { return encode(Encoding{.restart_interval = 1}); }, Verdict::WHOLE},
    {"Progressive", [] { return encode(Encoding{.progressive = true}); }, Verdict::WHOLE},
    {"Arithmetic", [] { return encode(Encoding{.arithmetic = true}); }, Verdict::WHOLE},
    // The decoder meets the EOI where data should go on: at the cut, or back at the start of the
    // MCU it was decoding there, as it keeps its place in the data an MCU at a time.
    {"CutShort", [] { return baseline().substr(0, middle_of_data()) + jpeg::EOI; }, Verdict::FAILED,
     middle_of_data() - 160, middle_of_data() + 2},
    // Bytes of another file in the middle of the data: a marker in them ends the data there, or
    // they decode to nonsense that fails before long.
    {"GarbageSpliced",
     [] {
       const Bytes image = baseline();
       return image.substr(0, middle_of_data()) + random_bytes(7, 600) +
              image.substr(middle_of_data());
     },
     Verdict::FAILED, middle_of_data(), baseline().size() + 600},
    // The data ends where it should, then bytes follow: the fault is where they begin, give or
    // take the few bytes the decoder reads ahead.
    {"ExtraBytesBeforeTheEnd",
     [] {
       const Bytes image = baseline();
       return image.substr(0, image.size() - 2) + Bytes(100, '\x55') + jpeg::EOI;
     },
     Verdict::FAILED, baseline().size() - 2 - 8, baseline().size() - 2 + 8},
    {"ScanBeforeFrame",
     [] { return jpeg::SOI + jpeg::dht() + jpeg::sos() + jpeg::scan_data() + jpeg::EOI; },
     Verdict::FAILED, 0, 60},
    {"TwelveBit", [] { return frame_kind(0xC1, 12); }, Verdict::UNSUPPORTED},
    {"SixteenBit", [] { return frame_kind(0xC1, 16); }, Verdict::UNSUPPORTED},
    {"Lossless", [] { return frame_kind(0xC3, 8); }, Verdict::UNSUPPORTED},
    // A height of 0 is given later by a DNL marker, which the library does not read; a width
    // past its 65500 is one T.81 allows: both kinds it cannot decode, not damage.
    {"HeightFromALaterMarker",
     [] {
       return jpeg::SOI + jpeg::frame(8, 0, 1) + jpeg::dht() + jpeg::sos() + jpeg::scan_data() +
              jpeg::EOI;
     },
     Verdict::UNSUPPORTED},
    {"WiderThanTheLibraryDecodes",
     [] {
       return jpeg::SOI + jpeg::frame(65535, 8, 1) + jpeg::dht() + jpeg::sos() + jpeg::scan_data() +
              jpeg::EOI;
     },
     Verdict::UNSUPPORTED},
    // A precision no JPEG image has is a damaged header.
    {"ImpossiblePrecision", [] { return frame_kind(0xC0, 7); }, Verdict::FAILED, 0, 60},
    {"ManyScans", [] { return encode(Encoding{.progressive = true, .script = many_scans()}); },
     Verdict::SCAN_CAP},
};

INSTANTIATE_TEST_SUITE_P(Cases, Decoder, testing::ValuesIn(DECODER_CASES),
                         [](const auto& param) { return std::string(param.param.name); });

// The ManyScans photo has a scan for each step of its script: more than the cap.
TEST(DecoderScanCap, ManyScansAreMoreThanTheCap) {
  EXPECT_GT(many_scans().size(), std::size_t{ImageChecker::MOST_SCANS});
  const Bytes image = encode(Encoding{.progressive = true, .script = many_scans()});
  std::size_t scans = 0;
  for (std::size_t at = image.find("\xFF\xDA"); at != Bytes::npos;
       at = image.find("\xFF\xDA", at + 2))
    ++scans;
  EXPECT_EQ(scans, many_scans().size());
}

// The stream the rebuilder resumes from after a restart marker: the photo's headers, then its
// data from just after its third restart marker (RST2), told that the runs come after RST2
// (`last_restart`).
ChainOutcome resume_after_third_restart(unsigned last_restart) {
  const Bytes image = encode(Encoding{.restart_interval = 1});
  const ImageFile file(image);
  ChainDecoder decoder(file.fd());
  ChainRequest whole;
  whole.runs = {ByteRun{0, image.size()}};
  const ChainOutcome first = decoder.decode(whole);
  EXPECT_EQ(first.kind, ChainOutcome::Kind::WHOLE);
  EXPECT_EQ(first.restart_interval, 1u);
  EXPECT_TRUE(first.one_scan);
  const std::string headers = image.substr(0, first.scan_data);
  std::size_t after = first.scan_data;
  for (int found = 0; found < 3; ++after) {
    if (image.compare(after, 2, jpeg::raw({marker::PREFIX, marker::RST0 + found})) == 0) ++found;
  }
  ++after;  // past the marker's code
  ChainRequest request;
  request.runs = {ByteRun{after, image.size() - after}};
  request.headers = &headers;
  request.last_restart = last_restart;
  return decoder.decode(request);
}

// Renumbered from RST0 again, the rest of the data decodes without fault to the photo's EOI,
// short of rows: the decoder meets the EOI where it wants more data.
TEST(DecoderResumed, RunsToTheEndOnceItsRestartMarkersAreRenumbered) {
  const ChainOutcome outcome = resume_after_third_restart(2);
  EXPECT_EQ(outcome.kind, ChainOutcome::Kind::REACHED_EOI);
  EXPECT_TRUE(outcome.rows.empty());
}

// Renumbered from the wrong marker, the next restart marker is not the one the decoder waits for.
TEST(DecoderResumed, FailsAtTheNextMarkerWhenRenumberedWrong) {
  const ChainOutcome outcome = resume_after_third_restart(3);
  EXPECT_EQ(outcome.kind, ChainOutcome::Kind::FAILED);
  EXPECT_FALSE(outcome.unsupported);
}

// Decoding a join from the decoder's state saved where its first piece ends says what decoding
// it from the SOI says, in every field and every row, wherever the cut lies (before, on and
// across the stretches the decoder reads, and in every scan of a progressive photo), and
// whether the next piece is the photo's own rest, another place in it, or random bytes.
struct SavedCase {
  const char* name;
  Encoding encoding;
};

class DecoderSaved : public testing::TestWithParam<SavedCase> {};

void PrintTo(const SavedCase& c, std::ostream* os) { *os << c.name; }

void expect_same(const ChainOutcome& a, const ChainOutcome& b, const std::string& where) {
  EXPECT_EQ(a.kind, b.kind) << where;
  EXPECT_EQ(a.failed_at, b.failed_at) << where;
  EXPECT_EQ(a.end, b.end) << where;
  EXPECT_EQ(a.unsupported, b.unsupported) << where;
  EXPECT_EQ(a.has_score, b.has_score) << where;
  EXPECT_EQ(a.score_by, b.score_by) << where;
  EXPECT_EQ(a.usual_by, b.usual_by) << where;
  EXPECT_EQ(a.has_beyond, b.has_beyond) << where;
  EXPECT_EQ(a.beyond_by, b.beyond_by) << where;
  EXPECT_EQ(a.width, b.width) << where;
  EXPECT_EQ(a.scan_data, b.scan_data) << where;
  ASSERT_EQ(a.rows.size(), b.rows.size()) << where;
  for (std::size_t i = 0; i < a.rows.size(); ++i) {
    EXPECT_EQ(a.rows[i].read, b.rows[i].read) << where << ", row " << i;
    EXPECT_EQ(a.rows[i].by_component, b.rows[i].by_component) << where << ", row " << i;
  }
}

bool never_continue(const ChainOutcome&) { return false; }

TEST_P(DecoderSaved, DecodesAJoinAsFromTheSoi) {
  // Large enough that its data spans several of the decoder's stretches.
  constexpr unsigned SIDE = 512;
  const int components = GetParam().encoding.components;
  std::vector<unsigned char> pixels(std::size_t{SIDE} * SIDE * static_cast<unsigned>(components));
  std::uint32_t noise = 7;
  for (unsigned char& sample : pixels) {
    noise = noise * 1103515245u + 12345u;
    sample = static_cast<unsigned char>((&sample - pixels.data()) / 3 % 200 + (noise >> 16) % 40);
  }
  const Encoding& e = GetParam().encoding;
  const Bytes photo =
      encode_pixels(pixels, SIDE, SIDE, components,
                    EncoderSettings{95, e.progressive, false, e.restart_interval, {}});
  Bytes random;
  for (int i = 0; i < 8192; ++i) {
    noise = noise * 1103515245u + 12345u;
    random += static_cast<char>(noise >> 16);
  }
  const Bytes input = photo + random;
  ASSERT_GT(photo.size(), std::size_t{2} << 16);
  const ImageFile file(input);
  ChainDecoder decoder(file.fd());
  ASSERT_TRUE(decoder.can_save());
  const std::uint64_t data = scan_data_start(photo);
  std::vector<std::uint64_t> cuts;
  for (std::uint64_t at = data + 700; at < photo.size() - 600; at += 9973) cuts.push_back(at);
  cuts.push_back(std::uint64_t{1} << 16);        // on a stretch's end
  cuts.push_back((std::uint64_t{1} << 16) + 7);  // just past one, in a block begun before
  cuts.push_back((std::uint64_t{2} << 16) + 1);
  std::sort(cuts.begin(), cuts.end());
  std::uint64_t decoded = 0;
  const std::vector<SavedAt> saved =
      decoder.save_states({ByteRun{0, cuts.back()}}, cuts, std::size_t{1} << 30, decoded);
  ASSERT_EQ(saved.size(), cuts.size());
  EXPECT_GE(decoded, cuts.back());
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    ASSERT_EQ(saved[i].kind, SavedAt::Kind::SAVED) << cuts[i];
    const std::uint64_t cut = cuts[i];
    for (const std::uint64_t next : {cut, cut + 1000, std::uint64_t{photo.size()} + 100}) {
      for (const bool stop_early : {false, true}) {
        ChainRequest request;
        request.runs = {ByteRun{0, cut}, ByteRun{next, input.size() - next}};
        request.join = cut;
        if (stop_early) request.rows_continue = never_continue;
        const ChainOutcome from_soi = decoder.decode(request);
        const ChainOutcome from_state = decoder.decode_from(*saved[i].state, request);
        expect_same(from_soi, from_state,
                    "cut " + std::to_string(cut) + ", next " + std::to_string(next));
        if (next == cut && !stop_early) {
          EXPECT_EQ(from_soi.kind, ChainOutcome::Kind::WHOLE);
        }
      }
    }
  }
  // Saved again from the first cut's state, in a chain whose last piece begins there (the
  // photo's own bytes on from it), the states at the later cuts decode joins as those saved from
  // the SOI do, and only the bytes past the first cut are decoded to save them (and at most a
  // stretch again for each cut).
  const std::uint64_t first = cuts.front();
  const std::vector<ByteRun> chain = {ByteRun{0, first}, ByteRun{first, cuts.back() - first}};
  const std::vector<std::uint64_t> later(cuts.begin() + 1, cuts.end());
  std::uint64_t again = 0;
  const std::vector<SavedAt> resaved =
      decoder.save_states(chain, later, std::size_t{1} << 30, again, saved.front().state.get());
  ASSERT_EQ(resaved.size(), later.size());
  EXPECT_LE(again, cuts.back() - first + later.size() * (std::uint64_t{1} << 16));
  for (std::size_t i = 0; i < later.size(); ++i) {
    ASSERT_EQ(resaved[i].kind, SavedAt::Kind::SAVED) << later[i];
    const std::uint64_t cut = later[i];
    const std::uint64_t next = cut + 1000;
    ChainRequest request;
    request.runs = {ByteRun{0, first}, ByteRun{first, cut - first},
                    ByteRun{next, input.size() - next}};
    request.join = cut;
    expect_same(decoder.decode(request), decoder.decode_from(*resaved[i].state, request),
                "resaved at " + std::to_string(cut));
  }
}

// A state is kept only where the chain decodes that far: past a fault, no join can hold.
TEST(DecoderSaved, NoStatePastAFault) {
  Bytes photo = encode(Encoding{});
  const std::size_t data = scan_data_start(photo);
  const std::size_t damage = data + (photo.size() - data) / 2;
  photo.replace(damage, 2, jpeg::raw({marker::PREFIX, 0x01}));  // a marker out of place
  const ImageFile file(photo);
  ChainDecoder decoder(file.fd());
  std::uint64_t decoded = 0;
  const std::vector<std::uint64_t> cuts = {data + 10, photo.size() - 10};
  const std::vector<SavedAt> saved =
      decoder.save_states({ByteRun{0, photo.size()}}, cuts, std::size_t{1} << 30, decoded);
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].kind, SavedAt::Kind::SAVED);
  EXPECT_EQ(saved[1].kind, SavedAt::Kind::ENDED_BEFORE);
  // And none beyond the memory given them.
  const std::vector<SavedAt> none =
      decoder.save_states({ByteRun{0, photo.size()}}, cuts, 0, decoded);
  EXPECT_EQ(none[0].kind, SavedAt::Kind::NONE);
}

const SavedCase SAVED_CASES[] = {
    {"Colour", Encoding{}},
    {"Grey", Encoding{.components = 1}},
    {"RestartMarkers", Encoding{.restart_interval = 3}},
    {"Progressive", Encoding{.progressive = true}},
};

INSTANTIATE_TEST_SUITE_P(Cases, DecoderSaved, testing::ValuesIn(SAVED_CASES),
                         [](const testing::TestParamInfo<SavedCase>& param) {
                           return std::string(param.param.name);
                         });

// Photos for the code screen: the encoder's in colour, grey and with restart markers, and the
// camera photos of the corpus where it is there.
std::vector<Bytes> screened_photos() {
  std::vector<Bytes> photos = {encode(Encoding{}), encode(Encoding{.components = 1}),
                               encode(Encoding{.restart_interval = 2})};
  const std::filesystem::path corpus = corpus_dir();
  if (std::filesystem::is_directory(corpus)) {
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
      if (entry.path().extension() == ".jpg") photos.push_back(read_file(entry.path()));
    }
  }
  return photos;
}

// The code screen parses every photo's data, as its encoder wrote it, to its EOI without fault,
// the camera photos among them; and random bytes, another place of the same data, or another
// photo's data, from where the data stands, seldom for long.
TEST(CodeScreen, ParsesEveryPhotoToItsEoi) {
  const std::vector<Bytes> photos = screened_photos();
  unsigned screened = 0;
  unsigned rejected = 0;
  for (const Bytes& photo : photos) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(photo.data());
    const std::size_t data = scan_data_start(photo);
    CodeScreen screen;
    if (!screen.set_up(bytes, data)) continue;
    ++screened;
    CodeScreen::State state;
    state.valid = true;
    // In stretches, as the rebuilder parses a chain.
    CodeScreen::Verdict verdict = CodeScreen::Verdict::CODES;
    std::size_t at = data;
    for (; at < photo.size() && verdict == CodeScreen::Verdict::CODES; at += 777)
      verdict = screen.parse(state, bytes + at, std::min<std::size_t>(777, photo.size() - at));
    EXPECT_EQ(verdict, CodeScreen::Verdict::MARKER) << "photo " << screened;
    EXPECT_GE(at + 777, photo.size() - 2) << "photo " << screened;
    // From the middle of its data, another place of it is rarely its codes for 1 KB.
    CodeScreen::State middle;
    middle.valid = true;
    const std::size_t half = data + (photo.size() - data) / 2;
    ASSERT_EQ(screen.parse(middle, bytes + data, half - data), CodeScreen::Verdict::CODES);
    for (std::size_t shift = 1; shift < 40; ++shift) {
      CodeScreen::State wrong = middle;
      const std::size_t from = half + shift * 97;
      if (from + 1024 >= photo.size()) break;
      if (screen.parse(wrong, bytes + from, 1024) == CodeScreen::Verdict::NOT_CODES) ++rejected;
    }
  }
  EXPECT_GE(screened, 3u);
  EXPECT_GT(rejected, 0u);
}

// The code screen tells the end of a photo's scan exactly: its data parsed from the start stands
// at the EOI with every MCU counted and only padding ones left; with its last data byte left out,
// a byte more before the EOI, or its padding bits cleared, it does not.
TEST(CodeScreen, EndsTheScanOnlyAtItsLastMcuWithItsPadding) {
  const std::vector<Bytes> photos = screened_photos();
  unsigned screened = 0;
  unsigned padded = 0;
  for (const Bytes& photo : photos) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(photo.data());
    const std::size_t data = scan_data_start(photo);
    CodeScreen screen;
    if (!screen.set_up(bytes, data)) continue;
    ++screened;
    // Parsed from its data's start, whole, to just past its EOI.
    const auto parse = [&screen](const Bytes& stream, std::size_t from, std::size_t& stopped) {
      CodeScreen::State state;
      state.valid = true;
      stopped = 0;
      const auto verdict =
          screen.parse(state, reinterpret_cast<const unsigned char*>(stream.data()) + from,
                       stream.size() - from, &stopped);
      return std::make_pair(verdict, state);
    };
    std::size_t stopped = 0;
    const auto [verdict, state] = parse(photo, data, stopped);
    ASSERT_EQ(verdict, CodeScreen::Verdict::MARKER) << "photo " << screened;
    // Some camera photos hold a byte or more past their EOI.
    ASSERT_LE(data + stopped, photo.size()) << "photo " << screened;
    EXPECT_EQ(photo.substr(data + stopped - 2, 2), "\xFF\xD9") << "photo " << screened;
    EXPECT_EQ(state.mcus, screen.mcus()) << "photo " << screened;
    EXPECT_TRUE(screen.ends_scan(state)) << "photo " << screened;

    // The last data byte: FF bytes before a marker are fill.
    std::size_t last = data + stopped - 3;
    while (last > data && photo[last] == '\xFF') --last;
    const bool stuffed_last = photo[last] == '\0' && photo[last - 1] == '\xFF';
    if (!stuffed_last) {
      Bytes shorter = photo;
      shorter.erase(last, 1);
      const auto [v, s] = parse(shorter, data, stopped);
      EXPECT_FALSE(v == CodeScreen::Verdict::MARKER && stopped > 0 && screen.ends_scan(s))
          << "photo " << screened << " without its last data byte";
    }
    Bytes longer = photo;
    longer.insert(last + 1, 1, '\x5A');
    {
      const auto [v, s] = parse(longer, data, stopped);
      EXPECT_FALSE(v == CodeScreen::Verdict::MARKER && stopped > 0 && screen.ends_scan(s))
          << "photo " << screened << " with a byte more";
    }
    if (state.length > 0 && !stuffed_last) {
      ++padded;
      Bytes cleared = photo;
      cleared[last] =
          static_cast<char>(static_cast<unsigned char>(photo[last]) & ~((1u << state.length) - 1));
      const auto [v, s] = parse(cleared, data, stopped);
      EXPECT_FALSE(v == CodeScreen::Verdict::MARKER && stopped > 0 && screen.ends_scan(s))
          << "photo " << screened << " with its padding cleared";
    }
  }
  EXPECT_GE(screened, 3u);
  // Among the camera photos some end with padding bits.
  if (std::filesystem::is_directory(corpus_dir())) {
    EXPECT_GT(padded, 0u);
  }
}

// A source that says to stop while the decoder works through one stretch holding a progressive
// photo's every scan: decoding ends there, as a fault with no message, without reading on.
class OneStretch final : public decode::ByteSource {
 public:
  OneStretch(const Bytes& image, std::size_t asked_before_stop)
      : image_(image), asked_before_stop_(asked_before_stop) {}
  std::span<const unsigned char> next() override {
    if (given_) return {};
    given_ = true;
    return {reinterpret_cast<const unsigned char*>(image_.data()), image_.size()};
  }
  bool stop_now() override { return ++asked_ > asked_before_stop_; }
  std::size_t asked() const { return asked_; }

 private:
  const Bytes& image_;
  std::size_t asked_before_stop_;
  std::size_t asked_ = 0;
  bool given_ = false;
};

TEST(DecoderStop, IsAskedWithinOneStretchOfManyScans) {
  std::vector<jpeg_scan_info> script = many_scans();
  script.resize(200);  // under the cap
  const Bytes image = encode(Encoding{.progressive = true, .script = script});
  // Decoded whole when the source never says to stop, asked many times over.
  OneStretch never(image, SIZE_MAX);
  EXPECT_EQ(decode::decode_stream(never, 0, nullptr).end, decode::Decoded::End::WHOLE);
  EXPECT_GT(never.asked(), script.size());
  // Ended at the 50th time it is asked: among the first scans, well before the EOI.
  OneStretch soon(image, 49);
  const decode::Decoded stopped = decode::decode_stream(soon, 0, nullptr);
  EXPECT_EQ(stopped.end, decode::Decoded::End::FAULT);
  EXPECT_EQ(stopped.message, "");
  EXPECT_EQ(soon.asked(), 50u);
}

}  // namespace
