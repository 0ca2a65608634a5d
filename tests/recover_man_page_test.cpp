// kavrel-recover's manual page: groff renders it without a warning, it shows every message the
// program can print and every option of its help, and its example is what the program does.
#include <filesystem>
#include <regex>

#include "tests/recover_support.h"

namespace {

using namespace test;
namespace fs = std::filesystem;

std::string rendered_page() {
  const RunResult run =
      run_command("groff", {"groff", "-man", "-Tascii", "-P-cbou", KAVREL_RECOVER_MAN_PAGE}, ".");
  EXPECT_EQ(run.status, 0) << run.err;
  // Lines joined and spaces taken one at a time, so that a message the page breaks across
  // lines or spreads out to justify them is still found.
  std::string page;
  for (std::size_t i = 0; i < run.out.size(); ++i) {
    const char c = run.out[i] == '\n' ? ' ' : run.out[i];
    if (c != ' ' || page.empty() || page.back() != ' ') page += c;
  }
  return page;
}

// The text constants of the program's sources that are not messages: names of its files and
// folders, XML names, formats of names and of saved state, and the help and version texts,
// which have tests of their own.
const std::vector<std::string> NOT_MESSAGES = {"ERASE_LINE",
                                               "HELP",
                                               "VERSION",
                                               "REPORT",
                                               "STATE",
                                               "NAME_WITH_DIMENSIONS",
                                               "NAME_WITHOUT_DIMENSIONS",
                                               "DFXML_NAMESPACE",
                                               "DUBLIN_CORE",
                                               "DFXML_VERSION",
                                               "PROGRAM_NAME",
                                               "JPEG_VERSION",
                                               "OWN_NAMESPACE",
                                               "PROGRAM",
                                               "RUN",
                                               "JOURNAL",
                                               "CHECKPOINT",
                                               "NEW_CHECKPOINT",
                                               "WORK",
                                               "GALLERY_IN_THE_MAKING",
                                               "COMMAND_LINE",
                                               "RUN_SIGNATURE",
                                               "JOURNAL_SIGNATURE",
                                               "CHECKPOINT_SIGNATURE",
                                               "ERROR_LINE",
                                               "USAGE_LINE",
                                               "REPLACEMENT",
                                               "DIGITS",
                                               "NONCE",
                                               "SEAL"};

struct Message {
  std::string where;
  std::string text;
};

// Every `constexpr char NAME[] = "..." PRIu64 "...";` under recover/, its pieces joined.
std::vector<Message> program_messages() {
  const std::regex constant(
      R"re(constexpr char (\w+)\[\] =((?:\s*(?:"(?:[^"\\]|\\.)*"|PRI\w+))+);)re");
  const std::regex piece(R"re("((?:[^"\\]|\\.)*)"|PRI(\w+))re");
  std::vector<Message> messages;
  for (const auto& entry :
       fs::recursive_directory_iterator(fs::path(KAVREL_SOURCE_DIR) / "recover")) {
    if (entry.path().extension() != ".cpp" && entry.path().extension() != ".h") continue;
    const std::string source = read_file(entry.path().string());
    for (std::sregex_iterator it(source.begin(), source.end(), constant), end; it != end; ++it) {
      const std::string name = (*it)[1].str();
      if (std::find(NOT_MESSAGES.begin(), NOT_MESSAGES.end(), name) != NOT_MESSAGES.end()) continue;
      std::string text;
      const std::string pieces = (*it)[2].str();
      for (std::sregex_iterator p(pieces.begin(), pieces.end(), piece), stop; p != stop; ++p)
        text += (*p)[1].matched ? (*p)[1].str() : "llu";
      messages.push_back({entry.path().filename().string() + ": " + name,
                          std::regex_replace(text, std::regex(R"(\\n)"), "")});
    }
  }
  return messages;
}

// Whether the page shows the message: the pieces of its text between its conversions ("%s",
// "%llu"), in order, each soon after the one before; a conversion stands for what the page
// writes in its place.
bool page_shows(const std::string& page, const std::string& message) {
  // "%%" prints "%": it stands aside while the conversions are found.
  const std::string text = std::regex_replace(message, std::regex("%%"), "\x01");
  const std::regex conversion(R"(%[-+ #0]*[0-9]*(\.[0-9]+)?(hh|h|ll|l|z|j|t)?[diouxXscf])");
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), conversion), end; it != end; ++it) {
    pieces.push_back(text.substr(from, static_cast<std::size_t>(it->position()) - from));
    from = static_cast<std::size_t>(it->position() + it->length());
  }
  pieces.push_back(text.substr(from));
  for (std::string& piece : pieces) piece = std::regex_replace(piece, std::regex("\x01"), "%");
  constexpr std::size_t NEAR = 60;
  for (std::size_t at = page.find(pieces[0]); at != std::string::npos;
       at = page.find(pieces[0], at + 1)) {
    std::size_t end = at + pieces[0].size();
    bool found = true;
    for (std::size_t i = 1; found && i < pieces.size(); ++i) {
      const std::size_t next = page.find(pieces[i], end);
      found = next != std::string::npos && next - end <= NEAR;
      if (found) end = next + pieces[i].size();
    }
    if (found) return true;
  }
  return false;
}

TEST(RecoverManPage, RendersWithoutWarnings) {
  const RunResult run =
      run_command("groff", {"groff", "-man", "-ww", "-z", "-Tascii", KAVREL_RECOVER_MAN_PAGE}, ".");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
}

TEST(RecoverManPage, ShowsEveryMessageTheProgramCanPrint) {
  const std::string page = rendered_page();
  const std::vector<Message> messages = program_messages();
  ASSERT_GT(messages.size(), 20u);
  for (const Message& message : messages) {
    EXPECT_TRUE(page_shows(page, message.text))
        << message.where << " says \"" << message.text << "\", which the page does not show";
  }
}

TEST(RecoverManPage, ShowsEveryOptionOfTheHelp) {
  TempDir dir;
  const std::string help = run_recover({"--help"}, dir.path()).out;
  const std::string page = rendered_page();
  const std::regex option("--[a-z-]+");
  for (std::sregex_iterator it(help.begin(), help.end(), option), end; it != end; ++it)
    EXPECT_NE(page.find(it->str()), std::string::npos) << it->str();
}

TEST(RecoverManPage, ExampleIsWhatTheProgramPrintsAndWrites) {
  TempDir dir;
  write_file(dir / "photo.jpg", photo_bytes());
  const RunResult run = run_recover({"-o", "out", "photo.jpg"}, dir.path());
  const std::string page = rendered_page();
  EXPECT_NE(page.find(run.out.substr(0, run.out.size() - 1)), std::string::npos) << run.out;
  for (const auto& [name, bytes] : tree(dir / "out")) {
    if (name.back() != '/' && name != "report.xml") {
      EXPECT_NE(page.find("out/" + name), std::string::npos) << name;
    }
  }
}

}  // namespace
