// A scan with an SOI limit stops its search there: it takes the images whose SOI lies before
// the limit, however far they reach, and reads no further in search of others.
#include "carving/scanner.h"
#include "carving/workspace.h"
#include "tests/jpeg_builder.h"
#include "tests/param_names.h"
#include "tests/recover_support.h"

namespace {

using namespace test;

struct Found {
  std::vector<std::uint64_t> starts;
  std::uint64_t stopped_at = 0;  // where the input stood when the scan returned
};

Found scan_with_limit(const Bytes& input, std::uint64_t limit, ReadPath path) {
  TempDir dir;
  write_file(dir / "input.bin", input);
  Workspace& space = workspace();
  InputStream stream(space.block_capacity, path, space.read_blocks);
  EXPECT_TRUE(stream.open((dir / "input.bin").c_str()));
  FileScan scan("input.bin", stream);
  Found found;
  scan_images(
      scan,
      ImageSink{[](FileScan& s, void* starts) {
                  static_cast<std::vector<std::uint64_t>*>(starts)->push_back(s.image_start);
                },
                &found.starts},
      limit);
  found.stopped_at = stream.offset();
  return found;
}

struct LimitCase {
  const char* name;
  Bytes input;
  std::uint64_t limit;
  std::vector<std::uint64_t> starts;
};

const Bytes IMAGE = jpeg::image(8, 8);
// FF bytes up to just before the limit of 100, then D8: the SOI's FF is the last one.
const Bytes FILL_TO_LIMIT = Bytes(90, '\0') + Bytes(10, '\xFF') + "\xD8" + IMAGE.substr(2);

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class ScanLimit : public testing::TestWithParam<std::tuple<LimitCase, ReadPath>> {};

TEST_P(ScanLimit, TakesTheImagesBeforeItAndSearchesNoFurther) {
  const auto& [c, path] = GetParam();
  const Found found = scan_with_limit(c.input, c.limit, path);
  EXPECT_EQ(found.starts, c.starts);
  // Past the limit the search reads at most the byte after an FF just before it; an image
  // taken is walked to its end.
  std::uint64_t reach = c.limit + 1;
  for (std::uint64_t start : c.starts) reach = std::max<std::uint64_t>(reach, start + IMAGE.size());
  EXPECT_LE(found.stopped_at, reach);
}

const LimitCase LIMIT_CASES[] = {
    {"NothingButZerosAfter", IMAGE + Bytes(4 << 20, '\0'), 1000, {0}},
    {"ImageReachesPastTheLimit", Bytes(50, '\0') + IMAGE + Bytes(1 << 20, '\0'), 60, {50}},
    {"ImageAtTheLimit", Bytes(100, '\0') + IMAGE + Bytes(1 << 20, '\0'), 100, {}},
    {"ImageJustBefore", Bytes(99, '\0') + IMAGE + Bytes(1 << 20, '\0'), 100, {99}},
    {"FillEndsJustBeforeTheLimit", FILL_TO_LIMIT + Bytes(1 << 20, '\0'), 100, {99}},
    {"FillRunsPastTheLimit", FILL_TO_LIMIT + Bytes(1 << 20, '\0'), 99, {}},
    {"FillRunsFarPastTheLimit", Bytes(10, '\0') + Bytes(2 << 20, '\xFF') + IMAGE, 20, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ScanLimit,
                         testing::Combine(testing::ValuesIn(LIMIT_CASES),
                                          testing::Values(ReadPath::BYTES, ReadPath::FAST)),
                         [](const testing::TestParamInfo<std::tuple<LimitCase, ReadPath>>& param) {
                           return std::string(std::get<0>(param.param).name) + "_" +
                                  path_name(std::get<1>(param.param));
                         });

}  // namespace
