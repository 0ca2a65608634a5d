// --range: the runs over any split of an input find together exactly the images of the run
// over the whole input, with the same bytes and the same report rows. Only which output holds
// a duplicate's bytes depends on the run: each writes the first image with given bytes that it
// meets itself.
#include <random>

#include "tests/jpeg_builder.h"
#include "tests/recover_support.h"

namespace {

using namespace test;

// A row without what depends on the run: which file holds the bytes.
ReportRow own_part(ReportRow row) {
  row.filename.clear();
  row.duplicate_of.clear();
  return row;
}

struct Run {
  std::vector<ReportRow> rows;
};

// The rows of a run of the input in `dir` into `out`, each checked against the input: the file
// it names holds its bytes, and it is a duplicate exactly when an earlier row of the same run
// has the same bytes.
std::vector<ReportRow> checked_run(const TempDir& dir, const Bytes& input, const std::string& out,
                                   const std::vector<std::string>& range) {
  std::vector<std::string> args = range;
  args.insert(args.end(), {"--no-rebuild", "-j", "2", "-o", out, "input.bin"});
  const RunResult run = run_recover(args, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  const ReportContents report = read_report(dir / out + "/report.xml");
  std::map<std::string, std::string> first;  // sha256 -> filename
  for (const ReportRow& row : report.rows) {
    EXPECT_EQ(read_file(dir / out + "/" + row.filename), input.substr(row.offset, row.length));
    const auto earlier = first.find(row.sha256);
    EXPECT_EQ(!row.duplicate_of.empty(), earlier != first.end()) << row.offset;
    if (earlier == first.end()) first[row.sha256] = row.filename;
  }
  return report.rows;
}

void expect_splits_add_up(const Bytes& input, int splits, std::uint64_t seed) {
  TempDir dir(memory_folder());
  write_file(dir / "input.bin", input);
  const std::vector<ReportRow> whole = checked_run(dir, input, "whole", {});
  ASSERT_GT(whole.size(), 5u);
  // Cuts at random, and where they matter most: at an image's first byte, and either side.
  std::vector<std::uint64_t> edges;
  for (const ReportRow& row : whole) {
    for (std::uint64_t at : {row.offset - 1, row.offset, row.offset + 1, row.offset + 2}) {
      if (at > 0 && at < input.size()) edges.push_back(at);
    }
  }
  std::mt19937_64 random(seed);
  for (int split = 0; split < splits; ++split) {
    std::vector<std::uint64_t> cuts;
    const int count = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < count; ++i)
      cuts.push_back(random() % 2 == 0 ? edges[random() % edges.size()]
                                       : 1 + random() % (input.size() - 1));
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<ReportRow> joined;
    for (std::size_t part = 0; part <= cuts.size(); ++part) {
      const std::string start = part == 0 ? "" : std::to_string(cuts[part - 1]);
      const std::string end = part == cuts.size() ? "" : std::to_string(cuts[part]);
      const std::string out = "split" + std::to_string(split) + "_" + std::to_string(part);
      for (const ReportRow& row : checked_run(dir, input, out, {"--range=" + start + ":" + end}))
        joined.push_back(row);
      std::filesystem::remove_all(dir / out);
    }
    ASSERT_EQ(joined.size(), whole.size()) << "split " << split;
    for (std::size_t i = 0; i < whole.size(); ++i)
      ASSERT_EQ(own_part(joined[i]), own_part(whole[i])) << "split " << split << " row " << i;
  }
}

// The fixtures one after another, a photo inside another's segment, damaged and unchecked ones.
Bytes fixture_input() {
  Bytes input;
  for (const Bytes& photo : test_photos()) {
    if (photo.size() > 40000) continue;
    input += photo + random_bytes(input.size(), 333);
  }
  const Bytes holder = jpeg::SOI + jpeg::app(1, random_bytes(8, 20) + photo_bytes()) +
                       jpeg::frame(8, 8, 1) + jpeg::dht() + jpeg::sos() + jpeg::scan_data() +
                       jpeg::EOI;
  input += holder + jpeg::SOI + jpeg::frame(8, 8, 1, 0xC3) + jpeg::dht() + jpeg::sos() +
           jpeg::scan_data() + jpeg::EOI;
  const Bytes photo = read_file(fixture_path("baseline.jpg"));
  return input + photo.substr(0, 1200) + jpeg::EOI + Bytes(700, '\0') + photo;
}

TEST(RecoverSplit, FixturesSplitAnywhereAddUp) { expect_splits_add_up(fixture_input(), 150, 1); }

TEST(RecoverSplit, ADiskLikeInputSplitAnywhereAddsUp) {
  expect_splits_add_up(disk_like(5, 2 << 20, test_photos()), 150, 2);
}

}  // namespace
