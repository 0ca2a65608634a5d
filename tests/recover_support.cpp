/*
 * Supports the tests of the recovery program: it runs it, turns the folder and XML report it
 * leaves into plain values to compare, and builds the inputs it searches. The inputs come from
 * fixed seeds or formulas, so the same arguments give the same bytes. A report is read in two
 * separate ways: one takes rows out of it for comparison, the other walks it against a table of
 * allowed elements and gathers every departure as text, where empty text means none. The state
 * folder can also be sealed again after a test edits it, so that the edit itself is judged and not
 * a broken checksum.
 */
#include "tests/recover_support.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <random>
#include <sstream>

#include "recover/state/run_state.h"
#include "tests/jpeg_encoder.h"

namespace fs = std::filesystem;

namespace test {

namespace {

// libxml2 allocates the content for its caller, so it is copied and then freed here. A null result
// becomes empty text.
std::string text_of(xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return text;
}

// Without `space` this finds an attribute in no namespace, so one of the report's own namespace
// must be asked for with it. An absent attribute and an empty one both give "".
std::string attribute(xmlNode* node, const char* name, const char* space = nullptr) {
  xmlChar* value = space == nullptr ? xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name))
                                    : xmlGetNsProp(node, reinterpret_cast<const xmlChar*>(name),
                                                   reinterpret_cast<const xmlChar*>(space));
  std::string text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
  xmlFree(value);
  return text;
}

// The namespace is not compared: a caller that must tell the report's own elements from DFXML's
// asks is_own as well.
bool named(xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE &&
         xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// Must stay equal to KR, which the grammar below uses for the same elements; if they differ,
// read_row passes over fields that the grammar accepts.
constexpr char OWN[] = "urn:kavrel-recover:report:1";

bool is_own(xmlNode* node) {
  return node->ns != nullptr &&
         xmlStrcmp(node->ns->href, reinterpret_cast<const xmlChar*>(OWN)) == 0;
}

// Takes the children in whatever order they come and passes over names it does not know; order and
// completeness are for structure_errors to judge. A number that does not begin with digits makes
// std::stoull throw, which fails the test.
ReportRow read_row(xmlNode* fileobject, const std::string& input) {
  ReportRow row;
  row.input = input;
  for (xmlNode* child = fileobject->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    const std::string name = reinterpret_cast<const char*>(child->name);
    const std::string text = text_of(child);
    // Asked first, so that the names below count only in the report's own namespace, and an own
    // element never falls through to the DFXML names after it.
    if (is_own(child)) {
      if (name == "width") row.width = std::stoull(text);
      if (name == "height") row.height = std::stoull(text);
      if (name == "state") row.state = text;
      if (name == "decode_failed_at") row.failed_at = std::stoull(text);
      if (name == "decoder_message") row.message = text;
      if (name == "nested_in") row.nested_in = std::stoull(text);
      if (name == "duplicate_of") row.duplicate_of = text;
    } else if (name == "filename" && attribute(child, "source", OWN) == "record") {
      row.original = text;
    } else if (name == "filename") {
      row.filename = text;
    } else if (name == "mtime" || name == "crtime") {
      (name == "mtime" ? row.mtime : row.crtime) = attribute(child, "source", OWN) + " " + text;
    } else if (name == "filesize") {
      row.filesize = std::stoull(text);
    } else if (name == "hashdigest") {
      EXPECT_EQ(attribute(child, "type"), "sha256");
      row.sha256 = text;
    } else if (name == "byte_runs") {
      // One run, or one for each piece of a rebuilt photo, each where the one before ends in
      // the file.
      for (xmlNode* run = child->children; run != nullptr; run = run->next) {
        if (!named(run, "byte_run")) continue;
        // row.length is still the sum of the runs before this one. For runs of 512 and 4096 bytes
        // the offsets must be 0 and 512, and the length ends at 4608, so a gap or an overlap in
        // the file shows here.
        EXPECT_EQ(attribute(run, "file_offset"), std::to_string(row.length));
        row.runs.emplace_back(std::stoull(attribute(run, "img_offset")),
                              std::stoull(attribute(run, "len")));
        row.length += row.runs.back().second;
      }
      EXPECT_FALSE(row.runs.empty());
      // A photo in pieces is placed by its first piece; where the others lie is only in row.runs.
      // The check guards front(), as the expectation above does not end the function.
      if (!row.runs.empty()) row.offset = row.runs.front().first;
    }
  }
  return row;
}

}  // namespace

