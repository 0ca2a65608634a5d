// The manual page: groff renders it without a warning, it shows every line the program can
// print, and its example is what the program really prints and writes.
#include <filesystem>
#include <regex>

#include "tests/e2e.h"

namespace {

using namespace test;
namespace fs = std::filesystem;

// The page as plain text: no bold, no underline, no overstrike.
std::string rendered_page() {
  const RunResult run =
      run_command("groff", {"groff", "-man", "-Tascii", "-P-cbou", KAVREL_MAN_PAGE}, ".");
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

// A C string literal's text, its escapes undone.
std::string unescaped(const std::string& literal) {
  std::string text;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (literal[i] != '\\' || i + 1 == literal.size()) {
      text += literal[i];
      continue;
    }
    const char escaped = literal[++i];
    text += escaped == 'n' ? '\n' : escaped;
  }
  return text;
}

struct Message {
  std::string where;  // file and constant name
  std::string text;
};

// Every text constant of the program's sources (`constexpr char NAME[] = "...";`): the messages
// and the parts of them, each printed by the code beside it.
std::vector<Message> program_messages() {
  const std::regex constant(R"re(constexpr char (\w+)\[\] = "((?:[^"\\]|\\.)*)";)re");
  std::vector<Message> messages;
  for (const char* folder : {"driver", "carving"}) {
    for (const auto& entry : fs::directory_iterator(fs::path(KAVREL_SOURCE_DIR) / folder)) {
      if (entry.path().extension() != ".cpp") continue;
      const std::string source = read_file(entry.path().string());
      for (std::sregex_iterator it(source.begin(), source.end(), constant), end; it != end; ++it) {
        messages.push_back(
            {entry.path().filename().string() + ": " + (*it)[1].str(), unescaped((*it)[2].str())});
      }
    }
  }
  return messages;
}

// A pattern for one printed line: its text as it is, each conversion ("%s", "%.8X", "%6lli")
// standing for whatever the page writes in its place.
std::regex line_pattern(const std::string& line) {
  const std::regex conversion(R"(%[-+ #0]*[0-9]*(\.[0-9]+)?(hh|h|ll|l|z|j|t)?[diouxXsc])");
  const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  std::string pattern;
  std::sregex_iterator it(line.begin(), line.end(), conversion), end;
  std::size_t from = 0;
  for (; it != end; ++it) {
    const std::string literal = line.substr(from, static_cast<std::size_t>(it->position()) - from);
    pattern += std::regex_replace(literal, special, R"(\$&)") + ".+";
    from = static_cast<std::size_t>(it->position() + it->length());
  }
  pattern += std::regex_replace(line.substr(from), special, R"(\$&)");
  return std::regex(pattern);
}

// The rendered lines with their indentation taken off, so that a block of output shows as the
// program prints it.
std::string without_indentation(const std::string& text) {
  return std::regex_replace(text, std::regex("(^|\n)[ ]+"), "$1");
}

TEST(ManPage, RendersWithoutWarnings) {
  const RunResult run =
      run_command("groff", {"groff", "-man", "-ww", "-z", "-Tascii", KAVREL_MAN_PAGE}, ".");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
}

TEST(ManPage, ShowsEveryLineTheProgramCanPrint) {
  const std::string page = rendered_page();
  const std::vector<Message> messages = program_messages();
  ASSERT_FALSE(messages.empty());
  for (const Message& message : messages) {
    std::size_t start = 0;
    while (start <= message.text.size()) {
      std::size_t stop = message.text.find('\n', start);
      if (stop == std::string::npos) stop = message.text.size();
      const std::string line = message.text.substr(start, stop - start);
      if (!line.empty()) {
        EXPECT_TRUE(std::regex_search(page, line_pattern(line)))
            << message.where << " prints \"" << line << "\", which the page does not show";
      }
      start = stop + 1;
    }
  }
}

TEST(ManPage, ExampleIsWhatTheProgramPrintsAndWrites) {
  TempDir dir;
  write_file(dir / "photo.jpg", photo_bytes());
  const RunResult run = run_kavrel({"photo.jpg"}, dir.path());
  const std::string page = without_indentation(rendered_page());
  EXPECT_NE(page.find(run.out), std::string::npos) << "the page's example is not:\n" << run.out;
  for (const std::string& name : list_dir(dir.path())) {
    if (name == "photo.jpg") continue;
    EXPECT_NE(page.find(name + "\n"), std::string::npos) << name;
  }
}

}  // namespace
