// What the record readers share: little-endian fields, UTF-16 names as UTF-8, calendar dates as
// seconds, and reads from the input that never pass its end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace records {

inline unsigned little16(const unsigned char* p) { return p[0] | unsigned{p[1]} << 8; }
inline std::uint32_t little32(const unsigned char* p) {
  return little16(p) | std::uint32_t{little16(p + 2)} << 16;
}
inline std::uint64_t little64(const unsigned char* p) {
  return little32(p) | std::uint64_t{little32(p + 4)} << 32;
}

inline bool is_power_of_two(std::uint64_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

// Appends the UTF-16 code unit sequence `units` as UTF-8: a lone surrogate becomes U+FFFD.
void append_utf16(std::string& text, const std::vector<std::uint16_t>& units);

// A name of one path component: each '/' in it written "%2F", as a '/' joins the components.
std::string as_component(const std::string& name);

// Seconds since 1970-01-01 of a date and time of the proleptic Gregorian calendar; false when a
// field is out of its range.
bool civil_seconds(int year, int month, int day, int hour, int minute, int second,
                   std::int64_t& seconds);

// The calendar date and time of `seconds` since 1970-01-01 00:00:00.
struct CivilTime {
  std::int64_t year;
  int month, day, hour, minute, second;
};
CivilTime civil_time(std::int64_t seconds);

// Reads `length` bytes at `offset` of the input of `size` bytes into `bytes`; false when they
// lie past its end or cannot be read.
bool read_bytes(platform::FileHandle fd, std::uint64_t size, std::uint64_t offset,
                std::size_t length, std::vector<unsigned char>& bytes);

}  // namespace records
