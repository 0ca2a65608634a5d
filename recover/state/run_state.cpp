#include "recover/state/run_state.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "platform/folders.h"
#include "recover/check/digest.h"
#include "recover/output/layout.h"

namespace {

constexpr char RUN[] = "run";
constexpr char JOURNAL[] = "journal";
constexpr char CHECKPOINT[] = "checkpoint";
constexpr char NEW_CHECKPOINT[] = "checkpoint.new";
constexpr char COMMAND_LINE[] = "command_line ";
// Past this much, journal lines are written out before the next checkpoint.
constexpr std::size_t JOURNAL_BUFFER = 64 * 1024;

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
  const bool written = platform::write_all(fd, text.data(), text.size()) && platform::sync_file(fd);
  if (!platform::close_file(fd) || !written) return false;
  if (!platform::replace_file(folder, temporary, name)) return false;
  return platform::sync_file(folder);
}

std::string from_hex(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return bytes;
}

// Pieces as one word: "-", or "OFFSET:LENGTH,..." in order.
std::string pieces_word(const std::vector<ByteRun>& pieces) {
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
  std::istringstream runs(word);
  ByteRun run;
  char colon = 0;
  char comma = ',';
  while (comma == ',' && runs >> run.offset >> colon >> run.length) {
    if (colon != ':') return false;
    pieces.push_back(run);
    comma = 0;
    runs >> comma;
  }
  return !pieces.empty();
}

std::string entry_line(const Entry& entry) {
  std::ostringstream line;
  switch (entry.kind) {
    case Entry::Kind::ERROR:
      line << "error " << entry.row.input << ' ' << escaped(entry.error) << '\n';
      return line.str();
    case Entry::Kind::REBUILDING:
      line << "rebuilding " << entry.row.input << ' ' << entry.first_pieces << ' '
           << entry.joins_tried << '\n';
      return line.str();
    case Entry::Kind::ROW:
      break;
  }
  const Row& row = entry.row;
  line << "row " << row.input << ' ' << row.offset << ' ' << row.length << ' '
       << static_cast<int>(row.state) << ' ' << row.has_dimensions << ' ' << row.width << ' '
       << row.height << ' ' << row.failed_at << ' ' << row.nested << ' ' << row.nested_in << ' '
       << row.duplicate << ' ' << hex(row.digest) << ' ' << escaped(row.filename) << ' '
       << escaped(row.message.empty() ? std::string("-") : "=" + row.message) << ' '
       << pieces_word(row.pieces) << ' ' << row.joins_tried << '\n';
  return line.str();
}

bool parse_entry(const std::string& line, Entry& entry) {
  std::istringstream words(line);
  std::string kind;
  words >> kind;
  if (kind == "rebuilding") {
    entry.kind = Entry::Kind::REBUILDING;
    words >> entry.row.input >> entry.first_pieces >> entry.joins_tried;
    return !words.fail();
  }
  if (kind == "error") {
    std::string text;
    entry.kind = Entry::Kind::ERROR;
    words >> entry.row.input >> text;
    entry.error = unescaped(text);
    return !words.fail();
  }
  if (kind != "row") return false;
  Row& row = entry.row;
  int state = 0;
  std::string digest, filename, message, pieces;
  words >> row.input >> row.offset >> row.length >> state >> row.has_dimensions >> row.width >>
      row.height >> row.failed_at >> row.nested >> row.nested_in >> row.duplicate >> digest >>
      filename >> message >> pieces >> row.joins_tried;
  if (words.fail() || state < 0 || state > 2 || !parse_pieces(pieces, row.pieces)) return false;
  row.state = static_cast<ImageState>(state);
  row.digest = from_hex(digest);
  row.filename = unescaped(filename);
  message = unescaped(message);
  row.message = message.empty() ? message : message.substr(1);
  return row.digest.size() == DIGEST_SIZE;
}

}  // namespace

