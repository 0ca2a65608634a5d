// The output folder on its own: each content written once, the rest listed with the output that
// holds it; a new output made in the work folder and moved to its name, never replacing a file
// there, which is kept only when it holds the same bytes.
#include <sys/stat.h>

#include <memory>

#include "platform/folders.h"
#include "recover/check/digest.h"
#include "recover/output/output_folder.h"
#include "tests/recover_support.h"

namespace {

using namespace test;

constexpr char INPUT[] = "disk.img";

std::string digest_of(const Bytes& bytes) {
  Digest hash;
  hash.add(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hash.finish();
}

// A whole image of the input at `offset`, 64x40 pixels, with the digest of `bytes`.
Row image_row(std::uint64_t offset, const Bytes& bytes) {
  Row row;
  row.offset = offset;
  row.length = bytes.size();
  row.has_dimensions = true;
  row.width = 64;
  row.height = 40;
  row.digest = digest_of(bytes);
  return row;
}

// An output folder, and the state's work folder, in a fresh temporary folder; the input's
// folder begun.
class OutputFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((dir_ / "out").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((dir_ / "work").c_str(), 0777), 0);
    out_ = platform::open_folder(platform::CURRENT_FOLDER, dir_ / "out");
    work_ = platform::open_folder(platform::CURRENT_FOLDER, dir_ / "work");
    ASSERT_NE(out_, platform::NO_FOLDER);
    ASSERT_NE(work_, platform::NO_FOLDER);
    folder_ = std::make_unique<OutputFolder>(out_, work_, 2);
    OutputError error;
    ASSERT_TRUE(folder_->begin_input(INPUT, error)) << error.file;
  }
  void TearDown() override {
    folder_.reset();
    if (out_ != platform::NO_FOLDER) platform::close_folder(out_);
    if (work_ != platform::NO_FOLDER) platform::close_folder(work_);
  }

  // Keeps `row` with `bytes` as what the writer writes; counts the writer's calls.
  OutputFolder::Kept keep(Row& row, const Bytes& bytes, OutputError& error) {
    return folder_->keep(
        row, numbers_,
        [&](OutputFile& output) {
          ++writes_;
          output.write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
          return true;
        },
        error);
  }

  std::string out(const std::string& name) const { return dir_ / ("out/" + name); }
  std::vector<std::string> work_files() const { return list_dir(dir_ / "work"); }

  TempDir dir_;
  platform::Folder out_ = platform::NO_FOLDER;
  platform::Folder work_ = platform::NO_FOLDER;
  std::unique_ptr<OutputFolder> folder_;
  std::uint64_t numbers_ = 7;
  int writes_ = 0;
};

TEST_F(OutputFolderTest, NewBytesGetAnOutputOfTheirOwn) {
  const Bytes bytes = "the bytes of an image";
  Row row = image_row(0x200, bytes);
  OutputError error;
  EXPECT_EQ(keep(row, bytes, error), OutputFolder::Kept::NEW);
  EXPECT_EQ(row.filename, "disk.img/whole/0000000000000200_64x40.jpg");
  EXPECT_FALSE(row.duplicate);
  EXPECT_EQ(read_file(out(row.filename)), bytes);
  EXPECT_EQ(work_files(), std::vector<std::string>{});
  EXPECT_EQ(numbers_, 8u);  // the work copy took a number
  EXPECT_TRUE(folder_->sync({}));
}

TEST_F(OutputFolderTest, TheSameBytesAgainAreListedWithTheEarlierOutput) {
  const Bytes bytes = "the bytes of an image";
  Row first = image_row(0x200, bytes);
  Row second = image_row(0x9000, bytes);
  OutputError error;
  ASSERT_EQ(keep(first, bytes, error), OutputFolder::Kept::NEW);
  EXPECT_EQ(keep(second, bytes, error), OutputFolder::Kept::DUPLICATE);
  EXPECT_TRUE(second.duplicate);
  EXPECT_EQ(second.filename, first.filename);
  EXPECT_EQ(writes_, 1);
  EXPECT_EQ(numbers_, 8u);
  EXPECT_EQ(list_dir(out("disk.img/whole")),
            std::vector<std::string>{"0000000000000200_64x40.jpg"});
}

