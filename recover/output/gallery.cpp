/*
 * Collects image rows and scan errors per input and turns them into one HTML page. Gallery::add
 * and add_error file what they get under the input's index, and page() hands each input's lists to
 * one PageWriter, which appends to a single growing string. For an input, the writer counts the
 * classes, makes cards for the images shown on their own, folds nested images and duplicates under
 * them and lays the cards out in grids by state. Cards point into the rows, so the rows must not
 * change while a page is built. write() lists the thumbnails present, builds the page and moves it
 * into place through a temporary file.
 */
#include "recover/output/gallery.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>

#include "platform/folders.h"
#include "recover/output/layout.h"
#include "recover/output/text.h"
#include "recover/records/bytes.h"

namespace {

// The selectors figure.damaged and figure.rebuilt match the folder names that card() writes as the
// figure's class, so renaming such a folder in layout::folder_of loses its border colour here.
constexpr char STYLE[] = R"(body{font:14px/1.4 sans-serif;margin:1em;background:#fafafa;color:#222}
h1{font-size:1.4em}h2{font-size:1.2em;margin-top:2em;word-break:break-all}h3{font-size:1em}
table.counts{border-collapse:collapse}table.counts td{padding:.15em .6em;vertical-align:top}
table.counts td.n{text-align:right;font-weight:bold}
.grid{display:flex;flex-wrap:wrap;gap:10px}
figure{margin:0;width:200px;background:#fff;border:1px solid #ddd;padding:6px;box-sizing:border-box}
figure.damaged{border-color:#c66}figure.rebuilt{border-color:#69c}
figure .frame{height:160px;display:flex;align-items:center;justify-content:center;background:#eee}
figure img{width:100%;height:160px;object-fit:contain;display:block}
img.broken{outline:3px solid red}
.none{color:#777;font-size:.9em}
figcaption{font-size:12px;margin-top:4px;word-break:break-all}
details{font-size:12px}details ul{padding-left:1.2em;margin:.2em 0}
.stop{color:#a00}.error{color:#a00}
)";

// Marks each image that did not load, and any script error, on the body, where a reader of the
// page (or a test) finds them; nothing is fetched.
constexpr char SCRIPT[] = R"(<script>
window.addEventListener('error',function(e){document.body.setAttribute('data-script-error',String(e.message));});
window.addEventListener('load',function(){var all=document.images,ok=0,bad=0;
for(var i=0;all.length>i;i++){if(all[i].complete&&all[i].naturalWidth>0){ok++;}else{bad++;all[i].className='broken';}}
document.body.setAttribute('data-images-loaded',String(ok));document.body.setAttribute('data-images-broken',String(bad));});
</script>
)";

// One line of the table of counts. Both texts go into the page without html_text, so they must be
// valid HTML as they stand.
struct ClassText {
  const char* name;
  const char* meaning;
};

// In the order of Placement, then duplicates.
constexpr ClassText CLASSES[] = {
    {"whole", "Decoded to its last row without an error or a warning: the photo is complete."},
    {"damaged",
     "Decoding stopped partway: what decoded is shown, the striped part would not decode."},
    {"unchecked",
     "A kind of JPEG the decoder cannot decode (12-bit, lossless...): kept, but not checked."},
    {"nested",
     "An image inside another one, such as the preview a camera stores in a photo: shown under "
     "that photo."},
    {"rebuilt", "A photo found stored in pieces and joined again where decoding proved the joins."},
};
// Held apart from CLASSES because a duplicate is no placement of its own: counts() adds such a row
// to its class and to this line as well.
constexpr ClassText DUPLICATES = {
    "duplicates", "An image whose bytes are those of an earlier one: kept once, shown under it."};

// Upper-case digits without padding, so 255 gives "0xFF", where image_name pads the same offset to
// 16 digits.
std::string hex_offset(std::uint64_t offset) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%" PRIX64, offset);
  return text;
}

// The unit changes at ten of the next one, so small sizes keep their precision: 10239 gives "10239
// B" and 10240 gives "10 KiB". The KiB division drops the remainder, so 11263 is "10 KiB" too;
// from 10 MiB on, one decimal is shown.
std::string bytes_text(std::uint64_t size) {
  char text[64];
  if (size < 10 * 1024) {
    std::snprintf(text, sizeof text, "%" PRIu64 " B", size);
  } else if (size < 10 * 1024 * 1024) {
    std::snprintf(text, sizeof text, "%" PRIu64 " KiB", size / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(size) / (1024.0 * 1024.0));
  }
  return text;
}

// The two bytes between the numbers are the UTF-8 multiplication sign, which reads properly
// because the page declares UTF-8.
std::string dimensions_text(const Row& row) {
  return row.has_dimensions ? std::to_string(row.width) + "\xC3\x97" + std::to_string(row.height)
                            : std::string("dimensions unknown");
}

// When the photo was taken or last written, as its record or Exif block gives it:
// "2024-06-11 14:03:22", with " UTC" where the time is UTC; "" where none is known.
std::string date_text(const Row& row) {
  // The origin tells whether a time is known; the seconds cannot, as 0 would print as a date like
  // any other.
  if (row.modified.origin == TimeOrigin::NONE) return "";
  const records::CivilTime civil = records::civil_time(row.modified.seconds);
  char text[100];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d",
                static_cast<long long>(civil.year), civil.month, civil.day, civil.hour,
                civil.minute, civil.second);
  return std::string(text) + (row.modified.local ? "" : " UTC");
}

// The class folder of the output `filename` (INPUT/CLASS/NAME).
std::string class_of(const std::string& filename) {
  // Takes the component just before the last slash: "disk/whole/a.jpg" has its slashes at 4 and
  // 10, so 5 characters from 5 on give "whole". With one slash, as in "whole/a.jpg", the component
  // starts at 0.
  const std::size_t leaf = filename.find_last_of('/');
  // A slash at 0 has nothing before it, and leaf - 1 would wrap round to the largest value and
  // make the next search cover the whole name.
  if (leaf == std::string::npos || leaf == 0) return "";
  const std::size_t folder = filename.find_last_of('/', leaf - 1);
  const std::size_t from = folder == std::string::npos ? 0 : folder + 1;
  return filename.substr(from, leaf - from);
}

// Whether the output `filename` is in its input's folder of nested images.
bool in_nested_folder(const std::string& filename) {
  return class_of(filename) == layout::folder_of(Placement::NESTED);
}

std::string leaf_of(const std::string& filename) {
  const std::size_t slash = filename.find_last_of('/');
  return slash == std::string::npos ? filename : filename.substr(slash + 1);
}

// Offsets are in hexadecimal and lengths in decimal: runs of 4096 bytes at 512 and 100 bytes at
// 36864 give "2 pieces: 0x200+4096 0x9000+100".
std::string pieces_text(const Row& row) {
  std::string text = std::to_string(row.pieces.size()) + " pieces:";
  for (const ByteRun& run : row.pieces) {
    text += ' ';
    text += hex_offset(run.offset);
    text += '+';
    text += std::to_string(run.length);
  }
  return text;
}

// How far decoding got, for a damaged image.
std::string stop_text(const Row& row) {
  char text[128];
  // The test for 0 avoids a division by zero. An image of 2000 bytes at offset 4096 that failed at
  // byte 1500 gives "decoding stopped at byte 1500 (75 %), offset 0x15DC", since 4096 + 1500 is
  // 5596.
  const double share = row.length == 0 ? 0.0
                                       : 100.0 * static_cast<double>(row.failed_at) /
                                             static_cast<double>(row.length);
  std::snprintf(text, sizeof text, "decoding stopped at byte %" PRIu64 " (%.0f %%), offset %s",
                row.failed_at, share, hex_offset(row.offset + row.failed_at).c_str());
  return text;
}

// The images of one input, with what is folded under each photo shown.
struct Card {
  // Points into the rows given to PageWriter::input. It is null for the card of images without a
  // holder, which may go to folded() but not to card(), as card() follows it at once.
  const Row* row;
  std::vector<const Row*> folded;  // nested images and duplicates, in the input's order
};

// Each method appends to text in page order and closes the tags it opened, so the calls may follow
// one another without further bookkeeping. The caller writes the start and end of the document
// around them.
class PageWriter {
 public:
  explicit PageWriter(const std::set<std::string>& thumbnails) : thumbnails_(thumbnails) {}

  void input(const InputInfo& info, const std::vector<Row>& rows,
             const std::vector<std::string>& errors);
  std::string text;

 private:
  void counts(const std::vector<Row>& rows);
  void card(const Card& card);
  void folded(const Card& card);

  // Held by reference: the set must outlive the writer.
  const std::set<std::string>& thumbnails_;
};

void PageWriter::counts(const std::vector<Row>& rows) {
  // Indexed by the integer value of Placement, so PLACEMENTS has to cover the largest of them, and
  // CLASSES needs an entry for each index the loop below reads.
  std::uint64_t by_placement[PLACEMENTS] = {};
  std::uint64_t duplicates = 0;
  for (const Row& row : rows) {
    // Counted before the test for duplicates, so a duplicate raises two numbers. Ten rows in
    // whole/ of which three are duplicates show as 10 whole and 3 duplicates, and the lines of the
    // table do not add up to the number of rows.
    ++by_placement[static_cast<int>(layout::placement_of(row))];
    if (row.duplicate) ++duplicates;
  }
  text += "<table class=\"counts\">\n";
  const auto line = [&](std::uint64_t count, const ClassText& what) {
    text += "<tr><td class=\"n\">" + std::to_string(count) + "</td><td>" + what.name + "</td><td>" +
            what.meaning + "</td></tr>\n";
  };
  for (int i = 0; i < PLACEMENTS; ++i) line(by_placement[i], CLASSES[i]);
  line(duplicates, DUPLICATES);
  text += "</table>\n";
}

// Writes one figure: a link to the image with the details as its tooltip, the thumbnail or a
// placeholder, the caption, then what is folded under it. The tooltip is put together from parts
// that are already escaped, joined by "&#10;" for line breaks. It must not pass through html_text
// as a whole, which would turn those into visible text.
void PageWriter::card(const Card& card) {
  const Row& row = *card.row;
  const Placement placement = layout::placement_of(row);
  // Escaped once here, as the name goes into the tooltip, the alt text and the caption.
  const std::string name = html_text(leaf_of(row.filename));
  std::string title = name + "&#10;" + std::to_string(row.length) + " bytes&#10;" +
                      dimensions_text(row) + "&#10;offset " + hex_offset(row.offset);
  const std::string date = date_text(row);
  if (!date.empty()) title += "&#10;" + date;
  if (!row.pieces.empty()) title += "&#10;" + pieces_text(row);
  // The message comes from outside this code and is escaped; the text of stop_text holds only
  // digits and fixed words. The caption further down shows the stop alone and leaves the message
  // to the tooltip.
  if (row.state == ImageState::DAMAGED)
    title += "&#10;" + stop_text(row) + "&#10;" + html_text(row.message);
  if (row.state == ImageState::UNCHECKED) title += "&#10;" + html_text(row.message);
  // The class of the folder its file is in: a thumbnail nested after its file was shared stays
  // in whole/.
  const std::string folder = class_of(row.filename);
  // The placement's folder stands in when the file name has no folder in it, so the figure still
  // gets a class to be styled by.
  text += std::string("<figure class=\"") +
          html_text(folder.empty() ? layout::folder_of(placement) : folder) + "\"><a href=\"" +
          html_text(url_path(row.filename)) + "\" title=\"" + title + "\"><div class=\"frame\">";
  const std::string thumbnail = layout::thumbnail_name(row);
  // An image element is written only for a thumbnail known to exist. A link to a missing one would
  // be outlined in red by the page's script and counted in data-images-broken.
  if (thumbnails_.count(thumbnail) > 0) {
    text += "<img src=\"" + html_text(url_path(std::string(layout::THUMBNAILS) + "/" + thumbnail)) +
            "\" alt=\"" + name + "\">";
  } else {
    text += "<span class=\"none\">no preview</span>";
  }
  text += "</div></a><figcaption>" + name + "<br>" + bytes_text(row.length) + " \xC2\xB7 " +
          dimensions_text(row) + " \xC2\xB7 " + hex_offset(row.offset);
  if (!date.empty()) text += "<br>" + date;
  if (!row.pieces.empty()) text += "<br>" + pieces_text(row);
  if (row.state == ImageState::DAMAGED)
    text += "<br><span class=\"stop\">" + stop_text(row) + "</span>";
  text += "</figcaption>";
  folded(card);
  text += "</figure>\n";
}

// Writes the closed list under a photo, or nothing when the card folds nothing. It reads
// card.folded alone, so input() can use it for a card without a row.
void PageWriter::folded(const Card& card) {
  if (card.folded.empty()) return;
  std::size_t nested = 0;
  // A row that is both nested and a duplicate counts as a duplicate, as in the loop below, so the
  // two numbers add up to the items listed. Five rows with two duplicates give "3 nested, 2
  // duplicates".
  for (const Row* row : card.folded) nested += row->duplicate ? 0 : 1;
  const std::size_t duplicates = card.folded.size() - nested;
  text += "<details><summary>";
  if (nested > 0) text += std::to_string(nested) + " nested";
  if (nested > 0 && duplicates > 0) text += ", ";
  if (duplicates > 0)
    text += std::to_string(duplicates) + (duplicates == 1 ? " duplicate" : " duplicates");
  text += "</summary><ul>\n";
  for (const Row* row : card.folded) {
    if (row->duplicate) {
      // Its bytes are those of an output shown already (maybe another input's): named, not
      // linked again.
      text += "<li>duplicate of " + html_text(row->filename) + " at " + hex_offset(row->offset) +
              "</li>\n";
    } else {
      text += "<li><a href=\"" + html_text(url_path(row->filename)) + "\">" +
              html_text(leaf_of(row->filename)) + "</a> " + bytes_text(row->length) + " \xC2\xB7 " +
              dimensions_text(*row) + "</li>\n";
    }
  }
  text += "</ul></details>";
}

// Writes an input's section in three steps. A first pass over the rows makes the cards and the
// maps that find them by offset or file name. A second pass folds nested images and duplicates,
// and needs the finished maps because a holder may come later in the rows than what it holds. Then
// the cards are split by state, sorted and written.
void PageWriter::input(const InputInfo& info, const std::vector<Row>& rows,
                       const std::vector<std::string>& errors) {
  text += "<section>\n<h2>" + html_text(info.path) + "</h2>\n";
  text += "<p>Its folder: <a href=\"" + html_text(url_path(info.folder)) + "/\">" +
          html_text(info.folder) + "/</a></p>\n";
  if (!info.unreadable.empty())
    text += "<p class=\"error\">Not scanned: " + html_text(info.unreadable) + "</p>\n";
  for (const std::string& error : errors)
    text += "<p class=\"error\">The scan ended early: " + html_text(error) + "</p>\n";
  counts(rows);

  // The photos shown, each with what folds under it: a nested image under the outermost image
  // that holds it, a duplicate under the photo whose output holds its bytes.
  std::vector<Card> cards;
  std::map<std::uint64_t, std::size_t> by_offset;  // of the images held by no other
  std::map<std::uint64_t, const Row*> nested_at;   // nested, by offset
  std::map<std::string, std::size_t> by_file;      // outputs shown, by file name
  for (const Row& row : rows) {
    // A duplicate gets neither a card nor an entry in the maps, so by_file leads from its file
    // name to the row that was kept.
    if (row.duplicate) continue;
    // A nested image whose output is not among the nested ones (a thumbnail found whole, then
    // in a rebuilt photo's first piece, whose bytes another image named meanwhile) is shown as
    // the photo its file is.
    if (row.nested && in_nested_folder(row.filename)) {
      // A later nested image at the same offset replaces the earlier one here, whereas emplace
      // below keeps the first.
      nested_at[row.offset] = &row;
      continue;
    }
    // A rebuilt photo starts where the scan found its first piece: the image the scan found
    // there is the one that holds what is nested.
    by_offset.emplace(row.offset, cards.size());
    by_file.emplace(row.filename, cards.size());
    cards.push_back(Card{&row, {}});
  }
  // The card an image folds under; cards.size() when its holder is not shown.
  const auto holder_of = [&](const Row& row) {
    // Walks outwards from holder to holder until one has a card. With a photo at 1000, a preview
    // at 1500 nested in 1000 and a thumbnail at 1600 nested in 1500, the thumbnail finds no card
    // at 1500, moves to the preview, and from there finds the card at 1000.
    const Row* at = &row;
    // The limit on steps ends the walk when holders name each other in a circle, as no chain
    // without a repeat is longer than the number of rows.
    for (std::size_t steps = 0; at->nested && steps <= rows.size(); ++steps) {
      const auto outer = by_offset.find(at->nested_in);
      if (outer != by_offset.end()) return outer->second;
      const auto inner = nested_at.find(at->nested_in);
      // Stops when the holder is unknown, or when the map leads back to the image itself.
      if (inner == nested_at.end() || inner->second == at) break;
      at = inner->second;
    }
    return cards.size();
  };
  std::vector<const Row*> homeless;
  for (const Row& row : rows) {
    if (!row.nested && !row.duplicate) continue;
    // Starts at one past the last card, which means that no holder was found, the same value
    // holder_of returns.
    std::size_t card = cards.size();
    // Tested before nesting, so a row that is both goes under the photo that owns its bytes and
    // not under the image around it.
    if (row.duplicate) {
      const auto owner = by_file.find(row.filename);
      if (owner != by_file.end()) {
        card = owner->second;
      } else {
        // The output is a nested image's: under that image's holder.
        for (const auto& [offset, nested] : nested_at) {
          if (nested->filename == row.filename) {
            card = holder_of(*nested);
            break;
          }
        }
      }
    } else {
      card = holder_of(row);
    }
    if (card < cards.size()) {
      cards[card].folded.push_back(&row);
    } else {
      // Duplicates of another input's output end up here too, since the maps cover this input's
      // rows only.
      homeless.push_back(&row);
    }
  }

  // Pointers into cards are possible from here on because the vector no longer grows.
  std::vector<const Card*> photos;
  std::vector<const Card*> damaged;
  std::vector<const Card*> unchecked;
  for (const Card& card : cards) {
    // The state picks the grid, not the placement: a rebuilt photo that decoded whole stands among
    // the whole ones, and a rebuilt one that is damaged stands among the damaged.
    switch (card.row->state) {
      case ImageState::WHOLE:
        photos.push_back(&card);
        break;
      case ImageState::DAMAGED:
        damaged.push_back(&card);
        break;
      case ImageState::UNCHECKED:
        unchecked.push_back(&card);
        break;
    }
  }
  // Those with a date first, by date; then the largest first; then the order of the input.
  std::stable_sort(photos.begin(), photos.end(), [](const Card* a, const Card* b) {
    // One known date is enough to decide: the image that has it goes first, whatever the sizes.
    const bool da = a->row->modified.origin != TimeOrigin::NONE;
    const bool db = b->row->modified.origin != TimeOrigin::NONE;
    if (da != db) return da;
    // Equal times fall through to the size, so two photos of the same second are ordered by pixels
    // and then by bytes. Where those are equal as well, the stable sort keeps the order of the
    // rows.
    if (da && a->row->modified.seconds != b->row->modified.seconds)
      return a->row->modified.seconds < b->row->modified.seconds;
    // Widened before the multiplication: 70000 by 70000 is 4900000000, which does not fit in 32
    // bits.
    const std::uint64_t pa = std::uint64_t{a->row->width} * a->row->height;
    const std::uint64_t pb = std::uint64_t{b->row->width} * b->row->height;
    if (pa != pb) return pa > pb;
    return a->row->length > b->row->length;
  });
  // An empty group writes nothing, so no heading stands over an empty grid.
  const auto grid = [&](const char* heading, const std::vector<const Card*>& shown) {
    if (shown.empty()) return;
    text += std::string("<h3>") + heading + " (" + std::to_string(shown.size()) + ")</h3>\n";
    text += "<div class=\"grid\">\n";
    // The loop variable hides the method of the same name, hence this->.
    for (const Card* card : shown) this->card(*card);
    text += "</div>\n";
  };
  grid("Whole and rebuilt photos, largest first", photos);
  grid("Damaged images, in the order of the input", damaged);
  grid("Unchecked images", unchecked);
  if (!homeless.empty()) {
    text += "<h3>Nested images and duplicates under no photo of this input (" +
            std::to_string(homeless.size()) + ")</h3>\n";
    // The row may stay null because folded() does not read it.
    Card card{nullptr, homeless};
    folded(card);
    text += "\n";
  }
  text += "</section>\n";
}

}  // namespace

// Goes through the text one character at a time, as text_character measures them. A byte of 0xFF
// comes out as "%FF" and a line feed as "%0A". A "%" already in the text is left alone, so the
// result cannot be turned back into the bytes without doubt.
std::string html_text(const std::string& bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = text_character(bytes, i);
    const auto byte = static_cast<unsigned char>(bytes[i]);
    // Only this one byte is replaced and the scan goes on at the next, so a broken sequence costs
    // no readable characters after it.
    if (length == 0 || byte < 0x20) {
      char code[4];
      std::snprintf(code, sizeof code, "%%%02X", byte);
      text += code;
      ++i;
      continue;
    }
    // The characters escaped here are ASCII, one byte each, so looking at the first byte is
    // enough; longer characters reach the default branch and are copied whole.
    switch (bytes[i]) {
      case '&':
        text += "&amp;";
        break;
      case '<':
        text += "&lt;";
        break;
      case '>':
        text += "&gt;";
        break;
      case '"':
        text += "&quot;";
        break;
      case '\'':
        text += "&#39;";
        break;
      default:
        text.append(bytes, i, length);
        break;
    }
    i += length;
  }
  return text;
}

