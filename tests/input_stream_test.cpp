// The reader against the bytes themselves: each operation, on both read paths and at buffer
// capacities from one byte up, must give what a plain walk over the file's bytes gives. Held
// to the same bytes, the fast path equals the byte path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "carving/input_stream.h"
#include "carving/markers.h"
#include "carving/output_file.h"
#include "tests/param_names.h"
#include "tests/support.h"

namespace {

using test::Bytes;

enum class OpKind {
  READ_BYTE,
  SKIP_TO,
  SKIP_TO_WITHIN,
  SKIP_TO_PAIR,
  SKIP_TO_PAIR_WITHIN,
  SKIP_PAST,
  SKIP,
  TAKE,
  SEEK,
  SEEK_BACK
};

struct Op {
  OpKind kind;
  // The byte, the count, the offset, the distance back, for SKIP_TO_WITHIN the distance to the
  // limit of a search for FF, for SKIP_TO_PAIR 0 for FF D8, 1 for FF and a byte that ends
  // entropy-coded data, for SKIP_TO_PAIR_WITHIN the distance to the limit of a search for
  // FF D8, and for SKIP_PAST the distance to the limit of a pass over FF bytes (0: none).
  std::uint64_t argument = 0;
};

std::string describe(const Op& op) {
  const std::string argument = std::to_string(op.argument);
  switch (op.kind) {
    case OpKind::READ_BYTE:
      return "read_byte()";
    case OpKind::SKIP_TO:
      return "skip_to(" + argument + ")";
    case OpKind::SKIP_TO_WITHIN:
      return "skip_to(0xFF, offset + " + argument + ")";
    case OpKind::SKIP_TO_PAIR:
      return op.argument == 0 ? "skip_to_pair(FF D8)" : "skip_to_pair(FF, end of scan data)";
    case OpKind::SKIP_TO_PAIR_WITHIN:
      return "skip_to_pair(FF D8, offset + " + argument + ")";
    case OpKind::SKIP_PAST:
      return "skip_past(0xFF, offset + " + argument + ")";
    case OpKind::SKIP:
      return "skip(" + argument + ")";
    case OpKind::TAKE:
      return "take(" + argument + ")";
    case OpKind::SEEK:
      return "seek(" + argument + ")";
    case OpKind::SEEK_BACK:
      return "seek(offset - " + argument + ")";
  }
  return "";
}

// What reading the file must give, worked out on its bytes in memory.
class Model {
 public:
  explicit Model(const Bytes& data) : data_(data) {}

  std::string apply(const Op& op) {
    std::string result;
    switch (op.kind) {
      case OpKind::READ_BYTE:
        result = std::to_string(read_byte());
        break;
      case OpKind::SKIP_TO:
        result = std::to_string(skip_to(static_cast<char>(op.argument)));
        break;
      case OpKind::SKIP_TO_WITHIN:
        result = std::to_string(skip_to_within(op.argument));
        break;
      case OpKind::SKIP_TO_PAIR:
        result = std::to_string(skip_to_pair(op.argument == 0 ? marker::STARTS_IMAGE.ends
                                                              : marker::ENDS_SCAN_DATA.ends));
        break;
      case OpKind::SKIP_TO_PAIR_WITHIN:
        result = std::to_string(skip_to_pair(marker::STARTS_IMAGE.ends, offset_ + op.argument));
        break;
      case OpKind::SKIP_PAST:
        result = std::to_string(
            skip_past(op.argument == 0 ? InputStream::NO_LIMIT : offset_ + op.argument));
        break;
      case OpKind::SKIP:
        result = std::to_string(skip(op.argument));
        break;
      case OpKind::TAKE:
        result = take(op.argument);
        break;
      case OpKind::SEEK:
        offset_ = op.argument;
        break;
      case OpKind::SEEK_BACK:
        offset_ -= std::min(op.argument, offset_);
        break;
    }
    return result + " offset " + std::to_string(offset_) + (failed_ ? " failed" : "");
  }

  int read_byte() {
    if (failed_) return InputStream::READ_FAILED;
    if (at_end()) return InputStream::END_OF_INPUT;
    return static_cast<unsigned char>(data_[offset_++]);
  }

 private:
  bool at_end() const { return offset_ >= data_.size(); }

  int skip_to(char value) {
    if (failed_) return InputStream::READ_FAILED;
    if (at_end()) return InputStream::END_OF_INPUT;
    const std::size_t found = data_.find(value, offset_);
    if (found == Bytes::npos) {
      offset_ = data_.size();
      return InputStream::END_OF_INPUT;
    }
    offset_ = found + 1;
    return static_cast<unsigned char>(value);
  }

