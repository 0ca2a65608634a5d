/*
 * Keeps what a stopped run needs to go on: a sealed description of the run, a journal of entries,
 * each line linked by checksum to the one before, and a sealed checkpoint that says how much of
 * the journal counts and where the scan stood. RunState::open locks the state folder, then start()
 * writes a new description or resume() reads the state back through load_run. Loading goes from
 * description to checkpoint to journal, since the first gives the journal's first link and the
 * second its length and last link. After that add() extends the journal and its running link, and
 * save() replaces the checkpoint that names them.
 */
#include "recover/state/run_state.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <random>
#include <sstream>

#include "platform/folders.h"
#include "recover/check/digest.h"
#include "recover/output/layout.h"

namespace {

constexpr char RUN[] = "run";
constexpr char JOURNAL[] = "journal";
constexpr char CHECKPOINT[] = "checkpoint";
// Stands in the same folder as the checkpoint it is moved over. One left behind by a stopped run
// is not read back: load_run opens the final names alone.
constexpr char NEW_CHECKPOINT[] = "checkpoint.new";
// The space that ends each of these three words is part of it. `sizeof COMMAND_LINE - 1` leaves
// out just the closing null, so it is 13 here, the offset at which the value starts.
constexpr char COMMAND_LINE[] = "command_line ";
constexpr char NONCE[] = "nonce ";
constexpr char SEAL[] = "sha256 ";
// The first line of each file of the state names its format, as a build log's first line
// does: a build that reads another format, an older or a newer one, refuses the state rather
// than misread it. Raise a version whenever the lines of its file change.
constexpr char RUN_SIGNATURE[] = "kavrel-recover run 2\n";
// Part of the journal's size: open_journal() puts these 28 bytes in front of the entries and
// counts them, so the first entry's place is 28.
constexpr char JOURNAL_SIGNATURE[] = "# kavrel-recover journal v4\n";
constexpr char CHECKPOINT_SIGNATURE[] = "# kavrel-recover checkpoint v3\n";
// The bytes of SHA-256 that link a journal line to the one before it.
constexpr std::size_t LINK_SIZE = 16;
// What is wrong with a state file read back.
constexpr char DAMAGED_LINE[] = "%s: line %s";
constexpr char CUT_SHORT[] = "%s: shorter than its checkpoint says";
// Appended to a file name or to what damaged_at() gives, hence the colon at its start; the same
// goes for those below that start with one.
constexpr char UNSEALED[] = ": its checksum does not match its lines (edited or cut short)";
constexpr char UNLINKED[] =
    ": its checksum does not follow from the lines before (edited, moved, or of another run)";
constexpr char OTHER_JOURNAL[] = "checkpoint: of another journal than the one beside it";
constexpr char OF_NO_INPUT[] = ": an entry of no input";
constexpr char OUTSIDE_RANGE[] = ": an image at offset %" PRIu64 ", outside its range";
// Past this much, journal lines are written out before the next checkpoint.
constexpr std::size_t JOURNAL_BUFFER = 64 * 1024;

// Appends to `text`, so a caller that uses one string for several files clears it in between. The
// loop ends at the end of the file (0) or on a read error (negative), and what was read before an
// error stays in `text` while false is returned.
bool read_whole(platform::Folder folder, const char* name, std::string& text) {
  const platform::FileHandle fd = platform::open_in_folder(folder, name);
  if (fd == platform::NO_FILE) return false;
  unsigned char chunk[65536];
  std::ptrdiff_t got;
  while ((got = platform::read_some(fd, chunk, sizeof chunk)) > 0)
    text.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(got));
  platform::close_file(fd);
  return got == 0;
}

// Writes `text` to `name` in `folder` whole or not at all: to a new file first, made durable,
// then moved over the old one.
bool replace_whole(platform::Folder folder, const char* temporary, const char* name,
                   const std::string& text) {
  const platform::FileHandle fd = platform::open_for_writing(folder, temporary, 0);
  if (fd == platform::NO_FILE) return false;
  // The bytes are made durable before the move. Otherwise a power cut could leave the final name
  // on a file whose contents had not reached the disk, with the old one gone.
  const bool written = platform::write_all(fd, text.data(), text.size()) && platform::sync_file(fd);
  // The close comes first in the test so that the descriptor is released after a failed write too;
  // a failing close counts as a failed write, and the old file stays as it was.
  if (!platform::close_file(fd) || !written) return false;
  if (!platform::replace_file(folder, temporary, name)) return false;
  // Makes the move itself durable. When this step fails the new text already stands under `name`,
  // though the caller is told false.
  return platform::sync_file(folder);
}

// The words of a line, split at each space.
std::vector<std::string> words_of(const std::string& line) {
  // Starts with one empty word, so that the result has a words[0] even for an empty line, which
  // parse_entry relies on. Two spaces in a row give an empty word between them: it keeps its place
  // in the count, and the number parsers refuse it.
  std::vector<std::string> words(1);
  for (char c : line) {
    if (c == ' ') {
      words.emplace_back();
    } else {
      words.back() += c;
    }
  }
  return words;
}