TEST_F(OutputFolderTest, AnEarlierRunsOutputIsKnownByItsDigest) {
  const Bytes bytes = "written by the run before";
  folder_->known(digest_of(bytes), "disk.img/whole/0000000000000010_64x40.jpg");
  Row row = image_row(0x400, bytes);
  OutputError error;
  EXPECT_EQ(keep(row, bytes, error), OutputFolder::Kept::DUPLICATE);
  EXPECT_EQ(row.filename, "disk.img/whole/0000000000000010_64x40.jpg");
  EXPECT_EQ(writes_, 0);
}

TEST_F(OutputFolderTest, BytesThatCannotBeReadLeaveNothing) {
  Row row = image_row(0x200, "never read");
  OutputError error;
  const auto unreadable = [](OutputFile& output) {
    output.write(reinterpret_cast<const unsigned char*>("part"), 4);
    return false;
  };
  EXPECT_EQ(folder_->keep(row, numbers_, unreadable, error), OutputFolder::Kept::NOT_READ);
  EXPECT_EQ(error.file, "");
  EXPECT_EQ(work_files(), std::vector<std::string>{});
  EXPECT_EQ(list_dir(out("disk.img/whole")), std::vector<std::string>{});
  // Nothing was kept: the same bytes, readable now, get their output.
  const Bytes bytes = "never read";
  EXPECT_EQ(keep(row, bytes, error), OutputFolder::Kept::NEW);
}

TEST_F(OutputFolderTest, AClassFolderThatCannotBeMadeFails) {
  write_file(out("disk.img/whole"), "a file where the folder goes");
  const Bytes bytes = "the bytes of an image";
  Row row = image_row(0x200, bytes);
  OutputError error;
  EXPECT_EQ(keep(row, bytes, error), OutputFolder::Kept::FAILED);
  EXPECT_EQ(error.file, "disk.img/whole");
  EXPECT_STREQ(error.message, "cannot create the folder: %s");
  EXPECT_FALSE(error.cause.empty());
  EXPECT_EQ(writes_, 0);
}

// A file already under the output's name, as a run cut short before its checkpoint leaves it.
struct TakenCase {
  const char* name;
  bool same_bytes;
  OutputFolder::Kept kept;
  std::vector<std::string> work_left;  // the work copy stays when the name is not its own
};

void PrintTo(const TakenCase& taken, std::ostream* os) { *os << taken.name; }

class OutputFolderTakenName : public OutputFolderTest,
                              public ::testing::WithParamInterface<TakenCase> {};

TEST_P(OutputFolderTakenName, AFileUnderTheNameIsNeverReplaced) {
  const Bytes bytes = "the bytes of an image";
  const Bytes there = GetParam().same_bytes ? bytes : Bytes("other bytes");
  const std::string name = "disk.img/whole/0000000000000200_64x40.jpg";
  ASSERT_EQ(::mkdir(out("disk.img/whole").c_str(), 0777), 0);
  write_file(out(name), there);
  Row row = image_row(0x200, bytes);
  OutputError error;
  EXPECT_EQ(keep(row, bytes, error), GetParam().kept);
  EXPECT_EQ(read_file(out(name)), there);
  EXPECT_EQ(work_files(), GetParam().work_left);
  if (GetParam().kept == OutputFolder::Kept::FAILED) {
    EXPECT_EQ(error.file, name);
    EXPECT_STREQ(error.message, "exists already with other bytes: left as it is");
    EXPECT_EQ(error.cause, "");
  } else {
    EXPECT_EQ(row.filename, name);
    // Found again by its bytes.
    Row again = image_row(0x800, bytes);
    EXPECT_EQ(keep(again, bytes, error), OutputFolder::Kept::DUPLICATE);
  }
}

INSTANTIATE_TEST_SUITE_P(Taken, OutputFolderTakenName,
                         ::testing::ValuesIn(std::vector<TakenCase>{
                             {"SameBytesAreKept", true, OutputFolder::Kept::NEW, {}},
                             {"OtherBytesHalt", false, OutputFolder::Kept::FAILED, {"7.jpg"}},
                         }),
                         [](const ::testing::TestParamInfo<TakenCase>& taken) {
                           return std::string(taken.param.name);
                         });

}  // namespace