  int skip_to_within(std::uint64_t distance) {
    if (failed_) return InputStream::READ_FAILED;
    const std::uint64_t limit = offset_ + distance;
    if (distance == 0) return InputStream::LIMIT_REACHED;
    if (at_end()) return InputStream::END_OF_INPUT;
    const std::size_t found = data_.find('\xFF', offset_);
    if (found != Bytes::npos && found < limit) {
      offset_ = found + 1;
      return 0xFF;
    }
    if (limit <= data_.size()) {
      offset_ = limit;
      return InputStream::LIMIT_REACHED;
    }
    offset_ = data_.size();
    return InputStream::END_OF_INPUT;
  }

  int skip_to_pair(const InputStream::PairEnds& ends, std::uint64_t limit = InputStream::NO_LIMIT) {
    if (failed_) return InputStream::READ_FAILED;
    const std::uint64_t from = offset_;
    for (;;) {
      if (offset_ >= limit) {
        offset_ = std::max(from, limit);
        return InputStream::LIMIT_REACHED;
      }
      const std::size_t found = data_.find('\xFF', offset_);
      if (found == Bytes::npos || found >= limit) {
        if (found == Bytes::npos && limit > data_.size()) {
          offset_ = std::max<std::uint64_t>(offset_, data_.size());
          return InputStream::END_OF_INPUT;
        }
        offset_ = limit;
        continue;
      }
      offset_ = found + 1;
      for (;;) {
        if (at_end()) return InputStream::END_OF_INPUT;
        const int next = static_cast<unsigned char>(data_[offset_++]);
        if (ends[next]) return next;
        if (next != 0xFF) break;
        if (offset_ - 1 >= limit) {
          offset_ = std::max(from, limit);
          return InputStream::LIMIT_REACHED;
        }
      }
    }
  }

  int skip_past(std::uint64_t limit) {
    for (;;) {
      if (failed_) return InputStream::READ_FAILED;
      if (offset_ >= limit) return InputStream::LIMIT_REACHED;
      if (at_end()) return InputStream::END_OF_INPUT;
      const int byte = static_cast<unsigned char>(data_[offset_++]);
      if (byte != 0xFF) return byte;
    }
  }

  bool skip(std::uint64_t count) {
    if (count == 0) return true;
    if (failed_ || at_end()) return false;
    if (count > data_.size() - offset_) {
      offset_ = data_.size();
      return false;
    }
    offset_ += count;
    return true;
  }

  std::string take(std::uint64_t count) {
    if (count == 0) return "1 copied ";
    if (failed_) return "0";
    if (at_end() || count > data_.size() - offset_) {
      offset_ = std::max<std::uint64_t>(offset_, data_.size());
      failed_ = true;
      return "0";
    }
    const Bytes copied = data_.substr(offset_, count);
    offset_ += count;
    return "1 copied " + copied;
  }

  const Bytes& data_;
  std::uint64_t offset_ = 0;
  bool failed_ = false;
};

// The same operation on the reader under test, its result put as the model puts it.
std::string apply(InputStream& input, const Op& op) {
  std::string result;
  switch (op.kind) {
    case OpKind::READ_BYTE:
      result = std::to_string(input.read_byte());
      break;
    case OpKind::SKIP_TO:
      result = std::to_string(input.skip_to(static_cast<unsigned char>(op.argument)));
      break;
    case OpKind::SKIP:
      result = std::to_string(input.skip(op.argument));
      break;
    case OpKind::SKIP_TO_WITHIN:
      result = std::to_string(input.skip_to(0xFF, input.offset() + op.argument));
      break;
    case OpKind::SKIP_TO_PAIR:
      result = std::to_string(input.skip_to_pair(
          0xFF, op.argument == 0 ? marker::STARTS_IMAGE.ends : marker::ENDS_SCAN_DATA.ends));
      break;
    case OpKind::SKIP_TO_PAIR_WITHIN:
      result = std::to_string(
          input.skip_to_pair(0xFF, marker::STARTS_IMAGE.ends, input.offset() + op.argument));
      break;
    case OpKind::SKIP_PAST:
      result = std::to_string(input.skip_past(
          0xFF, op.argument == 0 ? InputStream::NO_LIMIT : input.offset() + op.argument));
      break;
    case OpKind::TAKE: {
      // Taken as an image is copied: in pieces, each as the reader holds it.
      std::string taken;
      std::uint64_t left = op.argument;
      while (left > 0) {
        const unsigned char* bytes = nullptr;
        const std::size_t size = input.take(&bytes, left);
        if (size == 0) break;
        taken.append(reinterpret_cast<const char*>(bytes), size);
        left -= size;
      }
      result = left == 0 ? "1 copied " + taken : "0";
      break;
    }
    case OpKind::SEEK:
      input.seek(op.argument);
      break;
    case OpKind::SEEK_BACK:
      input.seek(input.offset() - std::min(op.argument, input.offset()));
      break;
  }
  return result + " offset " + std::to_string(input.offset()) + (input.failed() ? " failed" : "");
}

struct Input {
  std::string name;
  Bytes bytes;
};

void PrintTo(const Input& input, std::ostream* os) { *os << input.name; }

// Random bytes with many FFs, runs of FF and of 00, and a real photo's first bytes.
std::vector<Input> inputs() {
  std::mt19937 random(7);
  Bytes noise;
  for (int i = 0; i < 150; ++i)
    noise.push_back(static_cast<char>(random() % 3 == 0 ? 0xFF : random() % 256));
  const Bytes runs = Bytes(5, '\xFF') + Bytes(40, '\0') + Bytes(1, '\xFF') + Bytes(66, '\xFF') +
                     "ab" + Bytes(9, '\0');
  return {
      {"random", noise},
      {"runs", runs},
      {"photo_start", test::read_file(test::fixture_path("exif_thumbnail.jpg")).substr(0, 150)}};
}

using Param = std::tuple<Input, std::size_t, ReadPath>;  // input, buffer capacity, read path

std::string param_name(const testing::TestParamInfo<Param>& info) {
  const auto& [input, capacity, path] = info.param;
  return input.name + "_" + test::buffer_name(capacity) + "_" + test::path_name(path);
}

class Reader : public testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    const auto& [input, capacity, path] = GetParam();
    data_ = input.bytes;
    test::write_file(input_path_, data_);
  }

  test::TempDir dir_;
  const std::string input_path_ = dir_ / "input.bin";
  Bytes data_;
};

