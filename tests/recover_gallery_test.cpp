// The gallery page beside the report: its text escaped (names come from the media), what folds
// under each photo, the order of the photos; then the page of a real run loaded in a headless
// Chromium, every image on it loaded and every photo of whole/ and rebuilt/ on it once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "recover/output/gallery.h"
#include "recover/output/layout.h"
#include "tests/jpeg_encoder.h"
#include "tests/recover_support.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using namespace test;

// The hostile name of the report's tests: a byte that starts no UTF-8 character, and text that
// would be markup.
const std::string HOSTILE = "caf\xE9 & <fun>%.img";

RunInfo run_of(const std::vector<std::string>& paths) {
  RunInfo run;
  const std::vector<std::string> folders = layout::input_folders(paths);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    InputInfo input;
    input.path = paths[i];
    input.folder = folders[i];
    input.known = true;
    run.inputs.push_back(input);
  }
  return run;
}

Row photo(std::uint64_t offset, std::uint32_t width, std::uint32_t height,
          const std::string& folder, ImageState state = ImageState::WHOLE) {
  Row row;
  row.offset = offset;
  row.length = 1000 + offset;
  row.state = state;
  row.has_dimensions = true;
  row.width = width;
  row.height = height;
  row.digest = std::string(DIGEST_SIZE, '\0');
  for (std::size_t i = 0; i < 8; ++i) row.digest[i] = static_cast<char>(offset >> (8 * i));
  if (state == ImageState::DAMAGED) {
    row.failed_at = 600;
    row.message = "Corrupt <data> & \"more\"";
  }
  row.filename =
      folder + "/" + layout::folder_of(layout::placement_of(row)) + "/" + layout::image_name(row);
  return row;
}

// An image nested in the one at `holder`, its output among the nested images.
Row nested_photo(std::uint64_t offset, std::uint32_t width, std::uint32_t height,
                 const std::string& folder, std::uint64_t holder) {
  Row row = photo(offset, width, height, folder);
  row.nested = true;
  row.nested_in = holder;
  row.filename =
      folder + "/" + layout::folder_of(layout::placement_of(row)) + "/" + layout::image_name(row);
  return row;
}

