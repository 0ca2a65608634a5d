// Where everything goes in the output folder:
//   report.xml                the DFXML report
//   index.html, .thumbs/      the gallery page, and the thumbnails it shows
//   .kavrel-recover/          the run's own state: what it is, what is done, files in the making
//   INPUT/whole/, damaged/, unchecked/, nested/, rebuilt/   the images of each input, by class
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "recover/row.h"

namespace layout {

inline constexpr char REPORT[] = "report.xml";
inline constexpr char STATE[] = ".kavrel-recover";
// In the run's state, the folder images are written in before they are moved to their names.
inline constexpr char WORK[] = "work";
// The gallery page, and the folder of its thumbnails.
inline constexpr char GALLERY[] = "index.html";
inline constexpr char THUMBNAILS[] = ".thumbs";
// The gallery page while it is written, renamed to GALLERY once whole.
inline constexpr char GALLERY_IN_THE_MAKING[] = ".index.html.part";

// The thumbnail of the output holding the bytes of `row`: named by their SHA-256 ("HEX.jpg"),
// as the same bytes are written once.
std::string thumbnail_name(const Row& row);

const char* folder_of(Placement placement);

// The class folder an image goes to: nested images apart, whatever their state, and photos
// rebuilt from pieces apart too.
Placement placement_of(const Row& row);

// "OFFSET_WIDTHxHEIGHT.jpg": the offset as 16 upper-case hexadecimal digits, then the image's own
// dimensions, which are left out when its header could not be read.
std::string image_name(const Row& row);

// The folder of each input: its file name (with "%XX" for each byte that is no text), unless that
// is taken by an earlier input or by the run's own files, or unusable ("", "." or ".."): then with
// "-N" after it, N its place from 1.
std::vector<std::string> input_folders(const std::vector<std::string>& inputs);

}  // namespace layout