// At every offset, reached byte by byte as a scan reaches it, each operation gives what the
// bytes give, and the bytes after it are read back exactly.
TEST_P(Reader, EachOperationAtEveryOffset) {
  const auto& [input, capacity, path] = GetParam();
  const std::uint64_t size = data_.size();
  const std::vector<Op> ops = {
      {OpKind::READ_BYTE},
      {OpKind::SKIP_TO, 0xFF},
      {OpKind::SKIP_TO, 0x00},
      {OpKind::SKIP_TO, 'b'},
      {OpKind::SKIP, 0},
      {OpKind::SKIP, 1},
      {OpKind::SKIP, 2},
      {OpKind::SKIP, 7},
      {OpKind::SKIP, 65},
      {OpKind::SKIP, size + 1},
      {OpKind::TAKE, 0},
      {OpKind::TAKE, 1},
      {OpKind::TAKE, 3},
      {OpKind::TAKE, 64},
      {OpKind::TAKE, size + 1},
      {OpKind::SEEK_BACK, 1},
      {OpKind::SEEK_BACK, 2},
      {OpKind::SEEK_BACK, 3},
      {OpKind::SEEK_BACK, 8},
      {OpKind::SEEK_BACK, 65},
      {OpKind::SEEK, 0},
      {OpKind::SEEK, size},
      {OpKind::SEEK, size / 2},
      {OpKind::SKIP_TO_WITHIN, 0},
      {OpKind::SKIP_TO_WITHIN, 1},
      {OpKind::SKIP_TO_WITHIN, 5},
      {OpKind::SKIP_TO_WITHIN, 64},
      {OpKind::SKIP_TO_WITHIN, size + 1},
  };
  InputStream stream(capacity, path);
  for (std::uint64_t start = 0; start <= size; ++start) {
    for (const Op& op : ops) {
      ASSERT_TRUE(stream.open(input_path_.c_str()));
      Model model(data_);
      for (std::uint64_t i = 0; i < start; ++i) ASSERT_EQ(stream.read_byte(), model.read_byte());
      ASSERT_EQ(apply(stream, op), model.apply(op)) << describe(op) << " at offset " << start;
      for (std::uint64_t left = size + 1 - std::min(stream.offset(), size); left > 0; --left) {
        ASSERT_EQ(stream.read_byte(), model.read_byte())
            << "reading on after " << describe(op) << " at offset " << start;
      }
    }
  }
}