// The program's name goes first, since these words become the whole argument vector, argv[0]
// included.
std::vector<std::string> recover_words(const std::vector<std::string>& args) {
  std::vector<std::string> words{"kavrel-recover"};
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

RunResult run_recover(const std::vector<std::string>& args, const std::string& cwd) {
  return run_command(KAVREL_RECOVER_BINARY, recover_words(args), cwd);
}

// Maps each path below `dir` to its bytes, so that two folders compare with one ==. A missing
// `dir` throws. Without `with_state`, the state folder, the thumbnails and index.html are left
// out, so that finished runs compare by their results; with it, a test can show that nothing at
// all was changed.
Files tree(const std::string& dir, bool with_state) {
  Files files;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string relative = fs::relative(it->path(), dir).string();
    // rfind with position 0 matches only at the start, so this is a test for a prefix: it covers
    // the folder itself.
    if (!with_state && (relative.rfind(".kavrel-recover", 0) == 0 ||
                        relative.rfind(".thumbs", 0) == 0 || relative == "index.html")) {
      // Without this the iterator would still go down into the folder skipped, and read each of
      // its files only to drop it.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory()) {
      // The slash keeps a folder apart from an empty file of the same name, and lets an empty
      // folder count in a comparison.
      files[relative + "/"] = "";
    } else {
      files[relative] = read_file(it->path().string());
    }
  }
  return files;
}

ReportContents read_report(const std::string& path) {
  ReportContents contents;
  // XML_PARSE_NONET keeps the parser from fetching anything over the network.
  xmlDoc* document = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET);
  EXPECT_NE(document, nullptr) << path << " is not well-formed";
  // EXPECT_NE records the failure but goes on, so the null document must be turned away here; the
  // caller gets empty contents.
  if (document == nullptr) return contents;
  xmlNode* root = xmlDocGetRootElement(document);
  for (xmlNode* part = root->children; part != nullptr; part = part->next) {
    if (named(part, "creator")) {
      for (xmlNode* child = part->children; child != nullptr; child = child->next) {
        if (named(child, "execution_environment")) {
          for (xmlNode* item = child->children; item != nullptr; item = item->next) {
            if (named(item, "command_line")) contents.command_line = text_of(item);
          }
        }
        if (named(child, "library"))
          contents.libraries.push_back(attribute(child, "name") + " " +
                                       attribute(child, "version"));
      }
    } else if (named(part, "source")) {
      for (xmlNode* child = part->children; child != nullptr; child = child->next) {
        if (named(child, "image_filename"))
          contents.sources.emplace_back(text_of(child), attribute(child, "size", OWN));
      }
    } else if (named(part, "diskimageobject")) {
      // Set by the input element, which has to come before the rows and the error of its object:
      // they take whatever name has been read by then. It starts empty for each object, so a name
      // never carries over from the one before.
      std::string input;
      for (xmlNode* child = part->children; child != nullptr; child = child->next) {
        if (named(child, "input") && is_own(child)) input = text_of(child);
        if (named(child, "fileobject")) contents.rows.push_back(read_row(child, input));
        if (named(child, "error")) contents.errors[input] = text_of(child);
      }
    }
  }
  xmlFreeDoc(document);
  return contents;
}

// Empty when the schema is not there, which a caller must look at before it asks for
// schema_errors.
std::string dfxml_schema() {
  const fs::path schema = fs::path(KAVREL_SOURCE_DIR) / ".." / "shared" / "dfxml" / "dfxml.xsd";
  std::error_code ignored;
  return fs::is_regular_file(schema, ignored) ? fs::weakly_canonical(schema).string() : "";
}

