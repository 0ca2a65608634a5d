/*
 * Turns the fields that record readers pull out of raw volumes into usable values, and does their
 * bounded reads. Names go from UTF-16 units through code points to UTF-8, and have their slashes
 * escaped. Dates go to seconds and back by day counts in 400-year eras whose years start in March.
 * The functions share no state, so they can be called in any order and from several threads.
 */
#include "recover/records/bytes.h"

namespace records {

namespace {

// The caller must already have replaced surrogates, as this encodes what it is given. U+00E9 takes
// the second branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
void append_code_point(std::string& text, std::uint32_t c) {
  if (c < 0x80) {
    text += static_cast<char>(c);
  } else if (c < 0x800) {
    text += static_cast<char>(0xC0 | c >> 6);
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    text += static_cast<char>(0xE0 | c >> 12);
    text += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | c >> 18);
    text += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    text += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

void append_utf16(std::string& text, const std::vector<std::uint16_t>& units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint32_t unit = units[i];
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
      // step of i then passes the low half, which would otherwise be taken for a lone surrogate.
      append_code_point(text, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit < 0xE000) {
      append_code_point(text, 0xFFFD);
    } else {
      append_code_point(text, unit);
    }
  }
}

std::string as_component(const std::string& name) {
  std::string component;
  for (const char c : name) {
    if (c == '/') {
      component += "%2F";
    } else {
      component += c;
    }
  }
  return component;
}

bool civil_seconds(int year, int month, int day, int hour, int minute, int second,
                   std::int64_t& seconds) {
  static constexpr int DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The day is checked against the month before the leap year is known, so February allows 29
  // here. Second 60 passes as a leap second and counts as the first of the next minute. Negative
  // fields fail, which callers can use to pass on a failed parse.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DAYS[month - 1] ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60)
    return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  // Days from 1970-01-01, counting years from March so that the leap day ends the year.
  const int y = month <= 2 ? year - 1 : year;
  const int era = y / 400;
  const int year_of_era = y - era * 400;
  // Months count from March as 0, and 153 days per five months gives their starts: 1 March is day
  // 0, and 1 January, month 10, is (1530 + 2) / 5 = 306.
  const int day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01, so
  // the latter comes out as 0.
  const std::int64_t days = std::int64_t{era} * 146097 + day_of_era - 719468;
  seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

CivilTime civil_time(std::int64_t seconds) {
  // Division in C++ rounds toward zero, so negative seconds are shifted first to round down: -1
  // gives day -1 and second 86399, which is 23:59:59 of the day before.
  const std::int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
  const std::int64_t second_of_day = seconds - days * 86400;
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t day_of_era = z - era * 146097;
  // Leap days are taken out before dividing by 365, so that the era's last day, 146096, still
  // falls in year 399 and not in a year 400.
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t mp = (5 * day_of_year + 2) / 153;
  const auto month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilTime{year_of_era + era * 400 + (month <= 2 ? 1 : 0),
                   month,
                   static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1),
                   static_cast<int>(second_of_day / 3600),
                   static_cast<int>(second_of_day / 60 % 60),
                   static_cast<int>(second_of_day % 60)};
}

bool read_bytes(platform::FileHandle fd, std::uint64_t size, std::uint64_t offset,
                std::size_t length, std::vector<unsigned char>& bytes) {
  bytes.resize(length);
  // Comparing with what is left after the offset avoids the sum offset + length, which could wrap
  // around.
  if (offset > size || length > size - offset) return false;
  std::size_t done = 0;
  while (done < length) {
    const std::ptrdiff_t got =
        platform::read_at(fd, bytes.data() + done, length - done, offset + done);
    // A read may return less than asked, so the loop goes on until all is there; an end of input
    // or an error fails the whole read, leaving `bytes` partly filled.
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace records