// Slashes stay, so folders remain folders, while "?", "#" and ":" are encoded, which would
// otherwise begin a query, a fragment or end a scheme. "a b%.jpg" becomes "a%20b%25.jpg".
std::string url_path(const std::string& path) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string url;
  for (const char c : path) {
    // Without the cast, a byte above 127 could be negative where char is signed, and the shift
    // below would give an index outside DIGITS.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      url += c;
    } else {
      url += '%';
      url += DIGITS[byte >> 4];
      url += DIGITS[byte & 15];
    }
  }
  return url;
}

// Keeps a reference to the run, which must outlive the gallery. The lists get their size here, so
// the run's inputs must be complete by now; page() indexes both lists by the position in
// run.inputs.
Gallery::Gallery(const RunInfo& run)
    : run_(run), rows_(run.inputs.size()), errors_(run.inputs.size()) {}

void Gallery::add(const Row& row) {
  // A row with an input number outside the run is dropped without a word.
  if (row.input < rows_.size()) rows_[row.input].push_back(row);
}

void Gallery::add_error(std::uint32_t input, const std::string& text) {
  if (input < errors_.size()) errors_[input].push_back(text);
}

// Builds the whole page in memory and changes nothing in the gallery, so it can be called again
// after more rows were added.
std::string Gallery::page(const std::set<std::string>& thumbnails) const {
  PageWriter writer(thumbnails);
  // The policy forbids every kind of source but those named: images from the page's own place or
  // from file:, for a page opened from disk, and the inline style and script written below. A
  // resource of another kind added to the page would be blocked until it is allowed here.
  writer.text =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src 'self' "
      "file:; style-src 'unsafe-inline'; script-src 'unsafe-inline'\">\n"
      "<title>kavrel-recover: what was recovered</title>\n<style>\n";
  writer.text += STYLE;
  writer.text += "</style>\n</head>\n<body>\n<h1>What kavrel-recover recovered</h1>\n";
  // The command line is the report's: a merge writes the page a run over the whole inputs does.
  writer.text += "<p>The report: <a href=\"" + std::string(layout::REPORT) + "\">" +
                 layout::REPORT +
                 "</a>. Hover over a photo for its details; click it to open it.</p>\n";
  for (std::size_t i = 0; i < run_.inputs.size(); ++i)
    writer.input(run_.inputs[i], rows_[i], errors_[i]);
  writer.text += SCRIPT;
  writer.text += "</body>\n</html>\n";
  return writer.text;
}

// Missing thumbnails are no failure: when the folder cannot be opened or listed, the set stays
// empty and each card says "no preview".
bool Gallery::write(platform::Folder out) const {
  std::set<std::string> thumbnails;
  const platform::Folder folder = platform::open_folder(out, layout::THUMBNAILS);
  if (folder != platform::NO_FOLDER) {
    std::vector<std::string> names;
    if (platform::list_folder(folder, names)) thumbnails.insert(names.begin(), names.end());
    platform::close_folder(folder);
  }
  const std::string text = page(thumbnails);
  const platform::FileHandle fd = platform::open_for_writing(out, layout::GALLERY_IN_THE_MAKING, 0);
  if (fd == platform::NO_FILE) return false;
  // The result is kept rather than returned at once, so that the file is closed even after a
  // failed write. Closing is checked as well, because a write error may be reported only then.
  const bool written = platform::write_all(fd, text.data(), text.size());
  const bool closed = platform::close_file(fd);
  // The page in place is replaced only after the new one was written and closed without error;
  // until then a reader sees the earlier page, and a failure leaves it there.
  return written && closed &&
         platform::replace_file(out, layout::GALLERY_IN_THE_MAKING, layout::GALLERY);
}