// Empty when xmllint accepts the report. A relative `report` is taken from the test's own current
// folder, not from the folder of the run.
std::string schema_errors(const std::string& report) {
  const RunResult run = run_command(
      "xmllint", {"xmllint", "--noout", "--nonet", "--schema", dfxml_schema(), report}, ".");
  if (run.status == 0) return "";
  // A failure that printed nothing still gives text, as an empty result would pass for a valid
  // report.
  return run.err.empty() ? "xmllint failed" : run.err;
}

}  // namespace test

namespace test {

// The standard fixes the sequence of mt19937_64, and the shifts take the low byte first whatever
// the machine's byte order, so a seed gives the same bytes everywhere. Of 10 bytes, the first word
// gives 8 and the second 2.
Bytes random_bytes(std::uint64_t seed, std::size_t size) {
  std::mt19937_64 random(seed);
  Bytes bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = random();
    for (std::size_t k = 0; k < 8 && i + k < size; ++k)
      bytes[i + k] = static_cast<char>(word >> (8 * k));
  }
  return bytes;
}

// Lays photos, noise and zeros one after another, each from a sector's start. `photos` must not be
// empty, and each must hold at least 2 bytes, or a remainder below divides by zero. The draws use
// % and not the library's distributions, whose results differ between implementations.
Bytes disk_like(std::uint64_t seed, std::size_t size, const std::vector<Bytes>& photos) {
  constexpr std::size_t SECTOR = 512;
  std::mt19937_64 random(seed);
  Bytes disk;
  while (disk.size() < size) {
    const auto kind = random() % 8;
    // Of eight values, 0 to 2 give a photo, 3 to 5 noise and 6 or 7 zeros. Another draw anywhere
    // in this loop shifts all that follow, and so changes the disk of every seed.
    if (kind < 3) {
      const Bytes& photo = photos[random() % photos.size()];
      // One in four is cut short: the rest of it is whatever comes next.
      disk += random() % 4 == 0 ? photo.substr(0, photo.size() / 2 + random() % (photo.size() / 2))
                                : photo;
    } else if (kind < 6) {
      disk += random_bytes(random(), SECTOR * (1 + random() % 64));
    } else {
      disk += Bytes(SECTOR * (1 + random() % 64), '\0');
    }
    // Rounds up to a whole sector and fills with zeros: 1000 bytes become (1000 + 511) / 512 * 512
    // = 1024, and 1024 stay as they are.
    disk.resize((disk.size() + SECTOR - 1) / SECTOR * SECTOR, '\0');
  }
  // The last item usually runs past the end, so the disk may close in the middle of a photo.
  disk.resize(size);
  return disk;
}

// On Linux /dev/shm is held in memory, which spares the disk when a test writes many output
// folders. Where it is missing or not writable, the usual temporary folder serves.
std::string memory_folder() {
  std::error_code ignored;
  if (std::filesystem::is_directory("/dev/shm", ignored) && ::access("/dev/shm", W_OK) == 0)
    return "/dev/shm";
  return std::filesystem::temp_directory_path().string();
}

std::vector<Bytes> test_photos() {
  std::vector<Bytes> photos;
  for (const char* name : {"baseline.jpg", "progressive.jpg", "arithmetic.jpg", "restart.jpg",
                           "grayscale.jpg", "exif_thumbnail.jpg"})
    photos.push_back(read_file(fixture_path(name)));
  if (!corpus_dir().empty()) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(corpus_dir())) {
      // Large photos are left out, which bounds the size of the inputs built from this list.
      if (entry.path().extension() == ".jpg" && std::filesystem::file_size(entry.path()) < 200000)
        names.push_back(entry.path().string());
    }
    // A directory is listed in no set order, while disk_like picks photos by index: unsorted, the
    // same seed could give another disk on another machine.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) photos.push_back(read_file(name));
  }
  return photos;
}

}  // namespace test

