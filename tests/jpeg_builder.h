// A tiny builder of JPEG byte structures for the scanner's cases. Nothing here needs to decode:
// the scanner follows markers and lengths only.
#pragma once

#include <initializer_list>
#include <string>

#include "tests/support.h"

namespace jpeg {

using test::Bytes;

inline Bytes raw(std::initializer_list<int> values) {
  Bytes bytes;
  for (int value : values) bytes.push_back(static_cast<char>(value));
  return bytes;
}

inline Bytes big_endian_16(unsigned value) {
  return raw({static_cast<int>(value >> 8), static_cast<int>(value & 0xFF)});
}

inline const Bytes SOI = raw({0xFF, 0xD8});
inline const Bytes EOI = raw({0xFF, 0xD9});

// A marker segment: FF, the code, a length that counts itself, the body.
inline Bytes segment(int code, const Bytes& body) {
  return raw({0xFF, code}) + big_endian_16(static_cast<unsigned>(body.size() + 2)) + body;
}

// A frame header (SOF0 by default) with an identifier, sampling factors and table per component.
inline Bytes frame(unsigned width, unsigned height, int components = 3, int code = 0xC0,
                   int precision = 8) {
  Bytes body = raw({precision}) + big_endian_16(height) + big_endian_16(width) + raw({components});
  for (int c = 1; c <= components; ++c) body += raw({c, 0x11, 0x00});
  return segment(code, body);
}

inline Bytes app(int n, const Bytes& body) { return segment(0xE0 + n, body); }
inline Bytes dht() {
  return segment(0xC4, raw({0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x2A}));
}
inline Bytes sos() { return segment(0xDA, raw({0x01, 0x01, 0x00, 0x00, 0x3F, 0x00})); }

// Entropy-coded data with a stuffed FF 00 and a restart marker in it.
inline Bytes scan_data() {
  return raw({0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD0, 0x78, 0xFF, 0x00, 0x9A});
}

// One complete image: SOI, the given headers, a frame header, a table, one scan, EOI.
inline Bytes image(unsigned width, unsigned height, const Bytes& headers = "") {
  return SOI + headers + frame(width, height) + dht() + sos() + scan_data() + EOI;
}

}  // namespace jpeg