// A number written in decimal digits alone, within `most`.
bool parse_number(const std::string& word, std::uint64_t& value, std::uint64_t most = UINT64_MAX) {
  // The largest 64-bit number, 18446744073709551615, has 20 digits. Leading zeros are taken as
  // long as the word stays within that length.
  if (word.empty() || word.size() > 20) return false;
  std::uint64_t number = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the number cannot wrap. With `most` 4294967295 and 429496729
    // read so far, a digit 5 gives the bound 429496729 and passes, while a 6 gives 429496728 and
    // is refused. `most` must be at least 9 for the subtraction to hold; the limits passed here
    // are far above that.
    if (number > (most - digit) / 10) return false;
    number = number * 10 + digit;
  }
  value = number;
  return true;
}

// Chosen by the type of the field it fills: a number too large for 32 bits is refused instead of
// being cut to its low bits. The field keeps its value on failure.
bool parse_number(const std::string& word, std::uint32_t& value) {
  std::uint64_t number = 0;
  if (!parse_number(word, number, UINT32_MAX)) return false;
  value = static_cast<std::uint32_t>(number);
  return true;
}

// Takes just the two spellings a stream gives a bool, so that a word shifted out of its place in
// the line is likely to be noticed here.
bool parse_flag(const std::string& word, bool& value) {
  if (word != "0" && word != "1") return false;
  value = word == "1";
  return true;
}