// Where each of `needles` first is in `text`, in order.
std::vector<std::size_t> places(const std::string& text, const std::vector<std::string>& needles) {
  std::vector<std::size_t> at;
  for (const std::string& needle : needles) at.push_back(text.find(needle));
  return at;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

TEST(GalleryText, EscapesMarkupAndBytesThatAreNoText) {
  struct Case {
    std::string bytes, html, url;
  };
  const std::vector<Case> cases = {
      {HOSTILE, "caf%E9 &amp; &lt;fun&gt;%.img", "caf%E9%20%26%20%3Cfun%3E%25.img"},
      {"a\"b'c", "a&quot;b&#39;c", "a%22b%27c"},
      {"line\nbreak\x01", "line%0Abreak%01", "line%0Abreak%01"},
      {"caf\xC3\xA9/whole/x.jpg", "caf\xC3\xA9/whole/x.jpg", "caf%C3%A9/whole/x.jpg"},
      {"#?x y", "#?x y", "%23%3Fx%20y"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(html_text(c.bytes), c.html) << c.bytes;
    EXPECT_EQ(url_path(c.bytes), c.url) << c.bytes;
  }
}

TEST(GalleryPage, EveryTextFromTheMediaEscaped) {
  const RunInfo run = run_of({"/media/" + HOSTILE, "<script>alert(1)</script>"});
  Gallery gallery(run);
  const std::string folder = run.inputs[0].folder;
  EXPECT_EQ(folder, "caf%E9 & <fun>%25.img");
  Row damaged = photo(0x200, 64, 48, folder, ImageState::DAMAGED);
  gallery.add(photo(0x100, 64, 48, folder));
  gallery.add(damaged);
  gallery.add_error(1, "read failed <at> & \"here\"");
  const std::string page = gallery.page({});
  // No markup but the page's own: every "<" opens one of its elements.
  const std::regex own_tag(R"(<(/?)(!DOCTYPE|html|head|meta|title|style|body|h1|h2|h3|p|a|code|)"
                           R"(section|table|tr|td|div|figure|figcaption|img|span|br|details|)"
                           R"(summary|ul|li|script)[ >])");
  for (std::size_t at = page.find('<'); at != std::string::npos; at = page.find('<', at + 1))
    EXPECT_TRUE(std::regex_search(page.substr(at, 20), own_tag)) << page.substr(at, 40);
  EXPECT_EQ(count_of(page, "<script>"), 1u);
  EXPECT_NE(page.find("<h2>/media/caf%E9 &amp; &lt;fun&gt;%.img</h2>"), std::string::npos);
  EXPECT_NE(page.find("<h2>&lt;script&gt;alert(1)&lt;/script&gt;</h2>"), std::string::npos);
  EXPECT_NE(page.find("href=\"caf%25E9%20%26%20%3Cfun%3E%2525.img/whole/"), std::string::npos);
  EXPECT_NE(page.find("Corrupt &lt;data&gt; &amp; &quot;more&quot;"), std::string::npos);
  EXPECT_NE(page.find("read failed &lt;at&gt; &amp; &quot;here&quot;"), std::string::npos);
  EXPECT_NE(page.find("decoding stopped at byte 600 (40 %), offset 0x458"), std::string::npos)
      << page;
  // Nothing on the page reaches the network.
  EXPECT_EQ(page.find("http:"), std::string::npos);
  EXPECT_EQ(page.find("https:"), std::string::npos);
  EXPECT_EQ(page.find("//"), std::string::npos);
}

TEST(GalleryPage, NestedAndDuplicatesFoldUnderTheirHolder) {
  const RunInfo run = run_of({"card.img"});
  Gallery gallery(run);
  const std::string folder = run.inputs[0].folder;
  const Row holder = photo(0x1000, 4000, 3000, folder);
  Row preview = nested_photo(0x1100, 1600, 1200, folder, holder.offset);
  // Nested in the preview, itself nested.
  Row inner = nested_photo(0x1200, 160, 120, folder, preview.offset);
  Row copy = photo(0x9000, 4000, 3000, folder);  // the holder's bytes again
  copy.duplicate = true;
  copy.filename = holder.filename;
  Row copy_of_inner = photo(0xA000, 160, 120, folder);  // the inner one's bytes, alone
  copy_of_inner.duplicate = true;
  copy_of_inner.filename = inner.filename;
  Row orphan = nested_photo(0xB100, 160, 120, folder, 0xB000);  // its holder was left out
  for (const Row& row : {holder, preview, inner, copy, copy_of_inner, orphan}) gallery.add(row);
  const std::string page = gallery.page({layout::thumbnail_name(holder)});

  EXPECT_EQ(count_of(page, "<figure"), 1u) << page;
  EXPECT_EQ(count_of(page, "<img "), 1u);
  EXPECT_NE(page.find("<summary>2 nested, 2 duplicates</summary>"), std::string::npos) << page;
  // The holder's file is linked once: a duplicate names its output, and is not linked again.
  EXPECT_EQ(count_of(page, "href=\"" + holder.filename + "\""), 1u);
  EXPECT_EQ(count_of(page, "href=\"" + preview.filename + "\""), 1u);
  EXPECT_EQ(count_of(page, "href=\"" + inner.filename + "\""), 1u);
  EXPECT_NE(page.find("duplicate of " + holder.filename + " at 0x9000"), std::string::npos);
  EXPECT_NE(page.find("duplicate of " + inner.filename + " at 0xA000"), std::string::npos);
  // The one whose holder is not there is shown apart, still linked.
  const std::size_t apart = page.find("under no photo of this input (1)");
  ASSERT_NE(apart, std::string::npos);
  EXPECT_GT(page.find("href=\"" + orphan.filename + "\""), apart);
  EXPECT_NE(page.find("<td class=\"n\">3</td><td>nested</td>"), std::string::npos);
  EXPECT_NE(page.find("<td class=\"n\">2</td><td>duplicates</td>"), std::string::npos);
}

// Photos whose records or Exif blocks date them come first, oldest first, the date in their
// caption; the others after them, largest first.
TEST(GalleryPage, DatedPhotosFirstByDate) {
  const RunInfo run = run_of({"card.img"});
  Gallery gallery(run);
  const std::string folder = run.inputs[0].folder;
  const Row undated = photo(0x100, 8000, 6000, folder);
  Row later = photo(0x200, 640, 480, folder);
  later.modified = FileTime{TimeOrigin::EXIF, 1718114602, 0, true};  // 2024-06-11 14:03:22
  Row earlier = photo(0x300, 320, 240, folder);
  earlier.modified = FileTime{TimeOrigin::RECORD, 1577836800, 0, false};  // 2020-01-01 00:00:00
  for (const Row& row : {undated, later, earlier}) gallery.add(row);
  const std::string page = gallery.page({});
  const std::vector<std::size_t> at =
      places(page, {earlier.filename, "2020-01-01 00:00:00 UTC", later.filename,
                    "2024-06-11 14:03:22<", undated.filename});
  for (std::size_t i = 0; i < at.size(); ++i) ASSERT_NE(at[i], std::string::npos) << i << page;
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << page;
}

TEST(GalleryPage, WholeAndRebuiltLargestFirstThenDamagedInTheirOrder) {
  const RunInfo run = run_of({"a.img", "b.img"});
  Gallery gallery(run);
  const std::string a = run.inputs[0].folder;
  const Row small = photo(0x100, 640, 480, a);
  const Row large = photo(0x200, 4000, 3000, a);
  Row rebuilt = photo(0x300, 2000, 1500, a);
  rebuilt.pieces = {ByteRun{0x300, 500}, ByteRun{0x900, 1268}};
  rebuilt.filename = a + "/rebuilt/" + layout::image_name(rebuilt);
  const Row late_damage = photo(0x400, 4000, 3000, a, ImageState::DAMAGED);
  const Row early_damage = photo(0x50, 100, 100, a, ImageState::DAMAGED);
  const Row unchecked = photo(0x500, 64, 64, a, ImageState::UNCHECKED);
  Row other = photo(0x10, 8000, 6000, run.inputs[1].folder);
  other.input = 1;
  // Found in the input's order; the rebuilt photo once the scan is done.
  for (const Row& row : {early_damage, small, large, late_damage, unchecked, rebuilt})
    gallery.add(row);
  gallery.add(other);
  std::set<std::string> thumbnails;
  for (const Row& row : {small, large, rebuilt, late_damage})
    thumbnails.insert(layout::thumbnail_name(row));
  const std::string page = gallery.page(thumbnails);

  const std::vector<std::size_t> at =
      places(page, {"<h2>a.img</h2>", large.filename, rebuilt.filename, small.filename,
                    "Damaged images", early_damage.filename, late_damage.filename,
                    "Unchecked images", unchecked.filename, "<h2>b.img</h2>", other.filename});
  for (std::size_t i = 0; i < at.size(); ++i) ASSERT_NE(at[i], std::string::npos) << i;
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << page;
  EXPECT_NE(page.find("2 pieces: 0x300+500 0x900+1268"), std::string::npos);
  EXPECT_NE(page.find("<figure class=\"rebuilt\">"), std::string::npos);
  // A thumbnail only where one was written; "no preview" elsewhere.
  EXPECT_EQ(count_of(page, "<img "), 4u);
  EXPECT_EQ(count_of(page, "no preview"), 3u);
  EXPECT_NE(page.find("src=\".thumbs/" + layout::thumbnail_name(large) + "\""), std::string::npos);
}

// The photos of a run: challenge-like, made by bench/make_cards.py (whole photos, photos in
// pieces with others between them, damaged and nested ones, duplicates), under a hostile name,
// made in the test's folder.
class GalleryRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v jpegtran >/dev/null 2>&1 && command -v cjpeg >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "jpegtran and cjpeg are not installed: they make the photos";
    const RunResult made =
        run_command("python3",
                    {"python3", std::string(KAVREL_SOURCE_DIR) + "/bench/make_cards.py", "pieces",
                     HOSTILE, "truth.txt"},
                    dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
  }
  TempDir dir;
};

// Each image file of whole/ and rebuilt/ under `out`, by its path relative to it.
std::multiset<std::string> photos_in(const std::string& out) {
  std::multiset<std::string> photos;
  for (const auto& [name, bytes] : tree(out)) {
    if (name.back() == '/') continue;
    if (name.find("/whole/") != std::string::npos || name.find("/rebuilt/") != std::string::npos)
      photos.insert(name);
  }
  return photos;
}

// A URL path back to the bytes it names.
std::string unescaped(const std::string& url) {
  std::string bytes;
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size()) {
      bytes += static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      bytes += url[i];
    }
  }
  return bytes;
}

