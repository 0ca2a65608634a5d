// Checking an image by decoding it with libjpeg-turbo: whole, damaged (where), or a kind the
// library cannot decode; and the SHA-256 of every byte, whatever the decoder needed.
#include <fcntl.h>
#include <unistd.h>

#include "recover/check/jpeg_check.h"
#include "tests/jpeg_builder.h"
#include "tests/recover_support.h"

namespace {

using namespace test;

// Where the entropy-coded data of the image's first scan starts: past the SOS segment.
std::size_t data_start(const Bytes& image) {
  const std::size_t sos = image.find("\xFF\xDA");
  const std::size_t length = std::size_t{static_cast<unsigned char>(image[sos + 2])} << 8 |
                             std::size_t{static_cast<unsigned char>(image[sos + 3])};
  return sos + 2 + length;
}

Bytes baseline() { return read_file(fixture_path("baseline.jpg")); }

// The baseline photo cut in the middle of its data, ended with an EOI.
Bytes cut_short() {
  const Bytes image = baseline();
  const std::size_t cut = (data_start(image) + image.size()) / 2;
  return image.substr(0, cut) + jpeg::EOI;
}

// The baseline photo with bytes the data does not need before its EOI.
Bytes with_extra_bytes() {
  const Bytes image = baseline();
  return image.substr(0, image.size() - 2) + Bytes(100, '\x55') + jpeg::EOI;
}

Bytes frame_kind(int code, int precision) {
  return jpeg::SOI + jpeg::frame(8, 8, 1, code, precision) + jpeg::dht() + jpeg::sos() +
         jpeg::scan_data() + jpeg::EOI;
}

struct CheckCase {
  const char* name;
  std::function<Bytes()> image;
  ImageState state;
  std::uint64_t failed_from, failed_to;  // DAMAGED: the range failed_at lies in
  std::string message;                   // not WHOLE: what the decoder says, when it is known
  bool has_dimensions;
  std::uint32_t width, height;
};

Check check_bytes(const Bytes& image, std::uint64_t min_pixels = 0) {
  TempDir dir;
  write_file(dir / "image.jpg", image);
  const int fd = ::open((dir / "image.jpg").c_str(), O_RDONLY);
  ImageChecker checker;
  Check check;
  EXPECT_TRUE(checker.check(fd, 0, image.size(), min_pixels, check));
  ::close(fd);
  return check;
}

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class RecoverCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(RecoverCheck, SaysWhatTheDecoderFound) {
  const CheckCase& c = GetParam();
  const Bytes image = c.image();
  const Check check = check_bytes(image);
  EXPECT_EQ(check.state, c.state) << check.message;
  if (c.state == ImageState::DAMAGED) {
    EXPECT_GE(check.failed_at, c.failed_from) << check.message;
    EXPECT_LE(check.failed_at, c.failed_to) << check.message;
  } else {
    EXPECT_EQ(check.failed_at, 0u);
  }
  if (c.state == ImageState::WHOLE) {
    EXPECT_EQ(check.message, "");
  } else {
    EXPECT_NE(check.message, "");
  }
  if (!c.message.empty()) {
    EXPECT_EQ(check.message, c.message);
  }
  EXPECT_EQ(check.has_dimensions, c.has_dimensions);
  EXPECT_EQ(check.width, c.width);
  EXPECT_EQ(check.height, c.height);
  EXPECT_EQ(hex_of(check.digest), sha256_hex(image));
  EXPECT_FALSE(check.too_few_pixels);
}

Bytes fixture(const char* name) { return read_file(fixture_path(name)); }

const CheckCase CHECK_CASES[] = {
    {"Baseline", [] { return fixture("baseline.jpg"); }, ImageState::WHOLE, 0, 0, "", true, 64, 40},
    {"Progressive", [] { return fixture("progressive.jpg"); }, ImageState::WHOLE, 0, 0, "", true,
     64, 40},
    {"Arithmetic", [] { return fixture("arithmetic.jpg"); }, ImageState::WHOLE, 0, 0, "", true, 64,
     40},
    {"Restarts", [] { return fixture("restart.jpg"); }, ImageState::WHOLE, 0, 0, "", true, 64, 40},
    {"Grey", [] { return fixture("grayscale.jpg"); }, ImageState::WHOLE, 0, 0, "", true, 64, 40},
    {"Thumbnail", [] { return thumb_bytes(); }, ImageState::WHOLE, 0, 0, "", true, 32, 24},
    {"PhotoHoldingAThumbnail", [] { return photo_bytes(); }, ImageState::WHOLE, 0, 0, "", true, 160,
     120},
    // The decoder meets the EOI where data should go on: at the cut, give or take what it read
    // ahead.
    {"CutShort", cut_short, ImageState::DAMAGED,
     (data_start(baseline()) + baseline().size()) / 2 - 16,
     (data_start(baseline()) + baseline().size()) / 2 + 2, "", true, 64, 40},
    // The data ends where it should, then bytes follow: the damage is where they begin, give or
    // take the few bytes the decoder reads ahead.
    {"ExtraBytes", with_extra_bytes, ImageState::DAMAGED, baseline().size() - 2 - 8,
     baseline().size() - 2 + 8, "", true, 64, 40},
    {"ScanBeforeFrame",
     [] { return jpeg::SOI + jpeg::dht() + jpeg::sos() + jpeg::scan_data() + jpeg::EOI; },
     ImageState::DAMAGED, 0, 60, "Invalid JPEG file structure: SOS before SOF", false, 0, 0},
    {"NoScan", [] { return jpeg::SOI + jpeg::frame(8, 8, 1) + jpeg::EOI; }, ImageState::DAMAGED, 0,
     30, "", true, 8, 8},
    {"TwelveBit", [] { return frame_kind(0xC1, 12); }, ImageState::UNCHECKED, 0, 0,
     "Unsupported JPEG data precision 12", true, 8, 8},
    {"Lossless", [] { return frame_kind(0xC3, 8); }, ImageState::UNCHECKED, 0, 0,
     "Unsupported JPEG process: SOF type 0xc3", false, 0, 0},
    {"Hierarchical", [] { return frame_kind(0xC5, 8); }, ImageState::UNCHECKED, 0, 0,
     "Unsupported JPEG process: SOF type 0xc5", false, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, RecoverCheck, testing::ValuesIn(CHECK_CASES),
                         [](const auto& param) { return std::string(param.param.name); });

// An image under the pixels asked for is not decoded past its header.
TEST(RecoverCheckPixels, StopsAtTheHeaderOfASmallImage) {
  const Check check = check_bytes(photo_bytes(), 160 * 120 + 1);
  EXPECT_TRUE(check.too_few_pixels);
  EXPECT_EQ(check.width, 160u);
  EXPECT_EQ(check.height, 120u);
  EXPECT_FALSE(check_bytes(photo_bytes(), 160 * 120).too_few_pixels);
}

// An image whose bytes cannot all be read is a read failure, not a damaged image.
TEST(RecoverCheckPixels, AShortFileIsAFailure) {
  TempDir dir;
  write_file(dir / "image.jpg", baseline());
  const int fd = ::open((dir / "image.jpg").c_str(), O_RDONLY);
  ImageChecker checker;
  Check check;
  EXPECT_FALSE(checker.check(fd, 0, baseline().size() + 1, 0, check));
  ::close(fd);
}

// End to end, each class goes to its folder, nested images apart whatever their state.
TEST(RecoverCheckFolders, EachClassInItsFolder) {
  TempDir dir;
  const Bytes padding = random_bytes(3, 700);
  const Bytes input = padding + cut_short() + padding + frame_kind(0xC3, 8) + padding +
                      frame_kind(0xC1, 12) + padding + photo_bytes();
  write_file(dir / "card.img", input);
  const RunResult run = run_recover({"--no-rebuild", "-o", "out", "card.img"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "card.img: 5 images: 1 whole, 1 damaged, 2 unchecked, 1 nested, 0 rebuilt; 0 "
            "duplicates; 0 first pieces tried; 0 joins tried\n");
  std::vector<std::string> files;
  for (const auto& [name, bytes] : tree(dir / "out")) {
    if (name.back() != '/' && name != "report.xml") files.push_back(name);
  }
  const std::size_t lossless = 2 * 700 + cut_short().size();
  const std::size_t twelve = lossless + frame_kind(0xC3, 8).size() + 700;
  const std::size_t photo = twelve + frame_kind(0xC1, 12).size() + 700;
  char expected[5][64];
  std::snprintf(expected[0], 64, "card.img/damaged/%016zX_64x40.jpg", std::size_t{700});
  std::snprintf(expected[1], 64, "card.img/nested/%016zX_32x24.jpg", photo + THUMB_OFFSET);
  std::snprintf(expected[2], 64, "card.img/unchecked/%016zX.jpg", lossless);
  std::snprintf(expected[3], 64, "card.img/unchecked/%016zX_8x8.jpg", twelve);
  std::snprintf(expected[4], 64, "card.img/whole/%016zX_160x120.jpg", photo);
  EXPECT_EQ(files, std::vector<std::string>(std::begin(expected), std::end(expected)));
}

}  // namespace
