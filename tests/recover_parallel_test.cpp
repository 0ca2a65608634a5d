// The scan of one input by several threads at once: the pieces give exactly the images a scan of
// them one after the other gives, and kavrel-recover's standard output and every file it writes
// are the same whatever --jobs says, on inputs whose images and nesting cross the pieces' ends,
// with --range too.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "carving/scanner.h"
#include "carving/workspace.h"
#include "recover/check/checkers.h"
#include "recover/check/jpeg_check.h"
#include "recover/run/carver.h"
#include "recover/run/parallel_scan.h"
#include "tests/jpeg_builder.h"
#include "tests/jpeg_encoder.h"
#include "tests/recover_support.h"

namespace {

using namespace test;
namespace fs = std::filesystem;

constexpr std::uint64_t PIECE = Carver::CHUNK;

// Every image found, in the order given, and where a read failed.
struct Found {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> images;
  bool failed = false;
  bool operator==(const Found&) const = default;
};

// One thread scanning [from, to) a piece at a time, each from its start with the limit at its
// end, as a run over each piece alone would.
Found scanned_in_order(const std::string& path, std::uint64_t from, std::uint64_t to,
                       std::uint64_t piece) {
  Found found;
  Workspace& space = workspace();
  InputStream input(space.block_capacity, ReadPath::FAST, space.read_blocks);
  EXPECT_TRUE(input.open(path.c_str()));
  FileScan scan(path.c_str(), input);
  for (std::uint64_t at = from; at < to; at += piece) {
    input.seek(at);
    scan_images(scan,
                ImageSink{[](FileScan& s, void* images) {
                            static_cast<decltype(found.images)*>(images)->emplace_back(
                                s.image_start, s.input.offset());
                          },
                          &found.images},
                std::min(to, at + piece));
  }
  found.failed = input.failed();
  return found;
}

Found scanned_by(unsigned threads, const std::string& path, std::uint64_t from, std::uint64_t to,
                 std::uint64_t piece) {
  Found found;
  ParallelScan scan(threads, 4096);
  EXPECT_TRUE(scan.open(path.c_str()));
  scan.start(from, to, piece);
  ScanPiece next;
  std::uint64_t expected_start = from;
  while (scan.next(next)) {
    EXPECT_EQ(next.start, expected_start);
    expected_start = next.end;
    for (const Span& image : next.images) {
      EXPECT_GE(image.start, next.start);
      EXPECT_LT(image.start, next.end);
      found.images.emplace_back(image.start, image.end);
    }
    found.failed = found.failed || next.failed;
  }
  EXPECT_EQ(expected_start, std::max(from, to));
  scan.finish();
  return found;
}

// The fixtures and a photo inside another's segment, among random bytes.
Bytes small_input() {
  Bytes input = disk_like(9, 300 * 1024, test_photos());
  const Bytes holder = jpeg::SOI + jpeg::app(1, random_bytes(4, 50) + photo_bytes()) +
                       jpeg::frame(8, 8, 1) + jpeg::dht() + jpeg::sos() + jpeg::scan_data() +
                       jpeg::EOI;
  for (const Bytes& photo : test_photos()) {
    if (photo.size() < 40000) input += holder + photo + random_bytes(input.size(), 777);
  }
  return input;
}

TEST(ParallelScan, PiecesGiveTheImagesOfOneThreadScanningThemInOrder) {
  TempDir dir;
  const Bytes input = small_input();
  write_file(dir / "input.bin", input);
  const std::string path = dir / "input.bin";
  struct Case {
    std::uint64_t from, to, piece;
  };
  const std::uint64_t size = input.size();
  for (const Case& c : {Case{0, size, 13}, Case{0, size, 97}, Case{0, size, 4096},
                        Case{0, size, 65536}, Case{0, size, size}, Case{1234, size - 999, 5000},
                        Case{0, 0, 100}, Case{size, size + 100, 100}}) {
    const Found reference = scanned_in_order(path, c.from, c.to, c.piece);
    if (c.from < size && c.to > c.from) {
      ASSERT_GT(reference.images.size(), 5u);
    }
    for (unsigned threads : {1u, 2u, 7u})
      EXPECT_EQ(scanned_by(threads, path, c.from, c.to, c.piece), reference)
          << threads << " threads, pieces of " << c.piece << " from " << c.from;
  }
}

TEST(ParallelScan, AScanStoppedEarlyEnds) {
  TempDir dir;
  write_file(dir / "input.bin", small_input());
  ParallelScan scan(4, 4096);
  ASSERT_TRUE(scan.open((dir / "input.bin").c_str()));
  scan.start(0, 300 * 1024, 10);
  ScanPiece piece;
  ASSERT_TRUE(scan.next(piece));
  EXPECT_EQ(piece.start, 0u);
  scan.finish();  // with thousands of pieces not taken
  // And it starts again.
  ASSERT_TRUE(scan.open((dir / "input.bin").c_str()));
  scan.start(100, 200, 50);
  ASSERT_TRUE(scan.next(piece));
  EXPECT_EQ(piece.start, 100u);
  ASSERT_TRUE(scan.next(piece));
  EXPECT_EQ(piece.end, 200u);
  EXPECT_FALSE(scan.next(piece));
}

// A run's standard output and every file of its output folder, state aside.
struct Outcome {
  RunResult run;
  Files files;
};

// The report gives the command line, which differs by its -j alone.
void without_jobs(Files& files) {
  Bytes& report = files["report.xml"];
  const std::size_t at = report.find(" -j ");
  EXPECT_NE(at, std::string::npos);
  if (at == std::string::npos) return;
  const std::size_t end = report.find(' ', at + 4);
  report.replace(at, end - at, " -j N");
}

std::vector<std::string> args_with(unsigned jobs, const std::vector<std::string>& more) {
  std::vector<std::string> args{"--no-rebuild", "-j", std::to_string(jobs), "-o", "out"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

Outcome run_with(const TempDir& dir, unsigned jobs, const std::vector<std::string>& more) {
  Outcome outcome{run_recover(args_with(jobs, more), dir.path()), tree(dir / "out")};
  fs::remove_all(dir / "out");
  without_jobs(outcome.files);
  return outcome;
}

// The files that differ between two output folders, or "".
std::string differing(const Files& these, const Files& those) {
  std::string names;
  for (const auto& [name, bytes] : these) {
    const auto other = those.find(name);
    if (other == those.end() || other->second != bytes) names += name + " ";
  }
  for (const auto& [name, bytes] : those) {
    if (these.count(name) == 0) names += name + " ";
  }
  return names;
}

// -j1 and more threads give the same standard output and files, byte for byte.
void expect_same_for_every_jobs(const TempDir& dir, const std::vector<std::string>& args,
                                std::size_t at_least) {
  const Outcome one = run_with(dir, 1, args);
  ASSERT_EQ(one.run.status, 0) << one.run.err;
  EXPECT_EQ(one.run.err, "");
  ASSERT_GE(one.files.size(), at_least);
  for (unsigned jobs : {3u, 8u}) {
    const Outcome many = run_with(dir, jobs, args);
    EXPECT_EQ(many.run.status, 0) << many.run.err;
    EXPECT_EQ(many.run.out, one.run.out) << "-j" << jobs;
    EXPECT_EQ(many.run.err, one.run.err) << "-j" << jobs;
    EXPECT_EQ(differing(many.files, one.files), "") << "-j" << jobs;
  }
}

// A photo whose segments carry other photos, long enough to cross the pieces' ends.
Bytes long_holder(std::size_t length, const std::vector<Bytes>& inside) {
  Bytes segments;
  std::size_t next = 0;
  while (segments.size() < length) {
    Bytes body = random_bytes(segments.size(), 200);
    if (segments.size() % 3 == 0) body += inside[next++ % inside.size()];
    body += random_bytes(segments.size() + 1, 65000 - body.size() % 65000);
    segments += jpeg::app(2, body.substr(0, 65000));
  }
  const Bytes photo = photo_bytes();
  return jpeg::SOI + segments + photo.substr(2);
}

Bytes crossing_input() {
  std::vector<Bytes> small;
  for (const Bytes& photo : test_photos()) {
    if (photo.size() < 40000) small.push_back(photo);
  }
  const Bytes thumbnailed = read_file(fixture_path("exif_thumbnail.jpg"));
  const std::size_t thumbnail = thumbnailed.find(jpeg::SOI, 2);
  Bytes input(9 * PIECE, '\0');
  const auto place = [&](std::uint64_t at, const Bytes& bytes) {
    input.replace(at, bytes.size(), bytes);
  };
  // At ends of pieces, photos whose thumbnail starts at, after or before the end, and photos
  // that start a byte before it or at it.
  place(PIECE - thumbnail, thumbnailed);
  place(4 * PIECE - thumbnail - 1, thumbnailed);
  place(5 * PIECE - thumbnail + 1, thumbnailed);
  place(6 * PIECE - 1, thumbnailed);
  place(8 * PIECE, thumbnailed);
  // A long photo from just before an end to past the next, holding the small ones.
  place(2 * PIECE - 40000, long_holder(PIECE + 300000, small));
  // Photos back to back across an end.
  Bytes run;
  while (run.size() < 200000) run += small[run.size() % small.size()];
  place(7 * PIECE - 100000, run);
  return input;
}

// The rows of the report of a run with -j1.
std::vector<ReportRow> rows_of_one_thread(const TempDir& dir,
                                          const std::vector<std::string>& args) {
  std::vector<std::string> words{"--no-rebuild", "-j", "1", "-o", "rows"};
  words.insert(words.end(), args.begin(), args.end());
  const RunResult run = run_recover(words, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<ReportRow> rows = read_report(dir / "rows/report.xml").rows;
  fs::remove_all(dir / "rows");
  return rows;
}

// How many images are held by one whose SOI lies in an earlier piece than theirs.
int held_across(const std::vector<ReportRow>& rows) {
  int held = 0;
  for (const ReportRow& row : rows) {
    if (row.nested_in && *row.nested_in / PIECE < row.offset / PIECE) ++held;
  }
  return held;
}

TEST(RecoverParallel, ImagesAndNestingAcrossThePiecesAsWithOneThread) {
  TempDir dir;
  write_file(dir / "input.bin", crossing_input());
  EXPECT_GT(held_across(rows_of_one_thread(dir, {"input.bin"})), 5);
  expect_same_for_every_jobs(dir, {"input.bin"}, 20);
}

TEST(RecoverParallel, WithARangeAsWithOneThread) {
  TempDir dir;
  write_file(dir / "input.bin", crossing_input());
  // From inside the long photo, which the lookback finds, to inside the last piece.
  const std::vector<std::string> args{
      "--range=" + std::to_string(PIECE + 12345) + ":" + std::to_string(4 * PIECE + 777),
      "input.bin"};
  EXPECT_GT(held_across(rows_of_one_thread(dir, args)), 5);
  expect_same_for_every_jobs(dir, args, 10);
}

TEST(RecoverParallel, DensePhotosAsWithOneThread) {
  TempDir dir;
  Bytes input;
  const std::vector<Bytes> photos = test_photos();
  for (std::size_t i = 0; input.size() < 3 * PIECE + 5000; ++i) input += photos[i % photos.size()];
  write_file(dir / "input.bin", input);
  expect_same_for_every_jobs(dir, {"input.bin"}, 10);
}

TEST(RecoverParallel, ADiskLikeInputAsWithOneThread) {
  TempDir dir;
  const RunResult made =
      run_command("python3",
                  {"python3", std::string(KAVREL_SOURCE_DIR) + "/bench/make_inputs.py", "disk",
                   "48M", dir / "disk.img", "--seed", "5", "--damaged", "0.2"},
                  dir.path());
  if (made.status == 127) GTEST_SKIP() << "python3 is not there to run bench/make_inputs.py";
  ASSERT_EQ(made.status, 0) << made.err;
  expect_same_for_every_jobs(dir, {"disk.img"}, 20);
}

// A photo of noise, `width` by `height`, progressive when asked: the noise keeps it long to
// decode.
Bytes noise_photo(unsigned width, unsigned height, std::uint32_t seed, bool progressive) {
  std::vector<unsigned char> pixels(std::size_t{width} * height * 3);
  std::uint32_t noise = seed;
  for (unsigned char& pixel : pixels) {
    noise = noise * 1103515245u + 12345u;
    pixel = static_cast<unsigned char>(noise >> 24);
  }
  return encode_pixels(pixels, width, height, 3, EncoderSettings{92, progressive});
}

TEST(RecoverParallel, ASlowPhotoBeforeManySmallOnesAsWithOneThread) {
  // One photo whose decode takes long, then many small distinct ones the other threads check
  // meanwhile, a copy of the slow one among them (its content is then being decoded), across
  // the ends of pieces.
  TempDir dir;
  const Bytes slow = noise_photo(2400, 1800, 7, true);
  Bytes input = slow + random_bytes(1, 333);
  for (std::uint32_t i = 0; input.size() < PIECE + 100000; ++i) {
    input += noise_photo(64, 48, i, i % 2 == 0);
    if (i == 40) input += slow;
  }
  write_file(dir / "input.bin", input);
  expect_same_for_every_jobs(dir, {"input.bin"}, 200);
}

TEST(RecoverParallel, CopiesOfAPhotoNestedAndAloneAsWithOneThread) {
  // Many copies of one photo close together, each alone or held in another photo's segment (no
  // thumbnail of its own asked for then), checked at once: the copy decoded is often a later
  // one than the copy kept, whose thumbnail that decode made, or one held, which made none.
  TempDir dir;
  const Bytes inner = noise_photo(160, 120, 11, true);
  ASSERT_LT(inner.size(), 65000u);
  const Bytes slow = noise_photo(1600, 1200, 5, true);
  Bytes input = slow;
  for (std::uint32_t i = 0; i < 60; ++i) {
    const Bytes holder = noise_photo(96, 64, 100 + i, false);
    if (i % 3 == 0) input += inner;
    input += jpeg::SOI + jpeg::app(2, inner) + holder.substr(2);
    if (i % 7 == 0) input += slow;
  }
  write_file(dir / "input.bin", input);
  expect_same_for_every_jobs(dir, {"input.bin"}, 40);
}

// Copies of one photo checked at once, in turn asking for a thumbnail or not: the first one
// taken gets the thumbnail its bytes make alone when it asked for one, whichever copy was
// decoded, and the later ones none; each copy's outcome says what the one decode of them said.
// The threads are woken for the jobs by the wait for their outcomes alone.
TEST(Checkers, TheFirstCopyTakenHasTheThumbnailWhicheverCopyWasDecoded) {
  TempDir dir;
  const Bytes photo = noise_photo(800, 600, 3, true);
  constexpr std::size_t COPIES = 24;
  Bytes input;
  for (std::size_t i = 0; i < COPIES; ++i) input += photo + random_bytes(i, 100);
  write_file(dir / "input.bin", input);
  const platform::FileHandle fd = platform::open_for_reading((dir / "input.bin").c_str());
  ASSERT_NE(fd, platform::NO_FILE);
  const std::uint64_t stride = photo.size() + 100;
  const std::vector<unsigned char> alone =
      thumbnail_of(fd, {ByteRun{stride * (COPIES - 1), photo.size()}});
  ASSERT_FALSE(alone.empty());
  for (const bool first_asks : {true, false}) {
    Checkers checkers(8, 0);
    for (std::uint64_t job = 0; job < 3 * COPIES; ++job) {
      checkers.submit(job, fd, stride * (job % COPIES), photo.size(), job > 0 || first_asks);
    }
    std::size_t decoded = 0;
    for (std::uint64_t job = 0; job < 3 * COPIES; ++job) {
      const CheckOutcome outcome = checkers.take(job);
      ASSERT_TRUE(outcome.read);
      EXPECT_EQ(outcome.check.state, ImageState::WHOLE) << job;
      EXPECT_EQ(outcome.check.width, 800u) << job;
      if (!outcome.known) ++decoded;
      if (job == 0 && first_asks) {
        EXPECT_EQ(outcome.thumbnail, alone);
      } else {
        EXPECT_TRUE(outcome.thumbnail.empty()) << job;
      }
    }
    EXPECT_EQ(decoded, 1u);
  }
  platform::close_file(fd);
}

// The entries of the journal at `path`, and its first line.
std::size_t journal_lines(const std::string& path) {
  std::error_code missing;
  if (!fs::exists(path, missing)) return 0;
  const Bytes text = read_file(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(RecoverParallel, KilledAndResumedWithOtherJobsAsOneThreadInOneRun) {
  TempDir dir;
  write_file(dir / "input.bin", crossing_input());
  // A checkpoint at every image, so that the run is killed with chunks in flight.
  const Outcome one = run_with(dir, 1, {"--checkpoint=0", "input.bin"});
  ASSERT_EQ(one.run.status, 0) << one.run.err;
  BackgroundRun killed(KAVREL_RECOVER_BINARY,
                       recover_words(args_with(8, {"--checkpoint=0", "input.bin"})), dir.path());
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (journal_lines(dir / "out/.kavrel-recover/journal") < 12 &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  ::kill(killed.pid(), SIGKILL);
  EXPECT_EQ(killed.wait().signal, SIGKILL) << "the run ended before it could be killed";
  const RunResult resumed = run_recover(args_with(3, {"--checkpoint=0", "input.bin"}), dir.path());
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.out, one.run.out);
  Files files = tree(dir / "out");
  without_jobs(files);
  EXPECT_EQ(differing(files, one.files), "");
}

}  // namespace