namespace test {
// Two lowercase digits for each byte. The cast matters where char is signed: the byte FF would
// otherwise widen to a negative int and print as ffffffff, cut by the buffer.
std::string hex_of(const std::string& bytes) {
  std::string text;
  char pair[3];
  for (char c : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
    text += pair;
  }
  return text;
}
}  // namespace test

namespace test {

// A grey photo of `width` by `height`, a gradient, as libjpeg-turbo's encoder writes it: one
// high enough that its rows can bear out a join.
Bytes gradient_photo(unsigned width, unsigned height) {
  // Each pixel is its column plus its row, modulo 256. In a photo of 160 by 160 the last one is
  // 159 + 159 = 318, which wraps to 62.
  std::vector<unsigned char> pixels(std::size_t{width} * height);
  for (std::size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = static_cast<unsigned char>((i % width + i / width) % 256);
  // The encoder's default quality, 75.
  return encode_pixels(pixels, width, height, 1, EncoderSettings{75, false, false, 0, {}, false});
}

// Repeats the beginning of one photo, its headers and 512 bytes of scan data, with its remainder
// nowhere in the input. Whole blocks are written, so the result can be longer than `size`: it ends
// at a multiple of 4096.
Bytes first_pieces_input(std::size_t size) {
  // High enough that its rows can bear out a join, so that its cut points are tried.
  const Bytes photo = gradient_photo(160, 160);
  const std::size_t data = scan_data_start(photo);
  Bytes input;
  std::uint32_t noise = 1;
  while (input.size() < size) {
    input += photo.substr(0, data + 512);
    // Fills up to the next multiple of 4096, so that each copy of the first piece starts on such a
    // boundary. `noise` carries on from one gap to the next and is not seeded again.
    while (input.size() % 4096 != 0) {
      noise = noise * 1103515245u + 12345u;
      // The remainder is 0 to 126, so the bytes run from 80 to FE. A JPEG marker begins with FF,
      // so this filling cannot hold one.
      input += static_cast<char>(0x80 + (noise >> 16) % 0x7F);  // never FF, never below 80
    }
  }
  return input;
}

}  // namespace test

namespace test {

namespace {

// `text` without its last line when that line is a seal.
std::string without_seal(const std::string& text) {
  if (text.empty()) return text;
  // The search starts before the final newline, to find the one that ends the line before. In
  // "a\nsha256 x\n", of 11 bytes, it starts at 9 and finds 1, so the last line starts at 2. With a
  // single line nothing is found, and npos + 1 wraps to 0, the start of the text.
  const std::size_t start = text.rfind('\n', text.size() - 2) + 1;
  return text.compare(start, 7, "sha256 ") == 0 ? text.substr(0, start) : text;
}

}  // namespace

// Makes the checksums of an edited state folder agree again, in the order they depend on each
// other: the run file gives the first link, each journal line's link follows from the one before,
// and the checkpoint holds the last. The journal's size in the checkpoint is not touched, so a
// caller that changes the journal's length sets it first.
void reseal_state(const std::string& state_folder) {
  const std::string run = sealed(without_seal(read_file(state_folder + "/run")));
  write_file(state_folder + "/run", run);
  // Taken from the run file as sealed just now, so the whole chain depends on that file's
  // contents.
  std::string link = first_link(run);
  const Bytes journal = read_file(state_folder + "/journal");
  std::string relinked;
  for (std::size_t at = 0; at < journal.size();) {
    std::size_t end = journal.find('\n', at);
    if (end == std::string::npos) end = journal.size();
    std::string line = journal.substr(at, end - at);
    // A line that starts with # is copied as it is and takes no part in the chain. Any other must
    // hold a space, with its old link as the last word: without a space, erase throws.
    if (line.rfind('#', 0) != 0) {
      line.erase(line.rfind(' '));
      // The link covers the line without its own link word, together with the link before it. A
      // change in one line therefore changes the links of all the lines after it, which is why the
      // journal is rewritten to its end.
      link = link_of(link, line);
      line += ' ' + hex_of(link);
    }
    // A last line without a newline stays without one, so a torn end is not mended on the way.
    relinked += line + (end < journal.size() ? "\n" : "");
    at = end + 1;
  }
  write_file(state_folder + "/journal", relinked);
  std::string checkpoint = without_seal(read_file(state_folder + "/checkpoint"));
  // The second line of the checkpoint ends with the journal's last link. It is replaced before the
  // file is sealed, as the seal must cover the new link.
  const std::size_t line = checkpoint.find('\n') + 1;
  const std::size_t line_end = checkpoint.find('\n', line);
  const std::size_t last_word = checkpoint.rfind(' ', line_end) + 1;
  checkpoint.replace(last_word, line_end - last_word, hex_of(link));
  write_file(state_folder + "/checkpoint", sealed(checkpoint));
}

}  // namespace test

namespace test {

namespace {

constexpr char DFXML[] = "http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML";
constexpr char DC[] = "http://purl.org/dc/elements/1.1/";
constexpr char KR[] = "urn:kavrel-recover:report:1";

// What an element's own text must be. NONE still allows the white space that indents its children,
// and ANY is not looked at.
enum class Text { NONE, ANY, NUMBER, SHA256, STATE };

// One element that may come among its parent's children: how many times, in order.
struct Child {
  const char* ns;
  const char* name;
  int least;
  int most;  // -1: any number
};

// An element of the report: its children in order, its attributes, and its text.
struct Grammar {
  const char* ns;
  const char* name;
  std::vector<Child> children;
  std::vector<std::pair<std::string, bool>> attributes;  // name ("kr:" for ours), required
  Text text;
};

// Rules are found by namespace and name, whatever the parent, so an element has one rule wherever
// it appears. An element that is not listed is an error to check: a new one in the report needs an
// entry here and a place in its parent's list, in the order it is written.
const std::vector<Grammar>& grammar() {
  static const std::vector<Grammar> elements = {
      {DFXML,
       "dfxml",
       {{DFXML, "metadata", 1, 1},
        {DFXML, "creator", 1, 1},
        {DFXML, "source", 0, -1},
        {DFXML, "diskimageobject", 0, -1}},
       {{"version", true}},
       Text::NONE},
      {DFXML, "metadata", {{DC, "type", 1, 1}}, {}, Text::NONE},
      {DC, "type", {}, {}, Text::ANY},
      {DFXML,
       "creator",
       {{DFXML, "program", 1, 1},
        {DFXML, "version", 1, 1},
        {DFXML, "execution_environment", 1, 1},
        {DFXML, "library", 0, -1}},
       {},
       Text::NONE},
      {DFXML, "program", {}, {}, Text::ANY},
      {DFXML, "version", {}, {}, Text::ANY},
      {DFXML, "execution_environment", {{DFXML, "command_line", 1, 1}}, {}, Text::NONE},
      {DFXML, "command_line", {}, {}, Text::ANY},
      {DFXML, "library", {}, {{"name", true}, {"version", true}}, Text::NONE},
      {DFXML, "source", {{DFXML, "image_filename", 1, -1}}, {}, Text::NONE},
      {DFXML, "image_filename", {}, {{"kr:size", false}}, Text::ANY},
      {DFXML,
       "diskimageobject",
       {{KR, "input", 1, 1}, {DFXML, "fileobject", 0, -1}, {DFXML, "error", 0, 1}},
       {},
       Text::NONE},
      {KR,
       "input",
       {},
       {{"folder", true}, {"size", false}, {"range_start", false}, {"range_end", false}},
       Text::ANY},
      {DFXML, "error", {}, {}, Text::ANY},
      {DFXML,
       "fileobject",
       {{DFXML, "filename", 1, 1},
        {DFXML, "filesize", 1, 1},
        {DFXML, "byte_runs", 1, 1},
        {DFXML, "hashdigest", 1, 1},
        {KR, "width", 0, 1},
        {KR, "height", 0, 1},
        {KR, "state", 1, 1},
        {KR, "decode_failed_at", 0, 1},
        {KR, "decoder_message", 0, 1},
        {KR, "nested_in", 0, 1},
        {KR, "duplicate_of", 0, 1},
        {KR, "joins_tried", 0, 1}},
       {},
       Text::NONE},
      {DFXML, "filename", {}, {}, Text::ANY},
      {DFXML, "filesize", {}, {}, Text::NUMBER},
      {DFXML, "byte_runs", {{DFXML, "byte_run", 1, -1}}, {}, Text::NONE},
      {DFXML,
       "byte_run",
       {},
       {{"file_offset", true}, {"img_offset", true}, {"len", true}},
       Text::NONE},
      {DFXML, "hashdigest", {}, {{"type", true}}, Text::SHA256},
      {KR, "width", {}, {}, Text::NUMBER},
      {KR, "height", {}, {}, Text::NUMBER},
      {KR, "state", {}, {}, Text::STATE},
      {KR, "decode_failed_at", {}, {}, Text::NUMBER},
      {KR, "decoder_message", {}, {}, Text::ANY},
      {KR, "nested_in", {}, {}, Text::NUMBER},
      {KR, "duplicate_of", {}, {}, Text::ANY},
      {KR, "joins_tried", {}, {}, Text::NUMBER},
  };
  return elements;
}

std::string namespace_of(const xmlNode* node) {
  return node->ns != nullptr ? reinterpret_cast<const char*>(node->ns->href) : "";
}

std::string name_of(const xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

bool is(const xmlNode* node, const char* ns, const char* name) {
  return node->type == XML_ELEMENT_NODE && namespace_of(node) == ns && name_of(node) == name;
}

// Stands beside the version for nodes that are not const, as check holds const ones. For an
// element with children, the text of all its descendants comes joined together.
std::string text_of(const xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return text;
}

// False for empty text, so that an empty number counts as an error.
bool all_of(const std::string& text, const char* allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

// Checks one element and, through its children, all below it. It appends to `errors` and goes on,
// so that one run shows as many faults as it can; `where` is the path of the parents, such as
// /dfxml/creator.
void check(const xmlNode* node, const std::string& where, std::string& errors) {
  const std::string here = where + "/" + name_of(node);
  const Grammar* rule = nullptr;
  for (const Grammar& element : grammar()) {
    if (is(node, element.ns, element.name)) rule = &element;
  }
  // With no rule there is nothing to hold its attributes and children against, so the walk does
  // not go below it.
  if (rule == nullptr) {
    errors += here + ": not an element the report has (namespace " + namespace_of(node) + ")\n";
    return;
  }
  // Attributes: each known, the required ones there, numbers where they are offsets or sizes.
  for (const xmlAttr* attribute = node->properties; attribute != nullptr;
       attribute = attribute->next) {
    // Spelled as the grammar spells it, with kr: in place of the namespace, whatever prefix the
    // document itself binds to it.
    const std::string name =
        (attribute->ns != nullptr &&
                 std::string(reinterpret_cast<const char*>(attribute->ns->href)) == KR
             ? "kr:"
             : "") +
        std::string(reinterpret_cast<const char*>(attribute->name));
    const auto known = std::find_if(rule->attributes.begin(), rule->attributes.end(),
                                    [&](const auto& allowed) { return allowed.first == name; });
    if (known == rule->attributes.end()) errors += here + ": an attribute " + name + "\n";
    xmlChar* value = xmlGetNsProp(node, attribute->name,
                                  attribute->ns != nullptr ? attribute->ns->href : nullptr);
    const std::string text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    // Attributes hold numbers unless named here, so a new one that holds words must be added to
    // this list.
    const bool number = name != "folder" && name != "name" && name != "version" && name != "type";
    if (number && !all_of(text, "0123456789")) errors += here + "@" + name + ": no number\n";
    if (name == "type" && text != "sha256") errors += here + "@type: " + text + "\n";
  }
  // The loop before sees only attributes that are there; this one goes through the grammar, to
  // find those that are missing.
  for (const auto& [name, required] : rule->attributes) {
    const bool ours = name.rfind("kr:", 0) == 0;
    const std::string local = ours ? name.substr(3) : name;
    xmlChar* value = ours ? xmlGetNsProp(node, reinterpret_cast<const xmlChar*>(local.c_str()),
                                         reinterpret_cast<const xmlChar*>(KR))
                          : xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(local.c_str()));
    if (value == nullptr && required) errors += here + ": no attribute " + name + "\n";
    xmlFree(value);
  }
  // Children, in the grammar's order.
  std::vector<const xmlNode*> children;
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) {
      children.push_back(child);
    } else if (child->type == XML_TEXT_NODE && rule->text == Text::NONE &&
               !all_of(text_of(child), " \n\t")) {
      errors += here + ": text where only elements belong\n";
    }
  }
  // `next` only moves forward, each rule taking the children that match it from there. With
  // byte_runs missing, its rule takes none and reports it, and hashdigest still matches the rule
  // after.
  std::size_t next = 0;
  for (const Child& allowed : rule->children) {
    int count = 0;
    while (next < children.size() && is(children[next], allowed.ns, allowed.name) &&
           (allowed.most < 0 || count < allowed.most)) {
      check(children[next++], here, errors);
      ++count;
    }
    if (count < allowed.least) errors += here + ": no " + allowed.name + " where it belongs\n";
  }
  // A child that no rule took holds `next` where it is, so the rules after it find nothing either.
  // A second filesize is reported here as out of its place, after messages that byte_runs and the
  // other required elements behind it are missing; the children from it on are not checked
  // themselves.
  if (next < children.size())
    errors += here + ": " + name_of(children[next]) + " out of its place\n";
  const std::string text = text_of(node);
  switch (rule->text) {
    case Text::NONE:
    case Text::ANY:
      break;
    case Text::NUMBER:
      if (!all_of(text, "0123456789")) errors += here + ": no number: " + text + "\n";
      break;
    case Text::SHA256:
      if (text.size() != 64 || !all_of(text, "0123456789abcdef"))
        errors += here + ": no SHA-256: " + text + "\n";
      break;
    case Text::STATE:
      if (text != "whole" && text != "damaged" && text != "unchecked")
        errors += here + ": no state: " + text + "\n";
      break;
  }
}

}  // namespace

// Empty when the report keeps to the grammar; otherwise one line for each fault, led by the path
// of its element. This needs no schema file and no xmllint, unlike schema_errors.
std::string structure_errors(const std::string& report) {
  xmlDoc* document = xmlReadFile(report.c_str(), nullptr, XML_PARSE_NONET);
  if (document == nullptr) return report + ": not well-formed\n";
  std::string errors;
  check(xmlDocGetRootElement(document), "", errors);
  xmlFreeDoc(document);
  return errors;
}

// Whole seconds since the epoch, the fraction dropped, to compare with seconds_of. If stat fails,
// the expectation is recorded and the zeroed struct gives 0.
std::int64_t modified_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mtim.tv_sec;
}

// Takes a time as read_row keeps it, its source, a space and then the time; without a space, npos
// + 1 wraps to 0 and the whole text is read. What follows the seconds is not read.
std::int64_t seconds_of(const std::string& time) {
  const std::string text = time.substr(time.find(' ') + 1);
  std::tm fields{};
  std::istringstream in(text);
  in >> std::get_time(&fields, "%Y-%m-%dT%H:%M:%S");
  // timegm takes the fields as UTC, where mktime would shift them by the machine's time zone. One
  // day and one second after the epoch gives 86401.
  return static_cast<std::int64_t>(timegm(&fields));
}

}  // namespace test