// The negative side reaches one further, to 9223372036854775808, the magnitude of the smallest
// 64-bit number. A lone "-" leaves an empty word, which parse_number refuses.
bool parse_signed(const std::string& word, std::int64_t& value) {
  const bool negative = !word.empty() && word[0] == '-';
  std::uint64_t magnitude = 0;
  if (!parse_number(negative ? word.substr(1) : word, magnitude,
                    negative ? std::uint64_t{INT64_MAX} + 1 : std::uint64_t{INT64_MAX}))
    return false;
  // Negated while still unsigned, since the smallest number has no positive counterpart to negate:
  // "-5" becomes 2^64 - 5, which converts to -5.
  value =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

// Takes both cases because unescaped() uses it on the upper-case codes that escaped() writes;
// parse_hex refuses upper case on its own account. -1 stands for any other character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `size` bytes as hex() writes them, in lower-case hexadecimal.
bool parse_hex(const std::string& word, std::size_t size, std::string& bytes) {
  // The exact length also makes it certain that word[i + 1] exists for each pair. For a size of 2,
  // "0aff" gives the bytes 0A and FF; "0AFF" is refused, so that a value has one spelling.
  if (word.size() != 2 * size) return false;
  bytes.clear();
  for (std::size_t i = 0; i < word.size(); i += 2) {
    const int high = hex_digit(word[i]);
    const int low = hex_digit(word[i + 1]);
    if (high < 0 || low < 0 || (word[i] >= 'A' && word[i] <= 'F') ||
        (word[i + 1] >= 'A' && word[i + 1] <= 'F'))
      return false;
    bytes += static_cast<char>(high * 16 + low);
  }
  return true;
}

// A digest as hex() writes it.
bool parse_digest(const std::string& word, std::string& bytes) {
  return parse_hex(word, DIGEST_SIZE, bytes);
}

// Pieces as one word: "-", or "OFFSET:LENGTH,..." in order.
std::string pieces_word(const std::vector<ByteRun>& pieces) {
  // The dash keeps the word from being empty, so an entry without pieces has as many words as one
  // with them. Two runs, 1000 bytes at 4096 and 500 at 8192, give "4096:1000,8192:500".
  if (pieces.empty()) return "-";
  std::string word;
  for (const ByteRun& run : pieces) {
    if (!word.empty()) word += ',';
    word += std::to_string(run.offset) + ':' + std::to_string(run.length);
  }
  return word;
}

bool parse_pieces(const std::string& word, std::vector<ByteRun>& pieces) {
  if (word == "-") return true;
  std::size_t at = 0;
  // The bound includes the word's size so that an empty piece at the end is looked at, and refused
  // for want of a colon: in "1:2," the second round starts at 4, the size. After a proper last
  // piece `at` is one past the size, which ends the loop.
  while (at <= word.size()) {
    std::size_t comma = word.find(',', at);
    if (comma == std::string::npos) comma = word.size();
    const std::string piece = word.substr(at, comma - at);
    const std::size_t colon = piece.find(':');
    ByteRun run;
    if (colon == std::string::npos || !parse_number(piece.substr(0, colon), run.offset) ||
        !parse_number(piece.substr(colon + 1), run.length))
      return false;
    pieces.push_back(run);
    at = comma + 1;
  }
  return true;
}

// A text that may be empty as one word: "-" when empty, else "=" and the text.
std::string optional_word(const std::string& text) {
  // The "=" keeps a text that is itself a dash apart from an empty one: "-" is written "=-", and
  // parse_optional takes the first character off again. escaped() changes neither sign.
  return escaped(text.empty() ? std::string("-") : "=" + text);
}

bool parse_optional(const std::string& word, std::string& text) {
  std::string raw;
  if (!unescaped(word, raw) || raw.empty() || (raw != "-" && raw[0] != '=')) return false;
  text = raw == "-" ? std::string() : raw.substr(1);
  return true;
}

// A file's time as one word: "-", or "ORIGIN:SECONDS:NANOSECONDS:LOCAL", ORIGIN r or e.
std::string time_word(const FileTime& time) {
  if (time.origin == TimeOrigin::NONE) return "-";
  return std::string(time.origin == TimeOrigin::RECORD ? "r:" : "e:") +
         std::to_string(time.seconds) + ':' + std::to_string(time.nanoseconds) + ':' +
         (time.local ? '1' : '0');
}

bool parse_time(const std::string& word, FileTime& time) {
  time = FileTime{};
  if (word == "-") return true;
  if (word.size() < 8 || (word[0] != 'r' && word[0] != 'e') || word[1] != ':') return false;
  // Searched from 2, past the colon after the origin. In "e:-5:250:1" the colons found are at 4
  // and 8, which gives -5 seconds, 250 nanoseconds and a local time.
  const std::size_t colon = word.find(':', 2);
  if (colon == std::string::npos) return false;
  const std::size_t last = word.find(':', colon + 1);
  if (last == std::string::npos) return false;
  time.origin = word[0] == 'r' ? TimeOrigin::RECORD : TimeOrigin::EXIF;
  // The nanoseconds must stay below a whole second. `time` may be partly filled when this returns
  // false; the callers drop the entry then.
  return parse_signed(word.substr(2, colon - 2), time.seconds) &&
         parse_number(word.substr(colon + 1, last - colon - 1), time.nanoseconds) &&
         time.nanoseconds < 1000000000u && parse_flag(word.substr(last + 1), time.local);
}

// The first word tells parse_entry the kind, and the order and count of the words after it are the
// journal's format. Free text goes through escaped(), so that a space or a line end in it cannot
// add a word or a line. The closing newline is taken off again by add().
std::string entry_line(const Entry& entry) {
  std::ostringstream line;
  switch (entry.kind) {
    case Entry::Kind::ERROR:
      // The reason is written without a "=" before it, so it must not be empty: parse_entry
      // refuses an empty one, and the whole journal with it.
      line << "error " << entry.row.input << ' ' << escaped(entry.error) << ' ' << entry.retry
           << '\n';
      return line.str();
    case Entry::Kind::REBUILDING:
      line << "rebuilding " << entry.row.input << ' ' << entry.first_pieces << ' '
           << entry.joins_tried << ' ' << escaped(entry.grids.empty() ? "-" : "=" + entry.grids)
           << '\n';
      return line.str();
    case Entry::Kind::NESTED:
      line << "nested " << entry.row.input << ' ' << entry.row.offset << ' ' << entry.row.nested_in
           << ' ' << entry.moved << '\n';
      return line.str();
    case Entry::Kind::FIRST_PIECE:
      line << "piece " << entry.row.input << ' ' << entry.pass << ' ' << entry.row.offset << ' '
           << entry.rebuilt << ' ' << entry.row.joins_tried << ' ' << entry.data_at << ' '
           << entry.first_reach << ' ' << entry.grid << ' ' << entry.row.width << ' '
           << entry.row.height << ' ' << pieces_word(entry.row.pieces) << '\n';
      return line.str();
    case Entry::Kind::ROW:
      break;
  }
  const Row& row = entry.row;
  // The state goes out as its number in the enum, so renumbering ImageState would change what the
  // journals already written mean.
  line << "row " << row.input << ' ' << row.offset << ' ' << row.length << ' '
       << static_cast<int>(row.state) << ' ' << row.has_dimensions << ' ' << row.width << ' '
       << row.height << ' ' << row.failed_at << ' ' << row.nested << ' ' << row.nested_in << ' '
       << row.duplicate << ' ' << hex(row.digest) << ' ' << escaped(row.filename) << ' '
       << escaped(row.message.empty() ? std::string("-") : "=" + row.message) << ' '
       << pieces_word(row.pieces) << ' ' << row.joins_tried;
  // Where the file system's records or the photo's Exif block named it, and its times.
  if (!row.name.empty() || row.modified.origin != TimeOrigin::NONE ||
      row.created.origin != TimeOrigin::NONE)
    line << ' ' << optional_word(row.name) << ' ' << optional_word(row.original) << ' '
         << time_word(row.modified) << ' ' << time_word(row.created);
  line << '\n';
  return line.str();
}

// Takes a line whose link has been cut off. Each kind is held to its exact number of words before
// any of them is read by index, and false may leave `entry` partly filled.
bool parse_entry(const std::string& line, Entry& entry) {
  const std::vector<std::string> words = words_of(line);
  if (words[0] == "rebuilding") {
    entry.kind = Entry::Kind::REBUILDING;
    std::string grids;
    if (words.size() != 5 || !parse_number(words[1], entry.row.input) ||
        !parse_number(words[2], entry.first_pieces) || !parse_number(words[3], entry.joins_tried) ||
        !unescaped(words[4], grids) || (grids != "-" && (grids.empty() || grids[0] != '=')))
      return false;
    entry.grids = grids == "-" ? std::string() : grids.substr(1);
    return true;
  }
  if (words[0] == "piece") {
    entry.kind = Entry::Kind::FIRST_PIECE;
    Row& row = entry.row;
    // The count is tested first, as the words up to words[11] are read after it. The pass must be
    // 1, 2 or 3.
    if (words.size() != 12 || !parse_number(words[1], row.input) ||
        !parse_number(words[2], entry.pass) || entry.pass < 1 || entry.pass > 3 ||
        !parse_number(words[3], row.offset) || !parse_flag(words[4], entry.rebuilt) ||
        !parse_number(words[5], row.joins_tried) || !parse_number(words[6], entry.data_at) ||
        !parse_number(words[7], entry.first_reach) || !parse_number(words[8], entry.grid) ||
        !parse_number(words[9], row.width) || !parse_number(words[10], row.height) ||
        !parse_pieces(words[11], row.pieces))
      return false;
    // Given up: no pieces; rebuilt: pieces from the first piece on.
    return entry.rebuilt ? !row.pieces.empty() && row.pieces.front().offset == row.offset
                         : row.pieces.empty();
  }
  if (words[0] == "nested") {
    entry.kind = Entry::Kind::NESTED;
    // The image that holds another starts before it, so an entry with equal offsets is refused as
    // well as one the wrong way round.
    return words.size() == 5 && parse_number(words[1], entry.row.input) &&
           parse_number(words[2], entry.row.offset) &&
           parse_number(words[3], entry.row.nested_in) && parse_flag(words[4], entry.moved) &&
           entry.row.nested_in < entry.row.offset;
  }
  if (words[0] == "error") {
    entry.kind = Entry::Kind::ERROR;
    return words.size() == 4 && parse_number(words[1], entry.row.input) &&
           unescaped(words[2], entry.error) && !entry.error.empty() &&
           parse_flag(words[3], entry.retry);
  }
  // A row has 17 words, or 21 when entry_line added the name, the original name and the two times.
  // Anything between means a damaged line.
  if (words[0] != "row" || (words.size() != 17 && words.size() != 21)) return false;
  Row& row = entry.row;
  // Read as a plain number first and held to 0, 1 or 2, so that the cast to ImageState further
  // down cannot make a value the enum does not name.
  std::uint32_t state = 0;
  std::string message;
  if (!parse_number(words[1], row.input) || !parse_number(words[2], row.offset) ||
      !parse_number(words[3], row.length) || !parse_number(words[4], state) || state > 2 ||
      !parse_flag(words[5], row.has_dimensions) || !parse_number(words[6], row.width) ||
      !parse_number(words[7], row.height) || !parse_number(words[8], row.failed_at) ||
      !parse_flag(words[9], row.nested) || !parse_number(words[10], row.nested_in) ||
      !parse_flag(words[11], row.duplicate) || !parse_digest(words[12], row.digest) ||
      !unescaped(words[13], row.filename) || row.filename.empty() ||
      !unescaped(words[14], message) || !parse_pieces(words[15], row.pieces) ||
      !parse_number(words[16], row.joins_tried))
    return false;
  if (words.size() == 21 &&
      (!parse_optional(words[17], row.name) || !parse_optional(words[18], row.original) ||
       !parse_time(words[19], row.modified) || !parse_time(words[20], row.created)))
    return false;
  row.state = static_cast<ImageState>(state);
  if (message != "-" && (message.empty() || message[0] != '=')) return false;
  row.message = message == "-" ? std::string() : message.substr(1);
  return true;
}

std::string sha256_of(const std::string& text) {
  // One digest per thread, started again by each finish(): making one looks the algorithm up
  // each time, a large part of hashing a journal line.
  thread_local Digest digest;
  // Each use has to end in finish(): bytes added without it would be counted in the next text
  // hashed on this thread.
  digest.add(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return digest.finish();
}

// A word of LINK_SIZE bytes in lower-case hexadecimal.
bool parse_link(const std::string& word, std::string& bytes) {
  return parse_hex(word, LINK_SIZE, bytes);
}

// Random bytes, as a word: what makes each run's state its own.
std::string nonce() {
  // Four numbers of 32 bits give 16 bytes, 32 characters once written. Each number is taken from
  // its low byte up, so 0x01020304 gives 04 03 02 01.
  std::random_device device;
  std::string bytes;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t value = device();
    for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((value >> shift) & 0xFF);
  }
  return hex(bytes);
}

std::string damaged_at(const char* file, std::size_t line) {
  char text[128];
  std::snprintf(text, sizeof text, DAMAGED_LINE, file, std::to_string(line).c_str());
  return text;
}

// The lines of `text` after its signature, each with its end of line; false when it does not
// start with `signature` or ends inside a line.
bool lines_after(const std::string& text, const char* signature, std::vector<std::string>& lines) {
  const std::string first(signature);
  if (text.compare(0, first.size(), first) != 0) return false;
  // A text that is the signature alone is accepted and gives no lines: a journal without entries
  // is valid, while parse_checkpoint refuses a checkpoint without lines itself.
  for (std::size_t at = first.size(); at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    // The newline is not part of what is stored, which is why parse_journal adds 1 to each line's
    // size when it works out byte places.
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return true;
}

// The signature is compared before the seal, so that a state in another format is reported as such
// and not as damage. What was parsed before a failure stays in `run`: resume() looks at its
// identity to tell a damaged run of its own from another run.
Loaded parse_identity(const std::string& sealed_text, SavedRun& run, std::string& error) {
  const std::string signature(RUN_SIGNATURE);
  if (sealed_text.compare(0, signature.size(), signature) != 0) {
    error = RUN;
    return Loaded::OTHER_VERSION;
  }
  std::string text;
  if (!unsealed(sealed_text, text)) {
    error = std::string(RUN) + UNSEALED;
    return Loaded::DAMAGED;
  }
  // Hashes the text with its seal line, the same bytes start() hashed. Leaving the seal out would
  // give another first link, and no line of the journal would match.
  run.first_link = first_link(sealed_text);
  std::size_t number = 1;
  bool ended = false;
  for (std::size_t at = signature.size(); at < text.size() && !ended; ++number) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    const std::string line = text.substr(at, end - at);
    const std::vector<std::string> words = words_of(line);
    bool good = true;
    if (words[0] == "input") {
      RunIdentity::Input input;
      // A dash in place of the size marks an input whose size was not known; the size field is
      // then left as it was made.
      input.known = words.size() == 4 && words[1] != "-";
      good = words.size() == 4 && (!input.known || parse_number(words[1], input.size)) &&
             parse_signed(words[2], input.modified) && unescaped(words[3], input.path);
      run.parsed.inputs.push_back(input);
    } else if (line.compare(0, sizeof COMMAND_LINE - 1, COMMAND_LINE) == 0) {
      // Everything before the command line, signature included, which is what identity_text()
      // gives for the same inputs and settings. The command line and the nonce stay out of it, so
      // a run can be resumed by a command worded differently.
      run.identity = text.substr(0, at);
      good = unescaped(line.substr(sizeof COMMAND_LINE - 1), run.command_line);
      // Its nonce comes last.
      const std::size_t next = end + 1;
      // Exactly one line may follow, and it must start with the nonce's word and end the text. If
      // nothing follows, the search finds no newline and the file counts as damaged.
      const std::size_t last = text.find('\n', next);
      good = good && last != std::string::npos && last + 1 == text.size() &&
             text.compare(next, sizeof NONCE - 1, NONCE) == 0;
      ended = true;
    } else {
      const std::size_t space = line.find(' ');
      good = space != std::string::npos && space > 0;
      // Split at the first space alone, so that a value may hold spaces itself: "a b c" is the
      // setting "a" with the value "b c".
      if (good) run.parsed.settings.emplace_back(line.substr(0, space), line.substr(space + 1));
    }
    if (!good) {
      error = damaged_at(RUN, number + 1);
      return Loaded::DAMAGED;
    }
    at = end + 1;
  }
  if (!ended) {
    error = damaged_at(RUN, number + 1);
    return Loaded::DAMAGED;
  }
  return Loaded::LOADED;
}

// The first line holds the checkpoint itself and the lines after it one container each. As with
// the run's description, the signature is tested before the seal to tell another format from
// damage.
Loaded parse_checkpoint(const std::string& sealed_text, Checkpoint& checkpoint,
                        std::string& error) {
  if (sealed_text.compare(0, sizeof CHECKPOINT_SIGNATURE - 1, CHECKPOINT_SIGNATURE) != 0) {
    error = CHECKPOINT;
    return Loaded::OTHER_VERSION;
  }
  std::string text;
  std::vector<std::string> lines;
  if (!unsealed(sealed_text, text) || !lines_after(text, CHECKPOINT_SIGNATURE, lines)) {
    error = std::string(CHECKPOINT) + UNSEALED;
    return Loaded::DAMAGED;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::vector<std::string> words = words_of(lines[i]);
    bool good = false;
    if (i == 0) {
      good = words.size() == 6 && words[0] == "checkpoint" &&
             parse_number(words[1], checkpoint.journal_size) &&
             parse_number(words[2], checkpoint.input) &&
             parse_number(words[3], checkpoint.frontier) &&
             parse_flag(words[4], checkpoint.at_frontier) &&
             parse_link(words[5], checkpoint.journal_link);
    } else {
      Span span;
      // A container is a non-empty span: one that ends where it starts is refused.
      good = words.size() == 3 && words[0] == "container" && parse_number(words[1], span.start) &&
             parse_number(words[2], span.end) && span.start < span.end;
      checkpoint.containers.push_back(span);
    }
    if (!good) {
      error = damaged_at(CHECKPOINT, i + 2);
      return Loaded::DAMAGED;
    }
  }
  if (lines.empty()) {
    error = damaged_at(CHECKPOINT, 2);
    return Loaded::DAMAGED;
  }
  return Loaded::LOADED;
}

// Walks the chain from `link`, the run's first link, computing each line's link afresh from the
// one before. A changed, removed or swapped line therefore shows at the first place where the
// chain breaks, and a journal of another run at its first entry.
Loaded parse_journal(std::string text, const Checkpoint& checkpoint, std::string link,
                     SavedRun& run, std::string& error) {
  std::vector<Entry>& entries = run.entries;
  if (text.size() < checkpoint.journal_size) {
    char reason[128];
    std::snprintf(reason, sizeof reason, CUT_SHORT, JOURNAL);
    error = reason;
    return Loaded::DAMAGED;
  }
  // Lines after the checkpoint's size were written but not covered by it, so they are dropped
  // before anything is checked; the last of them may well be half a line. The images they told of
  // are found again from where the checkpoint stands.
  text.resize(checkpoint.journal_size);
  std::vector<std::string> lines;
  if (!lines_after(text, JOURNAL_SIGNATURE, lines)) {
    error = JOURNAL;
    // lines_after() fails for two reasons, told apart here: with the right signature the text was
    // cut inside a line, with another it is of another format.
    return text.compare(0, sizeof JOURNAL_SIGNATURE - 1, JOURNAL_SIGNATURE) == 0
               ? Loaded::DAMAGED
               : Loaded::OTHER_VERSION;
  }
  std::uint64_t at = sizeof JOURNAL_SIGNATURE - 1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // For each entry, the byte where its line starts and the link in force before it: just what
    // open_journal() needs to go on from that entry as if it had not been written.
    run.places.emplace_back(at, link);
    at += lines[i].size() + 1;
    // Each line ends with its link: the checksum of the one before and of its own words.
    const std::size_t space = lines[i].rfind(' ');
    std::string given;
    const std::string words = space == std::string::npos ? "" : lines[i].substr(0, space);
    if (space == std::string::npos || !parse_link(lines[i].substr(space + 1), given) ||
        given != (link = link_of(link, words))) {
      error = damaged_at(JOURNAL, i + 2) + UNLINKED;
      return Loaded::DAMAGED;
    }
    Entry entry;
    if (!parse_entry(words, entry)) {
      error = damaged_at(JOURNAL, i + 2);
      return Loaded::DAMAGED;
    }
    entries.push_back(std::move(entry));
  }
  // The checkpoint names the last line it covers by its link.
  if (link != checkpoint.journal_link) {
    error = OTHER_JOURNAL;
    return Loaded::DAMAGED;
  }
  return Loaded::LOADED;
}

}  // namespace

