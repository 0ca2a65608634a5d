// Real camera photos shared by the team: each alone must give exactly its recorded output, and
// all of them together in a disk-image-like file must come back byte for byte.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>

#include "fuzz/scan_invariants.h"
#include "tests/e2e.h"

namespace {

using namespace test;
namespace fs = std::filesystem;

#define SKIP_WITHOUT_CORPUS()                                                                      \
  if (corpus_dir().empty()) {                                                                      \
    GTEST_SKIP() << "the shared photo corpus (../shared/corpus beside the source tree) is absent"; \
  }

std::vector<std::string> photo_names() {
  std::vector<std::string> names;
  if (corpus_dir().empty()) return names;
  for (const auto& entry : fs::directory_iterator(corpus_dir())) {
    if (entry.path().extension() == ".jpg") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// "sha256  size  name" for every file in `dir` but `input`, sorted by name.
std::string digest_lines(const std::string& dir, const std::string& input) {
  std::string lines;
  for (const std::string& name : list_dir(dir)) {
    if (name == input) continue;
    const Bytes bytes = read_file(dir + "/" + name);
    lines += sha256_hex(bytes) + "  " + std::to_string(bytes.size()) + "  " + name + "\n";
  }
  return lines;
}

class CameraPhoto : public testing::TestWithParam<std::string> {};

TEST_P(CameraPhoto, GivesItsRecordedOutput) {
  const std::string& name = GetParam();
  TempDir dir;
  write_file(dir / name, read_file(corpus_dir() + "/" + name));
  const RunResult run = run_kavrel({name}, dir.path());
  EXPECT_EQ(run.out + digest_lines(dir.path(), name),
            read_file(corpus_dir() + "/expected/" + name + ".txt"));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

// Real files find exactly what walking every candidate from its SOI finds: nothing in them
// comes near what the remembered walks cannot hold.
TEST_P(CameraPhoto, FindsWhatEveryCandidateWalkedFinds) {
  EXPECT_EQ(fuzz::check_scan(read_file(corpus_dir() + "/" + GetParam()), ScanOptions{}), "");
}

INSTANTIATE_TEST_SUITE_P(Corpus, CameraPhoto, testing::ValuesIn(photo_names()),
                         [](const testing::TestParamInfo<std::string>& param) {
                           std::string id = param.param.substr(0, param.param.size() - 4);
                           std::replace_if(
                               id.begin(), id.end(),
                               [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
                               '_');
                           return id;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CameraPhoto);

TEST(CameraPhotoCorpus, IsPresent) { SKIP_WITHOUT_CORPUS(); }

// An image the tool writes for a photo alone: offset in the photo, size, dimension text.
struct Expected {
  std::size_t offset;
  std::size_t size;
  std::string dims;
};

// The images recorded for `photo`, read from the names of its recorded output files.
std::vector<Expected> recorded_images(const std::string& photo) {
  std::vector<Expected> images;
  std::istringstream lines(read_file(corpus_dir() + "/expected/" + photo + ".txt"));
  const std::string prefix = photo + "_";
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string digest, name;
    std::size_t size = 0;
    if (!(words >> digest >> size >> name) || digest.size() != 64 || name.rfind(prefix, 0) != 0)
      continue;
    const std::string rest = name.substr(prefix.size());  // OFFSET_DIMS_0.jpg
    const std::size_t dims_end = rest.rfind('_');
    images.push_back(
        {std::stoul(rest.substr(0, 8), nullptr, 16), size, rest.substr(9, dims_end - 9)});
  }
  return images;
}

// A disk image: photos at sector offsets between random data (like compressed files), zero
// sectors and text. One photo lies between the two fragments of another, one right after a
// photo cut short. Every whole photo comes back with its thumbnails, byte for byte, and so do
// the complete thumbnails of the broken ones.
TEST(DiskImage, RecoversEveryPhotoWithItsThumbnails) {
  SKIP_WITHOUT_CORPUS();
  std::mt19937 random(20261221);
  Bytes disk;
  auto fill_random = [&](std::size_t sectors) {
    for (std::size_t i = 0; i < sectors * 512; ++i)
      disk.push_back(static_cast<char>(random() & 0xFF));
  };
  auto align = [&] { disk.resize((disk.size() + 511) / 512 * 512, '\0'); };
  struct Placed {
    std::string photo;
    std::size_t base;  // where the photo's offset 0 falls in the disk
    std::size_t from;  // the photo's bytes from..from+length are present
    std::size_t length;
  };
  std::vector<Placed> placed;
  auto place = [&](const std::string& photo, std::size_t from, std::size_t length) {
    align();
    placed.push_back({photo, disk.size() - from, from, length});
    disk += read_file(corpus_dir() + "/" + photo).substr(from, length);
  };

  const std::vector<std::string> photos = photo_names();
  for (const std::string& photo : photos) {
    fill_random(1 + random() % 8);
    disk += "Some text between files, as a file system leaves it.\n";
    align();
    disk.append(512 * (random() % 4), '\0');
    place(photo, 0, fs::file_size(corpus_dir() + "/" + photo));
  }
  // Nikon_D70 cut in its scan data, then a whole photo, then the rest of it.
  const std::size_t nikon = fs::file_size(corpus_dir() + "/Nikon_D70.jpg");
  const std::size_t cut = nikon * 3 / 4 / 512 * 512;
  fill_random(3);
  place("Nikon_D70.jpg", 0, cut);
  place("Canon_40D.jpg", 0, fs::file_size(corpus_dir() + "/Canon_40D.jpg"));
  place("Nikon_D70.jpg", cut, nikon - cut);
  // A photo cut short, and a whole one right after it.
  const std::size_t dsc = fs::file_size(corpus_dir() + "/gps-DSCN0010.jpg");
  place("gps-DSCN0010.jpg", 0, dsc / 2);
  place("Fujifilm_FinePix_E500.jpg", 0, fs::file_size(corpus_dir() + "/Fujifilm_FinePix_E500.jpg"));
  fill_random(5);

  TempDir dir;
  write_file(dir / "disk.img", disk);
  const RunResult run = run_kavrel({"disk.img"}, dir.path());
  EXPECT_EQ(run.status, 0);

  // What must be there: every image recorded for a photo, wherever all its bytes are present.
  for (const Placed& p : placed) {
    const Bytes photo = read_file(corpus_dir() + "/" + p.photo);
    for (const Expected& image : recorded_images(p.photo)) {
      if (image.offset < p.from || image.offset + image.size > p.from + p.length) continue;
      const std::string name = output_name("disk.img", p.base + image.offset, image.dims);
      ASSERT_TRUE(fs::exists(dir / name))
          << p.photo << " image at " << image.offset << " missing: " << name;
      EXPECT_EQ(read_file(dir / name), photo.substr(image.offset, image.size)) << name;
    }
  }

  // Nothing written is wrong: each file is the disk's bytes at the offset its name carries, a
  // whole SOI..EOI run, and there is one report line for each.
  std::size_t written = 0;
  for (const std::string& name : list_dir(dir.path())) {
    if (name == "disk.img") continue;
    ++written;
    const Bytes bytes = read_file(dir / name);
    const std::size_t offset = std::stoul(name.substr(9, 8), nullptr, 16);
    EXPECT_EQ(disk.compare(offset, bytes.size(), bytes), 0) << name;
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xD8") << name;
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\xFF\xD9") << name;
  }
  EXPECT_NE(run.out.find("-> done, " + std::to_string(written) + " JPEG file(s) found\n"),
            std::string::npos);
  EXPECT_EQ(fuzz::check_scan(disk, ScanOptions{}), "");
}

}  // namespace