// The photos a page shows with a thumbnail: the file each figure's thumbnail links to.
std::multiset<std::string> photos_shown(const std::string& page) {
  std::multiset<std::string> shown;
  const std::regex figure(
      R"re(<figure class="(whole|rebuilt)"><a href="([^"]+)"[^>]*><div class="frame"><img )re");
  for (std::sregex_iterator it(page.begin(), page.end(), figure), end; it != end; ++it)
    shown.insert(unescaped((*it)[2].str()));
  return shown;
}

std::string browser() {
  for (const char* name : {"chromium", "chromium-browser"}) {
    if (std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0)
      return name;
  }
  return "";
}

// A thumbnail for every photo, each a small JPEG file in .thumbs/; and the page as a browser
// shows it: loaded by a headless Chromium from the folder, no image on it broken, no script
// error, and every photo of whole/ and rebuilt/ shown once.
TEST_F(GalleryRun, ABrowserShowsEveryPhotoOnce) {
  const RunResult run = run_recover({"-j", "4", "-o", "out", HOSTILE}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string page = read_file(dir / "out/index.html");
  const std::multiset<std::string> photos = photos_in(dir / "out");
  ASSERT_GT(photos.size(), 8u);
  EXPECT_NE(run.out.find(" rebuilt; "), std::string::npos);
  EXPECT_EQ(run.out.find(" 0 rebuilt; "), std::string::npos) << run.out;
  EXPECT_EQ(photos_shown(page), photos);
  std::uint64_t thumbnail_bytes = 0;
  std::uint64_t photo_bytes = 0;
  for (const std::string& photo : photos) photo_bytes += read_file(dir / "out/" + photo).size();
  const std::regex source(R"re(<img src="\.thumbs/([0-9a-f]{64}\.jpg)")re");
  std::size_t thumbnails = 0;
  for (std::sregex_iterator it(page.begin(), page.end(), source), end; it != end; ++it) {
    const Bytes bytes = read_file(dir / "out/.thumbs/" + (*it)[1].str());
    ASSERT_GT(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xD8");
    thumbnail_bytes += bytes.size();
    ++thumbnails;
  }
  EXPECT_EQ(thumbnails, list_dir(dir / "out/.thumbs").size());
  EXPECT_LT(thumbnail_bytes * 20, photo_bytes) << "thumbnails of more than 5 % of the photos";
  EXPECT_NE(page.find("<h2>caf%E9 &amp; &lt;fun&gt;%.img</h2>"), std::string::npos);

  const std::string chromium = browser();
  if (chromium.empty())
    GTEST_SKIP() << "chromium is not installed (scripts/install-build-deps.sh installs it): the "
                    "page is not checked in a browser";
  // The page's script marks on its body, once everything is loaded, how many images loaded and
  // how many did not, and any script error; --dump-dom gives the page as rendered then.
  const RunResult shown =
      run_command("timeout",
                  {"timeout", "120", chromium, "--headless", "--no-sandbox", "--disable-gpu",
                   "--user-data-dir=" + dir / "profile", "--virtual-time-budget=10000",
                   "--dump-dom", "file://" + fs::absolute(dir / "out/index.html").string()},
                  dir.path());
  ASSERT_EQ(shown.status, 0) << shown.err;
  const std::string& dom = shown.out;
  const std::size_t body_at = dom.find("<body");
  ASSERT_NE(body_at, std::string::npos) << dom;
  const std::string body = dom.substr(body_at, dom.find('>', body_at) - body_at);
  EXPECT_EQ(count_of(dom, "<img "), thumbnails);
  EXPECT_NE(body.find("data-images-loaded=\"" + std::to_string(thumbnails) + "\""),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("data-images-broken=\"0\""), std::string::npos) << body;
  EXPECT_EQ(body.find("data-script-error"), std::string::npos) << body;
  EXPECT_EQ(dom.find("class=\"broken\""), std::string::npos);
  EXPECT_EQ(photos_shown(dom), photos);
}

// Without the gallery, the same images and report, and nothing more. A run that resumes writes
// the page of the whole run, from every image of its journal, its thumbnails still there.
TEST_F(GalleryRun, NoneWithoutTheGalleryAndTheSamePageResumed) {
  const RunResult run = run_recover({"--no-rebuild", "-o", "out", HOSTILE}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const RunResult plain =
      run_recover({"--no-rebuild", "--no-gallery", "-o", "plain", HOSTILE}, dir.path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, run.out);
  EXPECT_EQ(list_dir(dir / "plain"),
            (std::vector<std::string>{".kavrel-recover", "caf%E9 & <fun>%25.img", "report.xml"}));
  Files without = tree(dir / "plain");
  Files with = tree(dir / "out");
  EXPECT_EQ(without.erase("report.xml"), 1u);
  EXPECT_EQ(with.erase("report.xml"), 1u);
  EXPECT_EQ(without, with);

  const std::string before = read_file(dir / "out/index.html");
  EXPECT_NE(before.find("<td class=\"n\">0</td><td>rebuilt</td>"), std::string::npos);
  // In one thread, the same thumbnails: the first image with some bytes has one, whichever
  // image with those bytes was decoded first.
  const RunResult one = run_recover({"--no-rebuild", "-j", "1", "-o", "one", HOSTILE}, dir.path());
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(read_file(dir / "one/index.html"), before);
  EXPECT_EQ(list_dir(dir / "one/.thumbs"), list_dir(dir / "out/.thumbs"));
  fs::remove(dir / "out/index.html");
  const RunResult again = run_recover({"--no-rebuild", "-o", "out", HOSTILE}, dir.path());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, run.out);
  EXPECT_EQ(read_file(dir / "out/index.html"), before);
  EXPECT_EQ(photos_shown(before), photos_in(dir / "out"));
}

}  // namespace