// resume() compares this text as a whole, so the same inputs or settings in another order make
// another run. An input of 1000 bytes, modified at 5, with the path "a b", gives "input 1000 5
// a%20b".
std::string identity_text(const RunIdentity& identity) {
  std::string text = RUN_SIGNATURE;
  for (const RunIdentity::Input& input : identity.inputs) {
    text += "input " + (input.known ? std::to_string(input.size) : std::string("-")) + ' ' +
            std::to_string(input.modified) + ' ' + escaped(input.path) + '\n';
  }
  for (const auto& [name, value] : identity.settings) text += name + ' ' + value + '\n';
  return text;
}

std::string sealed(const std::string& text) { return text + SEAL + hex(sha256_of(text)) + "\n"; }

bool unsealed(const std::string& text, std::string& lines) {
  if (text.empty() || text.back() != '\n') return false;
  // The search starts before the final newline, so it finds the end of the line before the last.
  // In "a\nb\n" it finds 1: the last line is "b", and `lines` becomes "a\n". `lines` is filled
  // even when the checksum then fails.
  const std::size_t start = text.rfind('\n', text.size() - 2) + 1;  // 0 when it is the only line
  const std::string last = text.substr(start, text.size() - 1 - start);
  lines = text.substr(0, start);
  return last == SEAL + hex(sha256_of(lines));
}

