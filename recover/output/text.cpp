/*
 * Decodes one UTF-8 sequence by hand, sizing it from its lead byte, then checks the code point it
 * makes.
 */
#include "recover/output/text.h"

#include <cstdint>

std::size_t text_character(const std::string& bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  std::size_t length = 0;
  std::uint32_t least = 0;
  if (lead < 0x80) {
    length = 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, least = 0x10000;
  }
  if (length == 0 || at + length > bytes.size()) return 0;
  // Keeps the lead's payload bits: for E2 82 AC the mask is 0x0F, giving 2, then 0x82, then
  // 0x20AC.
  std::uint32_t code = length == 1 ? lead : lead & (0x3Fu >> (length - 1));
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(bytes[at + k]);
    if ((next & 0xC0) != 0x80) return 0;
    code = code << 6 | (next & 0x3Fu);
  }
  const bool control = code < 0x20 && code != '\t' && code != '\n' && code != '\r';
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  // `least` rejects overlong forms: C0 80 decodes to 0, below 0x80.
  if (code < least || code > 0x10FFFF || control || surrogate || code == 0xFFFE || code == 0xFFFF)
    return 0;
  return length;
}
