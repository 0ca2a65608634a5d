/*
 * Works out where an image goes and what it is called from its row alone: class folder, file name
 * and thumbnail name. It also derives a folder name for each input from the list of paths. Nothing
 * here touches the disk or keeps state, so the same arguments give the same names each time.
 */
#include "recover/output/layout.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/folders.h"
#include "recover/check/digest.h"
#include "recover/output/text.h"

namespace layout {

namespace {

// Offset 6699 with 640 by 480 pixels gives "0000000000001A2B_640x480.jpg". The longest result is
// 42 characters, within the buffer of image_name.
constexpr char NAME_WITH_DIMENSIONS[] = "%016" PRIX64 "_%" PRIu32 "x%" PRIu32 ".jpg";
constexpr char NAME_WITHOUT_DIMENSIONS[] = "%016" PRIX64 ".jpg";

// The input's file name, as text the report can hold: a byte that starts no character it may
// hold, a control character or a "%" is written as "%XX".
std::string file_name_of(const std::string& path) {
  const std::size_t slash = path.find_last_of(platform::PATH_SEPARATORS);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string text;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t length = text_character(name, i);
    // "%" is escaped too, so a file really named "a%0A" becomes "a%250A" and differs from one with
    // a line feed after the "a".
    if (length > 0 && static_cast<unsigned char>(name[i]) >= 0x20 && name[i] != '%' &&
        std::strchr(platform::NOT_IN_NAMES, name[i]) == nullptr) {
      text.append(name, i, length);
      i += length;
    } else {
      char code[4];
      std::snprintf(code, sizeof code, "%%%02X", static_cast<unsigned char>(name[i]));
      text += code;
      ++i;
    }
  }
  return text;
}

}  // namespace

std::string thumbnail_name(const Row& row) { return hex(row.digest) + ".jpg"; }

const char* folder_of(Placement placement) {
  switch (placement) {
    case Placement::WHOLE:
      return "whole";
    case Placement::DAMAGED:
      return "damaged";
    case Placement::UNCHECKED:
      return "unchecked";
    case Placement::NESTED:
      return "nested";
    case Placement::REBUILT:
      return "rebuilt";
  }
  return "";
}

Placement placement_of(const Row& row) {
  // Tested before nesting and state, so an image with pieces counts as rebuilt even when it is
  // nested or damaged.
  if (!row.pieces.empty()) return Placement::REBUILT;
  if (row.nested) return Placement::NESTED;
  switch (row.state) {
    case ImageState::WHOLE:
      return Placement::WHOLE;
    case ImageState::DAMAGED:
      return Placement::DAMAGED;
    case ImageState::UNCHECKED:
      return Placement::UNCHECKED;
  }
  return Placement::DAMAGED;
}

std::string image_name(const Row& row) {
  char name[64];
  if (row.has_dimensions) {
    std::snprintf(name, sizeof name, NAME_WITH_DIMENSIONS, row.offset, row.width, row.height);
  } else {
    std::snprintf(name, sizeof name, NAME_WITHOUT_DIMENSIONS, row.offset);
  }
  return name;
}

std::vector<std::string> input_folders(const std::vector<std::string>& inputs) {
  std::vector<std::string> folders;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::string name = file_name_of(inputs[i]);
    const bool taken = name.empty() || name == "." || name == ".." || name == REPORT ||
                       name == STATE || name == GALLERY || name == THUMBNAILS ||
                       name == GALLERY_IN_THE_MAKING ||
                       std::find(folders.begin(), folders.end(), name) != folders.end();
    // The number is the input's place, not a count of clashes: "a/disk.img" and "b/disk.img" give
    // "disk.img" and "disk.img-2".
    if (taken) name.append("-").append(std::to_string(i + 1));
    folders.push_back(name);
  }
  return folders;
}

}  // namespace layout
