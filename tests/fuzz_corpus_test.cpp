// The fuzz targets' seeds and every input they ever found fault with, replayed through the same
// invariant checks (the scan's at every buffer size), so that each finding stays fixed in every
// build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "fuzz/rebuild_input.h"
#include "fuzz/records_check.h"
#include "fuzz/scan_invariants.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;

// The files in `folders` (but the fixtures' notes and scripts), by path from the source folder.
std::vector<std::string> corpus_files(std::initializer_list<const char*> folders) {
  std::vector<std::string> files;
  for (const char* folder : folders) {
    const fs::path dir = fs::path(KAVREL_SOURCE_DIR) / folder;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const bool fixture_source =
          entry.path().extension() == ".md" || entry.path().extension() == ".sh";
      if (entry.is_regular_file() && !fixture_source)
        files.push_back(std::string(folder) + "/" + entry.path().filename().string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

class FuzzCorpus : public testing::TestWithParam<std::string> {};

TEST_P(FuzzCorpus, KeepsEveryInvariantAtEveryBufferSize) {
  const test::Bytes input = test::read_file(std::string(KAVREL_SOURCE_DIR) + "/" + GetParam());
  for (const std::size_t capacity : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                                     std::size_t{64}, std::size_t{4096}}) {
    for (const ReadPath read_path : {ReadPath::BYTES, ReadPath::FAST}) {
      EXPECT_EQ(fuzz::check_scan(input, ScanOptions{capacity, read_path}), "")
          << "with a buffer of " << capacity << " bytes";
    }
  }
}

// A test's name from a file's path.
std::string path_name(const testing::TestParamInfo<std::string>& param) {
  std::string id = param.param;
  std::replace_if(
      id.begin(), id.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
      '_');
  return id;
}

// The scan's seeds: the encoder-made fixtures and fuzz/seeds, and fuzz/regressions.
INSTANTIATE_TEST_SUITE_P(Files, FuzzCorpus,
                         testing::ValuesIn(corpus_files({"tests/fixtures", "fuzz/seeds",
                                                         "fuzz/regressions"})),
                         path_name);

class RebuildFuzzCorpus : public testing::TestWithParam<std::string> {};

TEST_P(RebuildFuzzCorpus, KeepsEveryInvariant) {
  const test::Bytes input = test::read_file(std::string(KAVREL_SOURCE_DIR) + "/" + GetParam());
  ASSERT_LE(input.size(), fuzz::MAX_REBUILD_INPUT);
  const fuzz::RebuildCheck check =
      fuzz::check_rebuild(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  EXPECT_EQ(check.broken, "");
}

// The rebuilding's seeds, the fixtures it is also run on, and fuzz/rebuild_regressions.
INSTANTIATE_TEST_SUITE_P(Files, RebuildFuzzCorpus,
                         testing::ValuesIn(corpus_files({"tests/fixtures", "fuzz/rebuild_seeds",
                                                         "fuzz/rebuild_regressions"})),
                         path_name);

class RecordsFuzzCorpus : public testing::TestWithParam<std::string> {};

TEST_P(RecordsFuzzCorpus, KeepsEveryInvariant) {
  const test::Bytes input = test::read_file(std::string(KAVREL_SOURCE_DIR) + "/" + GetParam());
  ASSERT_LE(input.size(), fuzz::MAX_RECORDS_INPUT);
  const auto* data = reinterpret_cast<const std::uint8_t*>(input.data());
  EXPECT_EQ(fuzz::check_records(fuzz::RecordsKind::NTFS, data, input.size()), "");
  EXPECT_EQ(fuzz::check_records(fuzz::RecordsKind::EXT4, data, input.size()), "");
}

// The record readers' seeds, and fuzz/records_regressions.
INSTANTIATE_TEST_SUITE_P(
    Files, RecordsFuzzCorpus,
    testing::ValuesIn(corpus_files({"fuzz/records_seeds", "fuzz/records_regressions"})), path_name);

}  // namespace
