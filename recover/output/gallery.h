// The gallery page beside the report, index.html: one page that needs nothing but itself and the
// thumbnails in .thumbs/, no network and no framework. Per input, the count of each class and
// what it means; the whole and rebuilt photos, largest first; then the damaged ones, where
// decoding stopped; images nested in another and duplicates folded away under the photo that
// holds them. Every text on it is escaped: names come from the media.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "recover/output/report.h"
#include "recover/row.h"

// Text as HTML may hold it, in an element or a quoted attribute: & < > " ' escaped, and each
// byte that starts no UTF-8 character (or a control character) as "%XX", as folder names are.
std::string html_text(const std::string& bytes);
// A relative path as a URL's path: each byte but letters, digits, "-._~" and "/" as "%XX".
std::string url_path(const std::string& path);

class Gallery {
 public:
  explicit Gallery(const RunInfo& run);

  void add(const Row& row);
  // Why the input's scan ended early.
  void add_error(std::uint32_t input, const std::string& text);

  // The page, showing the thumbnails whose names are in `thumbnails` (layout::thumbnail_name).
  std::string page(const std::set<std::string>& thumbnails) const;

  // Writes the page into the output folder `out`, replacing the one there, with the thumbnails
  // found in its .thumbs/. Returns false when it cannot be written.
  bool write(platform::Folder out) const;

 private:
  const RunInfo& run_;
  std::vector<std::vector<Row>> rows_;  // by input
  std::vector<std::vector<std::string>> errors_;
};