// Long random runs of every operation, with seeks both near (the step back, the return to an
// image's start) and far, so that every way of leaving and finding again a block is taken.
void expect_random_runs(const std::string& input_path, const Bytes& data, std::size_t capacity,
                        ReadPath path) {
  const std::uint64_t size = data.size();
  InputStream stream(capacity, path);
  for (unsigned seed = 0; seed < 40; ++seed) {
    std::mt19937_64 random(seed);
    ASSERT_TRUE(stream.open(input_path.c_str()));
    Model model(data);
    std::string trace;
    for (int step = 0; step < 150; ++step) {
      Op op{OpKind::READ_BYTE};
      switch (random() % 12) {
        case 0:
        case 1:
          break;
        case 7:
          op = {OpKind::SKIP_TO_WITHIN, random() % (2 * capacity + 3)};
          break;
        case 8:
          op = {OpKind::SKIP_TO_PAIR, random() % 2};
          break;
        case 9:
          op = {OpKind::SKIP_TO_PAIR_WITHIN, random() % (2 * capacity + 3)};
          break;
        case 10:
          op = {OpKind::SKIP_PAST, random() % (2 * capacity + 3)};
          break;
        case 2:
          op = {OpKind::SKIP_TO, random() % 2 == 0 ? 0xFFu : random() % 256};
          break;
        case 3:
          op = {OpKind::SKIP, random() % (3 * capacity + 3)};
          break;
        case 4:
          op = {OpKind::TAKE, random() % (2 * capacity + 3)};
          break;
        case 5:
          op = {OpKind::SEEK_BACK, random() % (2 * capacity + 3)};
          break;
        default:
          op = {OpKind::SEEK, random() % (size + 1)};
          break;
      }
      trace += describe(op) + " ";
      ASSERT_EQ(apply(stream, op), model.apply(op)) << "seed " << seed << ": " << trace;
    }
  }
}

TEST_P(Reader, RandomRunsOfOperations) {
  const auto& [input, capacity, path] = GetParam();
  expect_random_runs(input_path_, data_, capacity, path);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Reader,
    testing::Combine(testing::ValuesIn(inputs()),
                     testing::Values(std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                                     std::size_t{64}, InputStream::DEFAULT_CAPACITY),
                     testing::Values(ReadPath::BYTES, ReadPath::FAST)),
    param_name);

using SparseParam = std::tuple<std::size_t, ReadPath>;  // buffer capacity, read path

class SparseReader : public testing::TestWithParam<SparseParam> {};

// A file with holes, which the fast path's search passes over unread: bytes at its start, in
// its middle and at the end of a hole, then a hole up to its end. Every result is the same as
// reading its zeros.
TEST_P(SparseReader, GivesTheZerosOfItsHoles) {
  const auto& [capacity, path] = GetParam();
  test::TempDir dir;
  const std::string input_path = dir / "sparse.bin";
  constexpr std::size_t STRETCH = 16 * 1024;  // holes are whole file-system blocks
  Bytes data(3 * STRETCH, '\0');
  const std::vector<std::pair<std::size_t, Bytes>> pieces = {
      {0, "ab\xFF"}, {STRETCH + 5, "\xFF\xD8\xFFxyz"}, {2 * STRETCH - 2, "\xFF\x01"}};
  const int fd = ::open(input_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(data.size())), 0);
  for (const auto& [offset, bytes] : pieces) {
    data.replace(offset, bytes.size(), bytes);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
  }
  ::close(fd);
  expect_random_runs(input_path, data, capacity, path);
}

// The byte path reads holes like any other bytes, at one capacity; the fast path passes over
// them at block boundaries that fall anywhere.
INSTANTIATE_TEST_SUITE_P(
    Capacities, SparseReader,
    testing::Values(SparseParam{4096, ReadPath::BYTES}, SparseParam{1, ReadPath::FAST},
                    SparseParam{7, ReadPath::FAST}, SparseParam{4096, ReadPath::FAST},
                    SparseParam{InputStream::DEFAULT_CAPACITY, ReadPath::FAST}),
    [](const testing::TestParamInfo<SparseParam>& param) {
      return test::buffer_name(std::get<0>(param.param)) + "_" +
             test::path_name(std::get<1>(param.param));
    });

class UnreadableInput : public testing::TestWithParam<ReadPath> {};

// A folder opens but cannot be read: every operation reports the failure, on both paths.
TEST_P(UnreadableInput, EveryOperationFails) {
  test::TempDir dir;
  for (const Op& op : {Op{OpKind::READ_BYTE}, Op{OpKind::SKIP_TO, 0xFF}, Op{OpKind::SKIP, 5},
                       Op{OpKind::TAKE, 5}}) {
    InputStream stream(InputStream::DEFAULT_CAPACITY, GetParam());
    ASSERT_TRUE(stream.open(dir.path().c_str()));
    const std::string failure = op.kind == OpKind::TAKE || op.kind == OpKind::SKIP ? "0" : "-2";
    EXPECT_EQ(apply(stream, op), failure + " offset 0 failed") << describe(op);
    EXPECT_EQ(apply(stream, {OpKind::READ_BYTE}), "-2 offset 0 failed") << "after " << describe(op);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, UnreadableInput, testing::Values(ReadPath::BYTES, ReadPath::FAST),
                         [](const testing::TestParamInfo<ReadPath>& param) {
                           return test::path_name(param.param);
                         });

}  // namespace
