/*
 * Turns the command line into an Options, driven by one table in which each option has its name,
 * its letter, the function that sets it and, if it shapes the results, its place in the run's
 * identity. parse_options() builds getopt_long's tables from it, calls the setter of each option
 * met, and checks the combinations only once all words are read, since options may come in any
 * order. shaping_settings() walks the same table to give the identity. Setters report a bad
 * argument by returning USAGE_ERROR with the message already printed, and the first result other
 * than RUN ends the parse.
 */
#include "recover/cli/options.h"

#include <getopt.h>
#include <libxml/xmlversion.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "recover/cli/console.h"
#include "recover/decode/jpeg.h"

namespace {

// Written by hand beside the OPTIONS table, and nothing checks one against the other: a new option
// needs its line here too.
constexpr char HELP[] =
    "Usage: kavrel-recover [OPTION]... -o FOLDER INPUT...\n"
    "  or:  kavrel-recover --merge [OPTION]... -o FOLDER --part=N:PART... INPUT...\n"
    "Recover the JPEG images of each INPUT (a disk image, a device, any file) into\n"
    "FOLDER/whole, damaged, unchecked, nested and rebuilt, with FOLDER/report.xml.\n"
    "\n"
    "  -o, --output=FOLDER     write into FOLDER: it is created, or must be empty, or\n"
    "                          hold an earlier run of the same inputs, which resumes\n"
    "      --min-size=BYTES    leave out images of fewer than BYTES bytes\n"
    "      --min-pixels=N      leave out images of fewer than N pixels\n"
    "      --no-nested         leave out images nested in another (thumbnails)\n"
    "      --no-rebuild        do not rebuild photos stored in pieces\n"
    "      --any-order         also look for pieces out of order (slower)\n"
    "      --names=offset      name images by offset, not by records or Exif dates\n"
    "  -r, --range=START:END   only the images whose first byte lies in [START, END)\n"
    "  -j, --jobs=N            check, rebuild and sync in N threads (default: cores)\n"
    "      --checkpoint=SECONDS  save what is done every SECONDS (default 30)\n"
    "      --no-gallery        write no gallery page, FOLDER/index.html\n"
    "      --merge             merge runs over ranges (--part=N:PART, a run over the\n"
    "                          Nth INPUT) as with --no-rebuild, --command-line=TEXT\n"
    "      --help, --version   show this help or the version and exit\n"
    "\n"
    "Sizes and offsets are bytes, in decimal or 0x hexadecimal, with K, M, G or T\n"
    "for 2^10, 2^20, 2^30 or 2^40. Exit status: 0 when every input was read and\n"
    "every image written, 1 when anything failed, 2 for a usage error.\n";

// Two steps, because # takes its argument unexpanded: KAVREL_STRING(LIBJPEG_TURBO_VERSION) alone
// would give that name as text, while going through KAVREL_EXPAND gives the version it stands for.
#define KAVREL_STRING(x) #x
#define KAVREL_EXPAND(x) KAVREL_STRING(x)
// KAVREL_VERSION has to be a string literal already, as LIBXML_DOTTED_VERSION is, for the pieces
// to join.
constexpr char VERSION[] =
    "kavrel-recover (Kavrel) " KAVREL_VERSION
    "\n"
    "libjpeg-turbo " KAVREL_EXPAND(LIBJPEG_TURBO_VERSION) ", libxml2 " LIBXML_DOTTED_VERSION "\n";

// The messages with a "%s" go through console::fill(), which puts the offending word there; the
// others are printed as they are.
constexpr char NO_OUTPUT[] = "no output folder: give one with -o FOLDER";
constexpr char NO_INPUT[] = "no input: name at least one file to recover from";
constexpr char BAD_SIZE[] = "invalid size: '%s'";
constexpr char BAD_RANGE[] = "invalid range: '%s': give START:END with START < END";
constexpr char BAD_NAMES[] = "invalid names: '%s': give original or offset";
constexpr char BAD_JOBS[] = "invalid number of jobs: '%s'";
constexpr char BAD_CHECKPOINT[] = "invalid number of seconds: '%s'";
constexpr char BAD_PART[] = "invalid part: '%s': give N:FOLDER, N the place of an input from 1";
constexpr char MERGE_ONLY[] = "--part and --command-line go with --merge";
constexpr char NOT_WITH_MERGE[] = "--merge takes the range of each part: give no --range";
constexpr char MISSING_ARGUMENT[] = "option requires an argument: '%s'";
constexpr char UNKNOWN_OPTION[] = "unknown option: '%s'";

// What an option does to the run's results. Those that shape them make the run's identity:
// a run resumes an earlier one only when each has the same value, and the runs over ranges
// that a merge takes in have each the merge's.
enum class Bearing { SHAPES_RESULTS, NONE };

// One row of the table. The setters and value functions are lambdas without captures, which turn
// into plain function pointers and let the whole table be built at compile time.
struct OptionEntry {
  const char* name;  // the long option
  char letter;       // its short option, or 0
  bool has_argument;
  Bearing bearing;
  // Sets the option from its argument (nullptr when it takes none): RUN, or DONE once it has
  // printed the help or the version, or USAGE_ERROR with the message printed.
  ParseResult (*set)(const char* argument, Options& options);
  // Its name in the run's identity, and its value there: for an option that shapes the
  // results, nullptr for the others.
  const char* setting;
  // Called by shaping_settings() without a test for nullptr; identity_complete() makes sure that
  // it is there.
  std::string (*value)(const Options& options);
};

// Returns the result as well as printing, so that a setter can report and return in one
// expression.
ParseResult usage_error(const char* pattern, const char* argument) {
  console::usage_error(console::fill(pattern, argument));
  return ParseResult::USAGE_ERROR;
}

// Declared ahead because the setters in the table call them, while their definitions come after
// it.
bool parse_range(const char* text, Options& options);
bool parse_count(const char* text, unsigned most, unsigned& value);
bool parse_part(const char* text, Options& options);

std::string flag_value(bool flag) { return flag ? "1" : "0"; }

// An option without a letter is known to getopt_long by its index here, so rows may be added or
// moved freely: both uses of the index are worked out from the table at run time.
constexpr OptionEntry OPTIONS[] = {
    {"output", 'o', true, Bearing::NONE,
     [](const char* argument, Options& options) {
       options.output = argument;
       return ParseResult::RUN;
     },
     nullptr, nullptr},
    {"min-size", 0, true, Bearing::SHAPES_RESULTS,
     [](const char* argument, Options& options) {
       return parse_size(argument, options.min_size) ? ParseResult::RUN
                                                     : usage_error(BAD_SIZE, argument);
     },
     "min_size", [](const Options& options) { return std::to_string(options.min_size); }},
    {"min-pixels", 0, true, Bearing::SHAPES_RESULTS,
     [](const char* argument, Options& options) {
       return parse_size(argument, options.min_pixels) ? ParseResult::RUN
                                                       : usage_error(BAD_SIZE, argument);
     },
     "min_pixels", [](const Options& options) { return std::to_string(options.min_pixels); }},
    {"no-nested", 0, false, Bearing::SHAPES_RESULTS,
     [](const char*, Options& options) {
       options.no_nested = true;
       return ParseResult::RUN;
     },
     "no_nested", [](const Options& options) { return flag_value(options.no_nested); }},
    {"range", 'r', true, Bearing::SHAPES_RESULTS,
     [](const char* argument, Options& options) {
       return parse_range(argument, options) ? ParseResult::RUN : usage_error(BAD_RANGE, argument);
     },
     RANGE_SETTING,
     [](const Options& options) {
       // Written from the parsed numbers, not from the argument, so 1K:2K and 1024:2048 both give
       // "1024 2048" and count as the same range.
       return std::to_string(options.range_start) + ' ' + std::to_string(options.range_end);
     }},
    {"no-rebuild", 0, false, Bearing::SHAPES_RESULTS,
     [](const char*, Options& options) {
       // The setting has the positive sense: --no-rebuild makes its value "0", where --no-nested
       // makes its own "1".
       options.rebuild = false;
       return ParseResult::RUN;
     },
     "rebuild", [](const Options& options) { return flag_value(options.rebuild); }},
    {"any-order", 0, false, Bearing::SHAPES_RESULTS,
     [](const char*, Options& options) {
       options.any_order = true;
       return ParseResult::RUN;
     },
     "any_order", [](const Options& options) { return flag_value(options.any_order); }},
    {"names", 0, true, Bearing::SHAPES_RESULTS,
     [](const char* argument, Options& options) {
       const std::string word = argument;
       // Both words are taken, though only one of them can be the default, so that either can be
       // asked for outright.
       if (word != "original" && word != "offset") return usage_error(BAD_NAMES, argument);
       options.original_names = word == "original";
       return ParseResult::RUN;
     },
     "names",
     [](const Options& options) {
       return std::string(options.original_names ? "original" : "offset");
     }},
    {"jobs", 'j', true, Bearing::NONE,
     [](const char* argument, Options& options) {
       // At least 1, which leaves 0 free to mean that no number was given; parse_options() then
       // uses the number of cores.
       return parse_count(argument, 1024, options.jobs) ? ParseResult::RUN
                                                        : usage_error(BAD_JOBS, argument);
     },
     nullptr, nullptr},
    {"checkpoint", 0, true, Bearing::NONE,
     [](const char* argument, Options& options) {
       std::uint64_t seconds = 0;
       // Compared before the cast below, which could cut a larger number down to one that looks
       // valid. Units work here too: 1K is 1024 seconds. 0 is accepted.
       if (!parse_size(argument, seconds) || seconds > 86400)
         return usage_error(BAD_CHECKPOINT, argument);
       options.checkpoint_seconds = static_cast<unsigned>(seconds);
       return ParseResult::RUN;
     },
     nullptr, nullptr},
    {"no-gallery", 0, false, Bearing::NONE,
     [](const char*, Options& options) {
       options.gallery = false;
       return ParseResult::RUN;
     },
     nullptr, nullptr},
    {"merge", 0, false, Bearing::NONE,
     [](const char*, Options& options) {
       options.merge = true;
       return ParseResult::RUN;
     },
     nullptr, nullptr},
    {"part", 0, true, Bearing::NONE,
     [](const char* argument, Options& options) {
       // May be given many times: each adds a folder to the list, where most other options keep
       // only their last value.
       return parse_part(argument, options) ? ParseResult::RUN : usage_error(BAD_PART, argument);
     },
     nullptr, nullptr},
    {"command-line", 0, true, Bearing::NONE,
     [](const char* argument, Options& options) {
       // Replaces the text that parse_options() put together from argv, which is how it later sees
       // that this option was given.
       options.command_line = argument;
       return ParseResult::RUN;
     },
     nullptr, nullptr},
    {"help", 0, false, Bearing::NONE,
     [](const char*, Options&) {
       // DONE ends the parse at once, before the checks for an output folder and inputs, so --help
       // works alone.
       std::fputs(HELP, stdout);
       return ParseResult::DONE;
     },
     nullptr, nullptr},
    {"version", 0, false, Bearing::NONE,
     [](const char*, Options&) {
       std::fputs(VERSION, stdout);
       return ParseResult::DONE;
     },
     nullptr, nullptr},
};

// Each option that shapes the results has its place in the run's identity, and no other has.
constexpr bool identity_complete() {
  // Runs at compile time, through the static_assert below: a row that shapes the results but lacks
  // its setting or value stops the build, not a run.
  for (const OptionEntry& entry : OPTIONS) {
    const bool listed = entry.setting != nullptr && entry.value != nullptr;
    if (listed != (entry.bearing == Bearing::SHAPES_RESULTS)) return false;
  }
  return true;
}
static_assert(identity_complete(), "an option that shapes the results needs its setting");

// getopt_long's code for the option at `index` of the table that has no letter.
constexpr int LONG_ONLY = 256;

// Whether `text` is a whole number from 1 to `most`.
bool parse_count(const char* text, unsigned most, unsigned& value) {
  // Read as a size, so units count: with a most of 1024, 1K passes and 2K does not. On failure
  // value is left alone.
  std::uint64_t number = 0;
  if (!parse_size(text, number) || number < 1 || number > most) return false;
  value = static_cast<unsigned>(number);
  return true;
}

bool parse_range(const char* text, Options& options) {
  const char* colon = std::strchr(text, ':');
  if (colon == nullptr) return false;
  const std::string start(text, colon);
  const std::string end(colon + 1);
  // An empty side keeps the value the options already hold: ":1M" sets only the end, to 1048576,
  // and "1M:" only the start.
  if (!start.empty() && !parse_size(start.c_str(), options.range_start)) return false;
  if (!end.empty() && !parse_size(end.c_str(), options.range_end)) return false;
  options.range_given = true;
  // The end is not part of the range, so "5:5" would hold nothing and is refused.
  return options.range_start < options.range_end;
}

// "N:FOLDER": the folder of a run over a range of the Nth input, N from 1; checked against the
// inputs once they are known.
bool parse_part(const char* text, Options& options) {
  // The first colon divides the two, so the folder's own name may hold colons.
  const char* colon = std::strchr(text, ':');
  std::uint64_t place = 0;
  // The tests run in this order because colon[1] may be read only once a colon is found. A leading
  // 0 is refused, and with it hexadecimal; the search for other characters refuses the units
  // parse_size() takes, such as "1K".
  if (colon == nullptr || colon[1] == '\0' || *text == '0' ||
      !parse_size(std::string(text, colon).c_str(), place) || place == 0 ||
      std::string(text, colon).find_first_not_of("0123456789") != std::string::npos)
    return false;
  // Kept from 0, to index the inputs: "2:runs/b" becomes input 1 and folder "runs/b".
  options.parts.push_back(RangeFolder{static_cast<std::size_t>(place - 1), colon + 1});
  return true;
}

// One word of the command line as a POSIX shell reads it back.
std::string quoted(const std::string& word) {
  // Only characters without a meaning to the shell leave a word bare. An empty word needs its
  // quotes, or it would vanish when read back.
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789_-+=./,:@%") == std::string::npos;
  if (plain) return word;
  std::string text = "'";
  // Nothing can be escaped inside single quotes, so a quote in the word closes them, adds an
  // escaped quote and opens them again: it's becomes 'it'\''s'.
  for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

}  // namespace

bool parse_size(const char* text, std::uint64_t& value) {
  // Refuses the empty text, and the spaces and signs that strtoull would skip or take.
  if (*text < '0' || *text > '9') return false;
  const bool hexadecimal = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  // strtoull would take a sign or spaces after the 0x, and "0x-1" for the largest number.
  if (hexadecimal && std::isxdigit(static_cast<unsigned char>(text[2])) == 0) return false;
  // strtoull tells of a number too large only through errno, and does not clear it on success, so
  // an old error would look like a new one.
  errno = 0;
  char* end = nullptr;
  // The base is given outright, so a leading 0 does not mean octal: "010" is ten.
  const unsigned long long number =
      std::strtoull(hexadecimal ? text + 2 : text, &end, hexadecimal ? 16 : 10);
  if (errno != 0 || end == (hexadecimal ? text + 2 : text)) return false;
  unsigned shift = 0;
  // The end of the text is ruled out first, as strchr would find the terminating zero of "KMGT"
  // too.
  if (*end != '\0') {
    const char* units = std::strchr("KMGT", *end);
    if (units == nullptr || end[1] != '\0') return false;
    // The place in "KMGT" gives the power: M is the second, so the shift is 20 and "4M" is
    // 4194304. Units are upper case and a single letter: "4m" and "4MB" are refused.
    shift = 10 * static_cast<unsigned>(units - "KMGT" + 1);
  }
  // Tested before shifting, which would silently drop the high bits: with T the largest number is
  // 16777215, and 16777216T, which is 2^64, is refused.
  if (shift > 0 && number > (UINT64_MAX >> shift)) return false;
  value = std::uint64_t{number} << shift;
  return true;
}

// The pairs come in the table's order, with defaults included, so two runs can be compared whether
// or not an option was spelled out.
std::vector<std::pair<std::string, std::string>> shaping_settings(const Options& options) {
  std::vector<std::pair<std::string, std::string>> settings;
  for (const OptionEntry& entry : OPTIONS) {
    switch (entry.bearing) {
      case Bearing::SHAPES_RESULTS:
        settings.emplace_back(entry.setting, entry.value(options));
        break;
      case Bearing::NONE:
        break;
    }
  }
  return settings;
}

ParseResult parse_options(int argc, char** argv, Options& options) {
  // Done before getopt_long runs, as it may reorder argv to move the inputs behind the options.
  // The text is appended to, so options must arrive with command_line empty.
  for (int i = 0; i < argc; ++i) {
    if (i > 0) options.command_line += ' ';
    options.command_line += quoted(argv[i]);
  }
  std::vector<option> long_options;
  // Becomes ":o:r:j:" with the present table, the colon after a letter meaning that it takes an
  // argument.
  std::string letters = ":";  // ':' first: a missing argument is told apart
  constexpr std::size_t COUNT = sizeof OPTIONS / sizeof OPTIONS[0];
  for (std::size_t i = 0; i < COUNT; ++i) {
    const OptionEntry& entry = OPTIONS[i];
    // Letters are below 256, so the codes from LONG_ONLY up cannot meet one: min-size, at index 1,
    // gets 257.
    const int code = entry.letter != 0 ? entry.letter : LONG_ONLY + static_cast<int>(i);
    long_options.push_back(
        {entry.name, entry.has_argument ? required_argument : no_argument, nullptr, code});
    if (entry.letter != 0)
      letters += std::string(1, entry.letter) + (entry.has_argument ? ":" : "");
  }
  // getopt_long finds the end of the table by this row of zeros.
  long_options.push_back({nullptr, 0, nullptr, 0});
  // Kept to compare with after the loop. It holds any --command-line text within a longer line, so
  // the two can never be equal once that option was given.
  const std::string own_command_line = options.command_line;
  opterr = 0;  // the messages are this program's own
  for (;;) {
    const int code = ::getopt_long(argc, argv, letters.c_str(), long_options.data(), nullptr);
    if (code == -1) break;
    if (code == ':') {
      console::usage_error(console::fill(MISSING_ARGUMENT, argv[optind - 1]));
      return ParseResult::USAGE_ERROR;
    }
    // Stays nullptr for '?', which getopt_long returns for an unknown option, an ambiguous
    // abbreviation, or an argument given to an option that takes none.
    const OptionEntry* entry = nullptr;
    for (std::size_t i = 0; i < COUNT && entry == nullptr; ++i) {
      if (code == (OPTIONS[i].letter != 0 ? OPTIONS[i].letter : LONG_ONLY + static_cast<int>(i)))
        entry = &OPTIONS[i];
    }
    if (entry == nullptr) {
      console::usage_error(console::fill(UNKNOWN_OPTION, argv[optind - 1]));
      return ParseResult::USAGE_ERROR;
    }
    const ParseResult result = entry->set(optarg, options);
    if (result != ParseResult::RUN) return result;
  }
  // By now optind is at the first word that is no option, with the inputs from there on in the
  // order they were given.
  for (int i = optind; i < argc; ++i) options.inputs.emplace_back(argv[i]);
  if (options.output.empty()) {
    console::usage_error(NO_OUTPUT);
    return ParseResult::USAGE_ERROR;
  }
  if (options.inputs.empty()) {
    console::usage_error(NO_INPUT);
    return ParseResult::USAGE_ERROR;
  }
  if (!options.merge && (!options.parts.empty() || options.command_line != own_command_line)) {
    console::usage_error(MERGE_ONLY);
    return ParseResult::USAGE_ERROR;
  }
  if (options.merge) {
    // 0 and UINT64_MAX stand for the whole input; the merge's own range must stay so, since each
    // part has its own.
    if (options.range_start != 0 || options.range_end != UINT64_MAX) {
      console::usage_error(NOT_WITH_MERGE);
      return ParseResult::USAGE_ERROR;
    }
    // A merge gives the report of one run that rebuilds nothing, as a range does not.
    options.rebuild = false;
    for (const RangeFolder& part : options.parts) {
      // Possible only now that the inputs are counted. With two inputs, "3:x" was kept as input 2
      // and is refused here; adding 1 gives the message the number the user typed.
      if (part.input >= options.inputs.size()) {
        const std::string word = std::to_string(part.input + 1) + ":" + part.folder;
        return usage_error(BAD_PART, word.c_str());
      }
    }
  }
  // hardware_concurrency() may return 0 when it cannot tell, hence at least 1.
  if (options.jobs == 0) options.jobs = std::max(1u, std::thread::hardware_concurrency());
  return ParseResult::RUN;
}
