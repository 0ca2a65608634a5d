// The DFXML report: valid against the schema, and every row true of the input and of the file
// it names.
#include <libxml/xmlversion.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "recover/decode/jpeg.h"
#include "recover/serial_work.h"
#include "tests/jpeg_builder.h"
#include "tests/recover_support.h"

namespace {

using namespace test;

#define KAVREL_STRING(x) #x
#define KAVREL_EXPAND(x) KAVREL_STRING(x)

// A path as the report gives it: the byte that is not UTF-8 in the one case that has one, as
// U+FFFD.
std::string as_text(const std::string& path) {
  std::string text = path;
  const std::size_t at = text.find('\xE9');
  if (at != std::string::npos) text.replace(at, 1, "\xEF\xBF\xBD");
  return text;
}

// Every row holds what the input holds at its offset, and so does the file it names.
void expect_rows_true(const std::string& dir, const ReportContents& report,
                      const std::map<std::string, Bytes>& inputs) {
  std::map<std::string, Bytes> by_text;
  for (const auto& [name, bytes] : inputs) by_text[as_text(name)] = bytes;
  for (const ReportRow& row : report.rows) {
    const Bytes& input = by_text.at(row.input);
    ASSERT_LE(row.offset + row.length, input.size()) << row.filename;
    const Bytes bytes = input.substr(row.offset, row.length);
    EXPECT_EQ(row.filesize, row.length);
    EXPECT_EQ(row.sha256, sha256_hex(bytes)) << row.filename;
    EXPECT_EQ(read_file(dir + "/out/" + row.filename), bytes) << row.filename;
    EXPECT_NE(row.state, "");
  }
}

struct ReportCase {
  const char* name;
  std::map<std::string, Bytes> inputs;
  std::vector<std::string> options;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class RecoverReport : public testing::TestWithParam<ReportCase> {};

TEST_P(RecoverReport, IsValidDfxmlAndTrueOfTheInput) {
  TempDir dir;
  std::vector<std::string> args = GetParam().options;
  args.insert(args.end(), {"--no-rebuild", "-o", "out"});
  for (const auto& [name, bytes] : GetParam().inputs) {
    write_file(dir / name, bytes);
    args.push_back(name);
  }
  args.emplace_back("not-there.jpg");
  const RunResult run = run_recover(args, dir.path());
  EXPECT_EQ(run.status, 1);  // for the input that is not there
  const ReportContents report = read_report(dir / "out/report.xml");
  expect_rows_true(dir.path(), report, GetParam().inputs);
  // The command line as a shell reads it back: words with other characters than these quoted.
  std::string command_line = "kavrel-recover";
  for (const std::string& word : args) {
    const bool plain = std::all_of(word.begin(), word.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_-+=./,:@%", c);
    });
    command_line += " " + (plain ? word : "'" + word + "'");
  }
  EXPECT_EQ(report.command_line, as_text(command_line));
  const std::vector<std::string> libraries = {"libjpeg-turbo " KAVREL_EXPAND(LIBJPEG_TURBO_VERSION),
                                              "libxml2 " LIBXML_DOTTED_VERSION};
  EXPECT_EQ(report.libraries, libraries);
  std::vector<std::pair<std::string, std::string>> sources;
  for (const auto& [name, bytes] : GetParam().inputs)
    sources.emplace_back(as_text(name), std::to_string(bytes.size()));
  sources.emplace_back("not-there.jpg", "");
  EXPECT_EQ(report.sources, sources);
  EXPECT_EQ(report.errors.at("not-there.jpg"), "cannot open: No such file or directory");
  EXPECT_EQ(structure_errors(dir / "out/report.xml"), "");
  if (dfxml_schema().empty()) {
    GTEST_SKIP() << "checked by its structure alone, not against the DFXML schema: "
                    "../shared/dfxml/dfxml.xsd beside the source tree is absent";
  }
  EXPECT_EQ(schema_errors(dir / "out/report.xml"), "");
}

Bytes odd_name_input() { return random_bytes(9, 50) + photo_bytes(); }

const ReportCase REPORT_CASES[] = {
    {"Photo", {{"photo.jpg", photo_bytes()}}, {}},
    {"Duplicates", {{"card.img", photo_bytes() + random_bytes(4, 999) + photo_bytes()}}, {}},
    {"EveryClass",
     {{"mixed.bin", jpeg::SOI + jpeg::frame(8, 8, 1, 0xC3) + jpeg::dht() + jpeg::sos() +
                        jpeg::scan_data() + jpeg::EOI + random_bytes(5, 300) +
                        read_file(fixture_path("baseline.jpg")).substr(0, 1500) + jpeg::EOI +
                        photo_bytes()}},
     {}},
    {"TwoInputsAndARange",
     {{"a.img", odd_name_input()}, {"b.img", odd_name_input()}},
     {"--range=40:"}},
    {"NamesThatAreNotText", {{"caf\xE9 & <fun>%.img", odd_name_input()}}, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, RecoverReport, testing::ValuesIn(REPORT_CASES),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace

namespace {

// The check of the report's structure, which runs without the DFXML schema, finds what a
// report changed out of its shape holds.
TEST(RecoverReport, ItsStructureCheckFindsAReportOutOfShape) {
  TempDir dir;
  write_file(dir / "photo.jpg", photo_bytes());
  ASSERT_EQ(run_recover({"--no-rebuild", "-o", "out", "photo.jpg"}, dir.path()).status, 0);
  const Bytes sound = read_file(dir / "out/report.xml");
  ASSERT_EQ(structure_errors(dir / "out/report.xml"), "");
  const auto replaced = [&](const std::string& from, const std::string& to) {
    Bytes text = sound;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::size_t filesize = sound.find("<filesize>");
  const std::size_t filesize_end = sound.find('\n', filesize) + 1;
  const std::string filesize_line = sound.substr(filesize, filesize_end - filesize);
  const std::vector<std::pair<std::string, Bytes>> changes = {
      {"NoState", replaced("<kr:state>whole</kr:state>", "")},
      {"AnotherState", replaced("<kr:state>whole</kr:state>", "<kr:state>fine</kr:state>")},
      {"ADigestCutShort",
       replaced("<hashdigest type=\"sha256\">", "<hashdigest type=\"sha256\">x")},
      {"ASizeThatIsNoNumber", replaced("<filesize>", "<filesize>-")},
      {"ElementsOutOfOrder",
       replaced(filesize_line, "").insert(sound.find("<filename>"), filesize_line)},
      {"AnElementOfNoSchema", replaced("<kr:state>", "<kr:colour>red</kr:colour><kr:state>")},
      {"AByteRunWithoutLength", replaced(" len=\"", " length=\"")},
  };
  for (const auto& [name, text] : changes) {
    SCOPED_TRACE(name);
    write_file(dir / "changed.xml", text);
    EXPECT_NE(structure_errors(dir / "changed.xml"), "");
  }
}

}  // namespace

namespace {

// The report's rows are written by a thread of their own: the pieces of work posted are done one
// after the other in the order posted, also past the bound where the poster waits, drain() waits
// for all of them, and once the thread is stopped the poster does them itself.
TEST(SerialWork, DoesThePiecesInTheOrderPostedAndDrains) {
  std::vector<int> done;
  SerialWork work;
  work.post([&done] { done.push_back(-1); });  // not started: done at once
  ASSERT_EQ(done, std::vector<int>{-1});
  work.start();
  for (int i = 0; i < 10000; ++i) work.post([&done, i] { done.push_back(i); });
  work.drain();
  ASSERT_EQ(done.size(), 10001u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(done[static_cast<std::size_t>(i) + 1], i);
  work.post([&done] { done.push_back(10000); });
  work.stop();
  EXPECT_EQ(done.back(), 10000);
  work.post([&done] { done.push_back(10001); });
  EXPECT_EQ(done.back(), 10001);
}

}  // namespace