std::string link_of(const std::string& previous, const std::string& line) {
  // As each link takes in the one before, the last link stands for every line up to it, and the
  // checkpoint needs to store that one alone. `previous` has a fixed length, so it cannot run into
  // the line's words.
  return sha256_of(previous + line).substr(0, LINK_SIZE);
}

std::string first_link(const std::string& run_text) {
  return sha256_of(run_text).substr(0, LINK_SIZE);
}

Loaded load_run(platform::Folder state, SavedRun& run, std::string& error) {
  std::string text;
  const platform::FileHandle fd = platform::open_in_folder(state, RUN);
  error = RUN;
  // Only a description that does not exist means there is no run. Any other failure to open it is
  // reported, so that a run that cannot be read is not taken for an empty folder and begun anew.
  if (fd == platform::NO_FILE) return errno == ENOENT ? Loaded::NO_RUN : Loaded::FAILED;
  platform::close_file(fd);
  if (!read_whole(state, RUN, text)) return Loaded::FAILED;
  Loaded loaded = parse_identity(text, run, error);
  if (loaded != Loaded::LOADED) return loaded;
  text.clear();
  // No checkpoint yet: nothing of the journal is done, and the run resumes from its start. One that
  // is there but cannot be read (a link, a FIFO, a read error) is no checkpoint to start over from.
  if (!read_whole(state, CHECKPOINT, text))
    return errno == ENOENT ? Loaded::LOADED : Loaded::FAILED;
  run.has_checkpoint = true;
  loaded = parse_checkpoint(text, run.checkpoint, error);
  if (loaded != Loaded::LOADED) return loaded;
  text.clear();
  if (!read_whole(state, JOURNAL, text)) {
    error = JOURNAL;
    return Loaded::FAILED;
  }
  loaded = parse_journal(std::move(text), run.checkpoint, run.first_link, run, error);
  if (loaded != Loaded::LOADED) return loaded;
  // Entries in the order of the inputs, none past the checkpoint's.
  const std::size_t inputs = run.parsed.inputs.size();
  std::uint32_t input = 0;
  for (std::size_t i = 0; i < run.entries.size(); ++i) {
    if (run.entries[i].row.input < input || run.entries[i].row.input > run.checkpoint.input ||
        run.entries[i].row.input >= inputs) {
      error = damaged_at(JOURNAL, i + 2);
      return Loaded::DAMAGED;
    }
    input = run.entries[i].row.input;
  }
  // A checkpoint may name the place just after the last input, hence no refusal when the two are
  // equal; an entry, which must belong to an input, is held below that number in the loop.
  if (run.checkpoint.input > inputs) {
    error = damaged_at(CHECKPOINT, 2);
    return Loaded::DAMAGED;
  }
  return Loaded::LOADED;
}

