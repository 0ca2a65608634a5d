#include "recover/cli/options.h"

#include <getopt.h>
#include <libxml/xmlversion.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "recover/cli/console.h"
#include "recover/decode/jpeg.h"

namespace {

constexpr char HELP[] =
    "Usage: kavrel-recover [OPTION]... -o FOLDER INPUT...\n"
    "Recover the JPEG images stored in each INPUT (a disk image, a device, any file)\n"
    "into FOLDER: whole, damaged, unchecked and nested images in folders of their\n"
    "own, each checked by decoding it, and a DFXML report, FOLDER/report.xml.\n"
    "\n"
    "  -o, --output=FOLDER     write into FOLDER: it is created, or must be empty, or\n"
    "                          hold an earlier run of the same inputs, which resumes\n"
    "      --min-size=BYTES    leave out images of fewer than BYTES bytes\n"
    "      --min-pixels=N      leave out images of fewer than N pixels\n"
    "      --no-nested         leave out images nested in another (thumbnails)\n"
    "      --no-rebuild        do not rebuild photos stored in pieces\n"
    "  -r, --range=START:END   only the images whose first byte lies in [START, END)\n"
    "  -j, --jobs=N            decode and hash in N threads (default: one per core)\n"
    "      --checkpoint=SECONDS  save what is done every SECONDS (default 30)\n"
    "      --help              show this help and exit\n"
    "      --version           show the version and exit\n"
    "\n"
    "Sizes and offsets are bytes, in decimal or 0x hexadecimal, with K, M, G or T\n"
    "for 2^10, 2^20, 2^30 or 2^40. Exit status: 0 when every input was read and\n"
    "every image written, 1 when anything failed, 2 for a usage error.\n";

#define KAVREL_STRING(x) #x
#define KAVREL_EXPAND(x) KAVREL_STRING(x)
constexpr char VERSION[] =
    "kavrel-recover (Kavrel) " KAVREL_VERSION
    "\n"
    "libjpeg-turbo " KAVREL_EXPAND(LIBJPEG_TURBO_VERSION) ", libxml2 " LIBXML_DOTTED_VERSION "\n";

constexpr char NO_OUTPUT[] = "no output folder: give one with -o FOLDER";
constexpr char NO_INPUT[] = "no input: name at least one file to recover from";
constexpr char BAD_SIZE[] = "invalid size: '%s'";
constexpr char BAD_RANGE[] = "invalid range: '%s': give START:END with START < END";
constexpr char BAD_JOBS[] = "invalid number of jobs: '%s'";
constexpr char BAD_CHECKPOINT[] = "invalid number of seconds: '%s'";
constexpr char MISSING_ARGUMENT[] = "option requires an argument: '%s'";
constexpr char UNKNOWN_OPTION[] = "unknown option: '%s'";

enum LongOnly {
  MIN_SIZE = 256,
  MIN_PIXELS,
  NO_NESTED,
  NO_REBUILD,
  CHECKPOINT,
  HELP_OPTION,
  VERSION_OPTION,
};

const option LONG_OPTIONS[] = {
    {"output", required_argument, nullptr, 'o'},
    {"min-size", required_argument, nullptr, MIN_SIZE},
    {"min-pixels", required_argument, nullptr, MIN_PIXELS},
    {"no-nested", no_argument, nullptr, NO_NESTED},
    {"no-rebuild", no_argument, nullptr, NO_REBUILD},
    {"range", required_argument, nullptr, 'r'},
    {"jobs", required_argument, nullptr, 'j'},
    {"checkpoint", required_argument, nullptr, CHECKPOINT},
    {"help", no_argument, nullptr, HELP_OPTION},
    {"version", no_argument, nullptr, VERSION_OPTION},
    {nullptr, 0, nullptr, 0},
};

std::string with_argument(const char* pattern, const char* argument) {
  return console::fill(pattern, argument);
}

// Whether `text` is a whole number from 1 to `most`.
bool parse_count(const char* text, unsigned most, unsigned& value) {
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
  if (!start.empty() && !parse_size(start.c_str(), options.range_start)) return false;
  if (!end.empty() && !parse_size(end.c_str(), options.range_end)) return false;
  return options.range_start < options.range_end;
}

// One word of the command line as a POSIX shell reads it back.
std::string quoted(const std::string& word) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789_-+=./,:@%") == std::string::npos;
  if (plain) return word;
  std::string text = "'";
  for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

}  // namespace

