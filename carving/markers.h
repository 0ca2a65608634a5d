// JPEG marker codes (ITU-T T.81, table B.1) and the few facts about them the scanner uses.
#pragma once

namespace marker {

inline constexpr int PREFIX = 0xFF;   // every marker starts with FF; more FFs before it are fill
inline constexpr int STUFFED = 0x00;  // FF 00 in entropy-coded data stands for a data byte FF
inline constexpr int SOF0 = 0xC0;     // baseline DCT frame
inline constexpr int SOF1 = 0xC1;     // extended sequential DCT frame
inline constexpr int SOF2 = 0xC2;     // progressive DCT frame
inline constexpr int RST0 = 0xD0;
inline constexpr int RST7 = 0xD7;
inline constexpr int SOI = 0xD8;
inline constexpr int EOI = 0xD9;
inline constexpr int SOS = 0xDA;

// The frame headers whose dimensions name the image.
constexpr bool is_frame_header(int code) { return code == SOF0 || code == SOF1 || code == SOF2; }

// RST0 to RST7 stand between the restart intervals of entropy-coded data.
constexpr bool is_restart(int code) { return code >= RST0 && code <= RST7; }

// The byte after an FF that starts an image: only SOI.
struct StartsImage {
  bool ends[256] = {};
  constexpr StartsImage() { ends[SOI] = true; }
};
inline constexpr StartsImage STARTS_IMAGE;

// The byte after an FF that ends entropy-coded data: anything but a stuffed zero or RSTn.
struct EndsScanData {
  bool ends[256] = {};
  constexpr EndsScanData() {
    for (int code = 0; code < 256; ++code) ends[code] = code != STUFFED && !is_restart(code);
  }
};
inline constexpr EndsScanData ENDS_SCAN_DATA;

// Bytes of a frame header read for the dimensions: P (1), Y (2), X (2), Nf (1).
inline constexpr unsigned FRAME_HEADER_SIZE = 6;

// The smallest length field a segment can carry: the two length bytes themselves, plus the
// frame header for SOF0 to SOF2.
constexpr unsigned minimum_length(int code) {
  return is_frame_header(code) ? 2 + FRAME_HEADER_SIZE : 2;
}

}  // namespace marker