std::string escaped(const std::string& bytes) {
  std::string word;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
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

std::string unescaped(const std::string& word) {
  std::string bytes;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '%' && i + 2 < word.size()) {
      bytes += static_cast<char>(std::stoi(word.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      bytes += word[i];
    }
  }
  return bytes;
}

RunState::~RunState() {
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
  bool other_run = false;
  const bool opened = fresh ? start(identity, command_line) : resume(identity, other_run);
  if (other_run) return Opened::OTHER_RUN;
  if (!opened || !empty_work()) {
    error = platform::last_error();
    return Opened::FAILED;
  }
  return fresh ? Opened::STARTED : Opened::RESUMED;
}

bool RunState::start(const std::string& identity, const std::string& command_line) {
  command_line_ = command_line;
  // The run's description comes last: until it is there, the folder holds no run to resume.
  journal_ = platform::open_for_writing(folder_, JOURNAL, 0);
  if (journal_ == platform::NO_FILE) return false;
  platform::remove_name(folder_, CHECKPOINT);
  const std::string text = identity + COMMAND_LINE + escaped(command_line) + "\n";
  return replace_whole(folder_, "run.new", RUN, text);
}

bool RunState::resume(const std::string& identity, bool& other_run) {
  std::string text;
  if (!read_whole(folder_, RUN, text)) return false;
  const std::size_t command = text.rfind(COMMAND_LINE);
  if (command == std::string::npos || text.compare(0, command, identity) != 0 ||
      command != identity.size()) {
    other_run = true;
    return false;
  }
  std::string line = text.substr(command + sizeof COMMAND_LINE - 1);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  command_line_ = unescaped(line);
  if (!read_checkpoint() || !read_journal()) return false;
  journal_ = platform::open_for_writing(folder_, JOURNAL, checkpoint_.journal_size);
  journal_size_ = checkpoint_.journal_size;
  return journal_ != platform::NO_FILE;
}

bool RunState::read_checkpoint() {
  std::string text;
  // No checkpoint yet: the run resumes from its start. One that is there but cannot be read
  // (a link, a FIFO, a read error) is no checkpoint to start over from.
  if (!read_whole(folder_, CHECKPOINT, text)) return errno == ENOENT;
  std::istringstream lines(text);
  std::string word;
  int at_frontier = 0;
  lines >> word >> checkpoint_.journal_size >> checkpoint_.input >> checkpoint_.frontier >>
      at_frontier;
  checkpoint_.at_frontier = at_frontier != 0;
  Span span;
  while (lines >> word >> span.start >> span.end) checkpoint_.containers.push_back(span);
  return true;
}

bool RunState::read_journal() {
  std::string text;
  if (!read_whole(folder_, JOURNAL, text) || text.size() < checkpoint_.journal_size) return false;
  text.resize(checkpoint_.journal_size);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    Entry entry;
    if (!parse_entry(line, entry)) return false;
    entries_.push_back(std::move(entry));
  }
  return true;
}

bool RunState::empty_work() {
  if (platform::make_folder(folder_, layout::WORK) == platform::Made::FAILED) return false;
  work_ = platform::open_folder(folder_, layout::WORK);
  if (work_ == platform::NO_FILE) return false;
  std::vector<std::string> names;
  if (!platform::list_folder(work_, names)) return false;
  for (const std::string& name : names) platform::remove_name(work_, name);
  return true;
}

void RunState::add(const Entry& entry) {
  const std::string line = entry_line(entry);
  pending_ += line;
  journal_size_ += line.size();
  if (pending_.size() >= JOURNAL_BUFFER &&
      platform::write_all(journal_, pending_.data(), pending_.size()))
    pending_.clear();
}

bool RunState::save(const Checkpoint& checkpoint, std::string& error) {
  std::ostringstream text;
  text << "checkpoint " << checkpoint.journal_size << ' ' << checkpoint.input << ' '
       << checkpoint.frontier << ' ' << checkpoint.at_frontier << '\n';
  for (const Span& span : checkpoint.containers)
    text << "container " << span.start << ' ' << span.end << '\n';
  if (!replace_whole(folder_, NEW_CHECKPOINT, CHECKPOINT, text.str())) {
    error = platform::last_error();
    return false;
  }
  return true;
}

bool RunState::write_journal() {
  if (!platform::write_all(journal_, pending_.data(), pending_.size())) return false;
  pending_.clear();
  return true;
}