std::string misplaced_entry(const std::vector<Entry>& entries,
                            const std::vector<std::uint64_t>& input_sizes,
                            std::uint64_t range_start, std::uint64_t range_end) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    const std::string line = damaged_at(JOURNAL, i + 2);
    if (entry.row.input >= input_sizes.size()) return line + OF_NO_INPUT;
    if (entry.kind != Entry::Kind::ROW && entry.kind != Entry::Kind::FIRST_PIECE) continue;
    const Row& row = entry.row;
    const std::uint64_t size = input_sizes[row.input];
    // Written as a subtraction so that offset plus length cannot wrap. In an input of 1000 bytes,
    // an image 300 long fits at 700 (700 <= 700) and not at 701.
    bool inside = row.length <= size && row.offset <= size - row.length;
    // A photo rebuilt from pieces starts where its first piece does, anywhere in the input.
    if (row.pieces.empty() && entry.kind == Entry::Kind::ROW)
      inside = inside && row.offset >= range_start && row.offset < range_end;
    // The search from a first piece: at a place of the input, as a photo rebuilt starts.
    if (entry.kind == Entry::Kind::FIRST_PIECE)
      inside = row.offset < size && entry.data_at <= size && entry.first_reach <= size;
    // Each piece is tested on its own, since a rebuilt photo's bytes need not lie together. This
    // adds to the verdict above, so an entry already found outside stays outside.
    for (const ByteRun& piece : row.pieces)
      inside = inside && piece.length <= size && piece.offset <= size - piece.length;
    if (!inside) {
      char where[128];
      std::snprintf(where, sizeof where, OUTSIDE_RANGE, row.offset);
      return line + where;
    }
  }
  return "";
}