bool parse_size(const char* text, std::uint64_t& value) {
  if (*text < '0' || *text > '9') return false;
  const bool hexadecimal = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  errno = 0;
  char* end = nullptr;
  const unsigned long long number =
      std::strtoull(hexadecimal ? text + 2 : text, &end, hexadecimal ? 16 : 10);
  if (errno != 0 || end == (hexadecimal ? text + 2 : text)) return false;
  unsigned shift = 0;
  if (*end != '\0') {
    const char* units = std::strchr("KMGT", *end);
    if (units == nullptr || end[1] != '\0') return false;
    shift = 10 * static_cast<unsigned>(units - "KMGT" + 1);
  }
  if (shift > 0 && number > (UINT64_MAX >> shift)) return false;
  value = std::uint64_t{number} << shift;
  return true;
}

ParseResult parse_options(int argc, char** argv, Options& options) {
  for (int i = 0; i < argc; ++i) {
    if (i > 0) options.command_line += ' ';
    options.command_line += quoted(argv[i]);
  }
  opterr = 0;  // the messages are this program's own
  for (;;) {
    const int code = ::getopt_long(argc, argv, ":o:r:j:", LONG_OPTIONS, nullptr);
    if (code == -1) break;
    switch (code) {
      case 'o':
        options.output = optarg;
        break;
      case MIN_SIZE:
        if (!parse_size(optarg, options.min_size)) {
          console::usage_error(with_argument(BAD_SIZE, optarg));
          return ParseResult::USAGE_ERROR;
        }
        break;
      case MIN_PIXELS:
        if (!parse_size(optarg, options.min_pixels)) {
          console::usage_error(with_argument(BAD_SIZE, optarg));
          return ParseResult::USAGE_ERROR;
        }
        break;
      case NO_NESTED:
        options.no_nested = true;
        break;
      case NO_REBUILD:
        options.rebuild = false;
        break;
      case 'r':
        if (!parse_range(optarg, options)) {
          console::usage_error(with_argument(BAD_RANGE, optarg));
          return ParseResult::USAGE_ERROR;
        }
        break;
      case 'j':
        if (!parse_count(optarg, 1024, options.jobs)) {
          console::usage_error(with_argument(BAD_JOBS, optarg));
          return ParseResult::USAGE_ERROR;
        }
        break;
      case CHECKPOINT: {
        std::uint64_t seconds = 0;
        if (!parse_size(optarg, seconds) || seconds > 86400) {
          console::usage_error(with_argument(BAD_CHECKPOINT, optarg));
          return ParseResult::USAGE_ERROR;
        }
        options.checkpoint_seconds = static_cast<unsigned>(seconds);
        break;
      }
      case HELP_OPTION:
        std::fputs(HELP, stdout);
        return ParseResult::DONE;
      case VERSION_OPTION:
        std::fputs(VERSION, stdout);
        return ParseResult::DONE;
      case ':':
        console::usage_error(with_argument(MISSING_ARGUMENT, argv[optind - 1]));
        return ParseResult::USAGE_ERROR;
      default:
        console::usage_error(with_argument(UNKNOWN_OPTION, argv[optind - 1]));
        return ParseResult::USAGE_ERROR;
    }
  }
  for (int i = optind; i < argc; ++i) options.inputs.emplace_back(argv[i]);
  if (options.output.empty()) {
    console::usage_error(NO_OUTPUT);
    return ParseResult::USAGE_ERROR;
  }
  if (options.inputs.empty()) {
    console::usage_error(NO_INPUT);
    return ParseResult::USAGE_ERROR;
  }
  if (options.jobs == 0) options.jobs = std::max(1u, std::thread::hardware_concurrency());
  return ParseResult::RUN;
}
