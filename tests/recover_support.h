// What the tests of kavrel-recover share: running it, every file of its output folder, and its
// report read back with libxml2.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e.h"

namespace test {

// Runs the built kavrel-recover with `args` in `cwd`, standard input at end of input.
RunResult run_recover(const std::vector<std::string>& args, const std::string& cwd);

// The argument vector of kavrel-recover with `args`, its own name first.
std::vector<std::string> recover_words(const std::vector<std::string>& args);

// Every file and folder under `dir` by its path relative to it, folders with a "/" at the end
// and no bytes; the run's state folder and the gallery (index.html, .thumbs/) left out unless
// `with_state`.
Files tree(const std::string& dir, bool with_state = false);

// One fileobject of the report.
struct ReportRow {
  std::string input;  // the path of the input whose diskimageobject holds it
  std::string filename;
  std::uint64_t filesize = 0;
  std::uint64_t offset = 0;                                   // img_offset of the first byte run
  std::uint64_t length = 0;                                   // len, of all the byte runs
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // img_offset and len of each
  std::string sha256;
  std::optional<std::uint64_t> width, height, failed_at, nested_in;
  std::string state, message, duplicate_of;
  std::string original;       // the path the file system's record gave, where one did
  std::string mtime, crtime;  // "SOURCE TIME" (record or exif), where the report gives them

  bool operator==(const ReportRow&) const = default;
};

struct ReportContents {
  std::string command_line;
  std::vector<std::string> libraries;                        // "name version"
  std::vector<std::pair<std::string, std::string>> sources;  // path, kr:size
  std::vector<ReportRow> rows;
  std::map<std::string, std::string> errors;  // by input path
};

// The report at `path`, read with libxml2; fails the test when it is not well-formed.
ReportContents read_report(const std::string& path);

// The DFXML schema in ../shared/dfxml, or "" where it is absent.
std::string dfxml_schema();

// What xmllint says of `report` against the schema: "" when it is valid.
std::string schema_errors(const std::string& report);

// What is wrong with the structure of `report`, read with libxml2: the elements kavrel-recover
// writes, in DFXML's order and namespaces and in its own, each with the attributes it needs and
// text of the kind it holds (a number, a SHA-256, a state). "" when it is sound. Needs no schema
// file: it is the check that runs where the DFXML schema is absent.
std::string structure_errors(const std::string& report);

#define SKIP_WITHOUT_SCHEMA()                                                              \
  if (dfxml_schema().empty()) {                                                            \
    GTEST_SKIP() << "the DFXML schema (../shared/dfxml beside the source tree) is absent"; \
  }

}  // namespace test

namespace test {

// `size` random bytes, as compressed data looks.
Bytes random_bytes(std::uint64_t seed, std::size_t size);

// A small disk-like input made from `photos`: runs of random bytes and of zeros, with a photo
// at a sector offset now and then, sometimes cut short. The same bytes for the same seed.
Bytes disk_like(std::uint64_t seed, std::size_t size, const std::vector<Bytes>& photos);

// A folder in memory (/dev/shm) where the system has one, for tests that run the program
// hundreds of times: there, making its files durable costs nothing. Else the temporary folder.
std::string memory_folder();

// The encoder-made fixtures, and the shared camera photos where they are there.
std::vector<Bytes> test_photos();

// A grey photo of `width` by `height`, a gradient, as libjpeg-turbo's encoder writes it.
Bytes gradient_photo(unsigned width, unsigned height);

// An input of nothing but first pieces, `size` bytes: on every 4 KiB, a 160 by 160 photo's
// headers and a little of its data, followed by bytes that pass for entropy-coded data. Every
// unit is a first piece and a candidate next piece, and no join holds: rebuilding takes its
// whole budget.
Bytes first_pieces_input(std::size_t size);

}  // namespace test

namespace test {
// Lower-case hexadecimal of raw bytes.
std::string hex_of(const std::string& bytes);
}  // namespace test

namespace test {
// Makes the checksums of the run's state in `state_folder` (an output folder's .kavrel-recover)
// match its lines again, as kavrel-recover would have written them: the `run` and `checkpoint`
// files sealed anew, each journal line linked anew, and the checkpoint naming the journal's last
// line. For tests that change a state and want what reads it to meet the change itself.
void reseal_state(const std::string& state_folder);
// The time of last change of the file at `path`, in seconds since 1970.
std::int64_t modified_of(const std::string& path);
// A time of the report, "record 2024-06-11T14:03:22" (a fraction or a Z after it or not), as
// seconds since 1970, taken as UTC.
std::int64_t seconds_of(const std::string& time);

}  // namespace test