std::string escaped(const std::string& bytes) {
  std::string word;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Spaces, control characters, bytes from 0x7F up and the percent sign itself are coded, so "a
    // b%" becomes "a%20b%25". The result can be split at spaces and stands on one line whatever
    // the bytes were, a file name in an unknown encoding included.
    if (byte > 0x20 && byte < 0x7F && byte != '%') {
      word += static_cast<char>(byte);
    } else {
      char code[4];
      std::snprintf(code, sizeof code, "%%%02X", byte);
      word += code;
    }
  }
  return word;
}

bool unescaped(const std::string& word, std::string& bytes) {
  bytes.clear();
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '%') {
      bytes += word[i];
      continue;
    }
    // Both digits must be there: in "%41" the last index read is 2, within its size of 3, while
    // "%4" is refused. A percent sign must start a code, as escaped() writes none on its own.
    if (i + 2 >= word.size()) return false;
    const int high = hex_digit(word[i + 1]);
    const int low = hex_digit(word[i + 2]);
    if (high < 0 || low < 0) return false;
    bytes += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

RunState::~RunState() {
  // Writes nothing: journal lines still in memory are dropped. `out_` is left open here, being the
  // caller's folder, and the state folder, which the lock was taken on, is closed last.
  for (platform::FileHandle fd : {journal_, work_, folder_}) {
    if (fd != platform::NO_FILE) platform::close_file(fd);
  }
}

RunState::Opened RunState::open(platform::Folder out, bool fresh, const std::string& identity,
                                const std::string& command_line, std::string& error) {
  out_ = out;
  if (platform::make_folder(out, layout::STATE) == platform::Made::FAILED ||
      (folder_ = platform::open_folder(out, layout::STATE)) == platform::NO_FILE) {
    error = platform::last_error();
    return Opened::FAILED;
  }
  // One process at a time runs a folder: it holds the lock on the state folder until it ends.
  if (!platform::lock_folder(folder_)) return Opened::BUSY;
  Opened opened = Opened::STARTED;
  if (!fresh) {
    opened = resume(identity, command_line, error);
    // A run of other inputs, a damaged one or one in another format returns here, before
    // empty_work(), so its work folder is left as it stands.
    if (opened != Opened::RESUMED && opened != Opened::STARTED) return opened;
  } else if (!start(identity, command_line)) {
    error = platform::last_error();
    return Opened::FAILED;
  }
  if (!empty_work()) {
    error = platform::last_error();
    return Opened::FAILED;
  }
  return opened;
}

bool RunState::open_journal(std::uint64_t size, const std::string& link) {
  journal_ = platform::open_for_writing(folder_, JOURNAL, size);
  journal_size_ = size;
  link_ = link;
  if (size == 0) {
    // Counted in the size at once though it is not written yet: `journal_size_` takes in the
    // pending text throughout, and is the journal's length once that is written.
    pending_ = JOURNAL_SIGNATURE;
    journal_size_ = pending_.size();
  }
  return journal_ != platform::NO_FILE;
}

bool RunState::start(const std::string& identity, const std::string& command_line) {
  command_line_ = command_line;
  // The nonce makes the first link differ between two runs with the same inputs and settings, so
  // the journal of one cannot be put beside the description of the other.
  const std::string text =
      sealed(identity + COMMAND_LINE + escaped(command_line) + "\n" + NONCE + nonce() + "\n");
  // The run's description comes last: until it is there, the folder holds no run to resume.
  if (!open_journal(0, first_link(text))) return false;
  // Gone before the new description is put in place: an earlier run's checkpoint beside it would
  // be read as this run's, and its link would not fit the new journal. There may be none, so the
  // result is not looked at.
  platform::remove_name(folder_, CHECKPOINT);
  return replace_whole(folder_, "run.new", RUN, text);
}

RunState::Opened RunState::resume(const std::string& identity, const std::string& command_line,
                                  std::string& error) {
  SavedRun saved;
  switch (load_run(folder_, saved, error)) {
    case Loaded::LOADED:
      break;
    case Loaded::NO_RUN:
      // A run stopped before it could save what it is leaves its state folder and nothing
      // else: it starts again. A folder holding anything more is nobody's run to take.
      if (std::vector<std::string> names;
          platform::list_folder(out_, names) && names == std::vector<std::string>{layout::STATE}) {
        if (start(identity, command_line)) return Opened::STARTED;
      }
      error = platform::last_error();
      return Opened::FAILED;
    case Loaded::FAILED:
      error = platform::last_error();
      return Opened::FAILED;
    case Loaded::OTHER_VERSION:
      return Opened::OTHER_VERSION;
    case Loaded::DAMAGED:
      // A run of other inputs is another run, whatever its state.
      if (saved.identity.empty() || saved.identity == identity) return Opened::DAMAGED;
      saved_identity_ = saved.parsed;
      command_line_ = saved.command_line;
      return Opened::OTHER_RUN;
  }
  saved_identity_ = saved.parsed;
  command_line_ = saved.command_line;
  // Compared once the state has loaded whole; a damaged one was compared above, as far as its
  // description could be read.
  if (saved.identity != identity) return Opened::OTHER_RUN;
  checkpoint_ = saved.checkpoint;
  // An input whose scan ended in a failure a run again may not meet is scanned again: the run
  // goes back to where that scan began, before the input's first entry, and on from there.
  for (std::size_t i = 0; i < saved.entries.size(); ++i) {
    const Entry& entry = saved.entries[i];
    if (entry.kind != Entry::Kind::ERROR || !entry.retry) continue;
    // The entries of an input stand together, as load_run refuses a journal out of input order.
    // With entries of inputs 0, 0, 1, 1 and 2 and the failure at index 3, `first` goes back to 2.
    std::size_t first = i;
    while (first > 0 && saved.entries[first - 1].row.input == entry.row.input) --first;
    // Made anew so that nothing of the later checkpoint stays, neither its frontier nor its
    // containers: the input is scanned from its start.
    checkpoint_ = Checkpoint{};
    checkpoint_.input = entry.row.input;
    checkpoint_.journal_size = saved.places[first].first;
    checkpoint_.journal_link = saved.places[first].second;
    // Also drops the entries of the inputs after it, which are scanned again. Any later failure to
    // retry is among those dropped, so the first one found settles it and the loop ends.
    saved.entries.resize(first);
    break;
  }
  entries_ = std::move(saved.entries);
  // Without a checkpoint no journal was read, and the journal starts over with its signature and
  // the run's first link.
  if (!open_journal(saved.has_checkpoint ? checkpoint_.journal_size : 0,
                    saved.has_checkpoint ? checkpoint_.journal_link : saved.first_link)) {
    error = platform::last_error();
    return Opened::FAILED;
  }
  return Opened::RESUMED;
}

bool RunState::empty_work() {
  if (platform::make_folder(folder_, layout::WORK) == platform::Made::FAILED) return false;
  work_ = platform::open_folder(folder_, layout::WORK);
  if (work_ == platform::NO_FILE) return false;
  std::vector<std::string> names;
  if (!platform::list_folder(work_, names)) return false;
  // Work copies are numbered from 0 again in each run, so those an earlier one left could bear the
  // names of new ones. A name that cannot be removed does not fail the opening.
  for (const std::string& name : names) platform::remove_name(work_, name);
  return true;
}

void RunState::add(const Entry& entry) {
  std::string line = entry_line(entry);
  // The link is computed over the words alone, without the newline or the link itself.
  // parse_journal gets the same text back by cutting each line at its last space, so both sides
  // have to change together.
  line.pop_back();
  link_ = link_of(link_, line);
  line += ' ' + hex(link_) + '\n';
  pending_ += line;
  journal_size_ += line.size();
  // Lines may reach the file ahead of their checkpoint. That does no harm to a later resume, which
  // cuts the journal to the size its checkpoint names.
  if (pending_.size() >= JOURNAL_BUFFER &&
      platform::write_all(journal_, pending_.data(), pending_.size()))
    pending_.clear();
}

bool RunState::save(const Checkpoint& checkpoint, std::string& error) {
  // The checkpoint names the journal's last line by its link, which the journal ends with now.
  if (checkpoint.journal_size != journal_size_) {
    error = "the journal has lines the checkpoint does not cover";
    return false;
  }
  // A checkpoint with its frontier at 0, on the first input, over a journal that holds nothing but
  // its signature, reads "checkpoint 28 0 0 0" and then the run's first link. parse_checkpoint
  // expects the words in this order.
  std::ostringstream text;
  text << CHECKPOINT_SIGNATURE << "checkpoint " << checkpoint.journal_size << ' '
       << checkpoint.input << ' ' << checkpoint.frontier << ' ' << checkpoint.at_frontier << ' '
       << hex(link_) << '\n';
  for (const Span& span : checkpoint.containers)
    text << "container " << span.start << ' ' << span.end << '\n';
  if (!replace_whole(folder_, NEW_CHECKPOINT, CHECKPOINT, sealed(text.str()))) {
    error = platform::last_error();
    return false;
  }
  return true;
}

bool RunState::write_journal() {
  if (!platform::write_all(journal_, pending_.data(), pending_.size())) return false;
  // Cleared once the write has succeeded; `journal_size_` stays as it is, since add() and
  // open_journal() counted these bytes already.
  pending_.clear();
  return true;
}
